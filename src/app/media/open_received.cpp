#include "app/media/open_received.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/local_store/media_paths.hpp"
#include "app/local_store/store_keys.hpp"

namespace app::media {

namespace asio = boost::asio;

namespace open_received_detail {

namespace ls = app::local_store;
using Path = std::filesystem::path;

// Lower case, without the dot. No scripts, programs, launchers, web pages or SVG (which may carry
// scripts into a browser).
constexpr std::array<std::string_view, 52> kOpenableExtensions = {
    // pictures
    "png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "heic", "heif", "avif", "ico",
    // audio
    "mp3", "m4a", "aac", "wav", "ogg", "oga", "opus", "flac", "amr", "wma",
    // video
    "mp4", "m4v", "mov", "webm", "mkv", "avi", "3gp", "wmv", "flv", "mpg", "mpeg", "ogv",
    // PDF and text
    "pdf", "txt", "md", "csv", "log",
    // office documents
    "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "rtf", "wps", "et", "dps"};

// The canonical file when `path` lies in the media cache or the downloads directory.
base::Result<Path> received_file(const MediaContext& context, const std::string& path) {
  auto data_dir = context.data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  auto cache = ls::media_cache_dir(*data_dir);
  if (!cache) return std::unexpected(std::move(cache.error()));
  const Path wanted(path);
  if (!ls::path_is_within(*cache, wanted) && !ls::path_is_within(ls::downloads_dir(), wanted))
    return base::fail(kOnlyReceivedText, base::ErrorKind::InvalidInput);
  std::error_code ec;
  Path file = std::filesystem::canonical(wanted, ec);
  if (ec) return base::fail(kOnlyReceivedText, base::ErrorKind::InvalidInput);
  return file;
}

base::Result<base::Json> open_file(const MediaContext& context, const std::string& path,
                                   const FileOpener& opener) {
  auto file = received_file(context, path);
  if (!file) return std::unexpected(std::move(file.error()));
  // What was checked is what is opened: the canonical path, links resolved.
  if (!is_openable_media(*file)) return base::fail(kNotDirectlyOpenableText, base::ErrorKind::InvalidInput);
  std::vector<std::string> argv{shell::kSystemOpener, file->string()};
  auto end = opener ? opener(std::move(argv)) : shell::run_opener(std::move(argv));
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end == shell::OpenerEnd::Refused) return base::fail(kFileNotOpenedText);
  return base::Json(nullptr);
}

asio::awaitable<base::Result<base::Json>> open_on_workers(const MediaContext& context,
                                                          const std::string& path, const FileOpener& opener) {
  return base::run_blocking(context.blocking,
                            [&context, &path, &opener] { return open_file(context, path, opener); });
}

}  // namespace open_received_detail

bool is_openable_media(const std::filesystem::path& file) {
  namespace d = open_received_detail;
  const std::string ext = file.extension().string();
  if (ext.size() < 2) return false;
  const std::string lowered = d::ls::ascii_lower(std::string_view(ext).substr(1));
  return std::ranges::find(d::kOpenableExtensions, lowered) != d::kOpenableExtensions.end();
}

asio::awaitable<base::Result<base::Json>> open_received(const MediaContext& context, std::string path,
                                                        FileOpener opener) {
  namespace d = open_received_detail;
  // The opener is waited for up to its hand-over time, on a blocking worker.
  co_return co_await d::open_on_workers(context, path, opener);
}

}  // namespace app::media
