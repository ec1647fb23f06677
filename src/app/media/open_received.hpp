// open_path: opens a received file with the desktop's default application. Only files inside the
// media cache or the downloads directory (after links and ".." are resolved), and only pictures,
// audio, video, PDF, text and office documents: senders choose names and extensions, and opening
// a received file must never start a program.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/media/media_context.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "shell/opener.hpp"

namespace app::media {

inline constexpr const char* kOnlyReceivedText = "只能打开已接收的文件";
inline constexpr const char* kNotDirectlyOpenableText = "这种文件不能直接打开，请到文件夹中查看";
inline constexpr const char* kFileNotOpenedText = "系统没有打开这个文件";

// True when the file's extension (any case) is one of a picture, audio, video, PDF, text or office
// document.
bool is_openable_media(const std::filesystem::path& file);

// Runs the system's opener on argv; blocking. shell::run_opener unless a test replaces it.
using FileOpener = std::function<base::Result<shell::OpenerEnd>(std::vector<std::string> argv)>;

// null when the opener took the file.
boost::asio::awaitable<base::Result<base::Json>> open_received(const MediaContext& context, std::string path,
                                                               FileOpener opener = nullptr);

}  // namespace app::media
