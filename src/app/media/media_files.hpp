// Received blobs as files: media_file assembles a blob sent in parts into the media cache (for the
// player), save_media into the user's downloads directory.
//
// A media-cache file is named by 16 hexadecimal digits of the BLAKE3 hash of its references and an
// extension, and is answered from disk once it exists; it is written through a temporary file and a
// rename, so no crash leaves a truncated file under that name. A saved file is created exclusively
// under the first free name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/media/media_context.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace app::media {

inline constexpr const char* kDefaultMediaExtension = "bin";
inline constexpr std::size_t kMaxExtensionChars = 8;

// The first eight ASCII letters and digits of `ext`, case kept; "bin" when there are none.
std::string media_extension(std::string_view ext);

// "<16 hex>.<extension>": the digits are the first eight bytes of the BLAKE3 hash of the
// references, each without a leading "b3:", trimmed and lower-cased, joined with ",".
std::string media_file_name(const std::vector<std::string>& references, std::string_view ext);

// media_file: the path of the assembled file in the media cache.
boost::asio::awaitable<base::Result<std::string>> media_file(const MediaContext& context,
                                                             std::vector<std::string> references,
                                                             std::string home_node, std::string ext);

// save_media: the path of the new file in the downloads directory.
boost::asio::awaitable<base::Result<std::string>> save_media(const MediaContext& context,
                                                             std::vector<std::string> references,
                                                             std::string home_node, std::string filename);

// Writes `bytes` to a new file in `dir` under `name` or, when that is taken (also by a writer that
// won a race), under the next free name of unique_file_path. The system's error text when the file
// cannot be created or written (a partly written file is removed), "File exists" when every name is
// taken.
base::Result<std::filesystem::path> save_new_file(const std::filesystem::path& dir, std::string_view name,
                                                  base::ByteView bytes);

}  // namespace app::media
