/*
 * Turns blobs sent in parts into files on disk, by two routes that both assemble the bytes through
 * fetch_blob_parts. The cache route derives a fixed name from the references, answers an existing
 * file at once and otherwise writes it atomically. The downloads route makes a new file on each
 * successful call and never overwrites one. Disk work runs on the blocking workers, while the
 * coroutines hold the arguments that this work borrows.
 */
#include "app/media/media_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "app/local_store/media_paths.hpp"
#include "app/local_store/store_keys.hpp"
#include "app/media/blob_transfer.hpp"
#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/os_error.hpp"
#include "base/text_filters.hpp"
#include "crypto/blake3.hpp"

namespace app::media {

namespace asio = boost::asio;

namespace media_files_detail {

namespace ls = app::local_store;
using Path = std::filesystem::path;

// Every numbered name and the ".new" one, with room for names freed and taken again meanwhile.
constexpr int kMaxSaveAttempts = ls::kMaxFileNameNumber + 8;

// The media-cache path for these references, or the data directory's or the cache's error.
base::Result<Path> media_cache_target(const MediaContext& context, const std::string& name) {
  auto data_dir = context.data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  auto dir = ls::media_cache_dir(*data_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / name;
}

bool is_file(const Path& path) {
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as absent, and
  // media_file then fetches the blob.
  return std::filesystem::is_regular_file(path, ec);
}

base::Status write_all(int fd, base::ByteView bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered: if it takes 4 of 10, the loop goes on with the
    // remaining 6. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

struct CacheTarget {
  Path path;
  bool present = false;
};

// The media-cache path, and whether a file is there already.
asio::awaitable<base::Result<CacheTarget>> cache_target(const MediaContext& context,
                                                        const std::string& name) {
  // This function is not a coroutine, and the lambda borrows the caller's `context` and `name`;
  // the caller must keep both alive until the await is over. The same holds for write_whole and
  // save_download.
  return base::run_blocking(context.blocking, [&context, &name]() -> base::Result<CacheTarget> {
    auto path = media_cache_target(context, name);
    if (!path) return std::unexpected(std::move(path.error()));
    const bool present = is_file(*path);
    return CacheTarget{std::move(*path), present};
  });
}

asio::awaitable<base::Status> write_whole(const MediaContext& context, const Path& path,
                                          const base::Bytes& bytes) {
  return base::run_blocking(context.blocking, [&path, &bytes] { return base::write_atomic(path, bytes); });
}

asio::awaitable<base::Result<Path>> save_download(const MediaContext& context, const std::string& filename,
                                                  const base::Bytes& bytes) {
  return base::run_blocking(context.blocking, [&filename, &bytes] {
    return save_new_file(ls::downloads_dir(), ls::sanitize_file_name(filename), bytes);
  });
}

}  // namespace media_files_detail

std::string media_extension(std::string_view ext) {
  // Only letters and digits pass, so the extension can bring no dot or slash into the file name.
  const std::string out = base::take_ascii_alnum(ext, kMaxExtensionChars);
  return out.empty() ? std::string(kDefaultMediaExtension) : out;
}

std::string media_file_name(const std::vector<std::string>& references, std::string_view ext) {
  namespace ls = media_files_detail::ls;
  std::string joined;
  for (std::size_t i = 0; i < references.size(); ++i) {
    std::string_view reference = references[i];
    if (reference.starts_with("b3:")) reference.remove_prefix(3);
    // The separator keeps different lists apart: "ab","c" and "a","bc" would otherwise both join
    // to "abc". Order counts too, since the parts are assembled in that order.
    if (i > 0) joined.push_back(',');
    joined += ls::ascii_lower(ls::trim_unicode_space(reference));
  }
  const auto digest = crypto::blake3_hash(base::as_bytes(joined));
  // Eight bytes give the 16 digits. The extension is not hashed, but it is part of the name, so
  // the same references asked for as "mp4" and as "MP4" have two names.
  return base::hex_encode(base::ByteView(digest).first(8)) + "." + media_extension(ext);
}

base::Result<std::filesystem::path> save_new_file(const std::filesystem::path& dir, std::string_view name,
                                                  base::ByteView bytes) {
  namespace d = media_files_detail;
  for (int attempt = 0; attempt < d::kMaxSaveAttempts; ++attempt) {
    const d::Path target = d::ls::unique_file_path(dir, name);
    // O_EXCL makes the check and the creation one step, so a file that appears after
    // unique_file_path has looked is never overwritten.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Saved at once, because building the strings below may change errno.
      const int error = errno;
      // Taken since it was found free: the next free name, unless none is left.
      if (error == EEXIST && target.filename() != std::string(name) + ".new") continue;
      return base::fail(base::os_error(error));
    }
    auto written = d::write_all(fd, bytes);
    // close runs whether or not the write succeeded, and its error counts only when there is no
    // earlier one. Some write errors show up only here, so the file is not reported as saved
    // before this.
    if (::close(fd) != 0 && written) written = base::fail(base::os_error(errno));
    if (!written) {
      std::error_code ignored;
      // A failed removal is ignored so that the caller gets the error that spoiled the write.
      std::filesystem::remove(target, ignored);
      return std::unexpected(std::move(written.error()));
    }
    return target;
  }
  // Reached only when every attempt lost its name to another writer.
  return base::fail(base::os_error(EEXIST));
}

asio::awaitable<base::Result<std::string>> media_file(const MediaContext& context,
                                                      std::vector<std::string> references,
                                                      std::string home_node, std::string ext) {
  namespace d = media_files_detail;
  // The name must be computed before `references` is moved into the fetch below.
  const std::string name = media_file_name(references, ext);
  auto target = co_await d::cache_target(context, name);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Presence alone decides and the content is not hashed again, which relies on files getting this
  // name only when whole. A hit needs no connection.
  if (target->present) co_return target->path.string();

  // An empty list ends here with an error, so no file is written for it.
  auto bytes = co_await fetch_blob_parts(context, std::move(references), std::move(home_node));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto written = co_await d::write_whole(context, target->path, *bytes);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return target->path.string();
}

asio::awaitable<base::Result<std::string>> save_media(const MediaContext& context,
                                                      std::vector<std::string> references,
                                                      std::string home_node, std::string filename) {
  namespace d = media_files_detail;
  // All parts are in memory before a file is created, so a failed fetch leaves nothing in the
  // downloads directory.
  auto bytes = co_await fetch_blob_parts(context, std::move(references), std::move(home_node));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto saved = co_await d::save_download(context, filename, *bytes);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return saved->string();
}

}  // namespace app::media
