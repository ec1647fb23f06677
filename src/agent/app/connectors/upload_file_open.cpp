/*
 * Ties an upload to the file that was judged earlier, by resolved path and by identity.
 * judge_upload_file records both, and open_judged_upload_file later walks the path one component
 * at a time, holding a descriptor for the folder reached so far. Refusals separate a changed path
 * from an ordinary system error, so a caller can tell the two apart.
 */
#include "agent/app/connectors/upload_file_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/stored_file.hpp"

namespace agent::app {

namespace {

std::string id_of(const struct stat& info) {
  return std::to_string(static_cast<std::uint64_t>(info.st_dev)) + ":" +
         std::to_string(static_cast<std::uint64_t>(info.st_ino));
}

}  // namespace

std::optional<JudgedUploadFile> judge_upload_file(const std::string& file) {
  // With a null buffer realpath allocates the result itself, so it has to be released with free.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(file.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  struct stat info {};
  // lstat rather than stat: should a link appear at the resolved path by now, it is seen as a link
  // and turned down.
  if (::lstat(real.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return JudgedUploadFile{real.get(), id_of(info)};
}

std::expected<base::UniqueFd, UploadOpenRefusal> open_judged_upload_file(const JudgedUploadFile& judged) {
  const std::string& place = judged.place;
  if (!place.starts_with('/')) return std::unexpected(UploadOpenRefusal{0, true});
  base::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(UploadOpenRefusal{errno, false});
  std::size_t pos = 1;
  // For "/home/a.txt" the first round takes "home" and moves pos to 6; the second finds no further
  // slash, so "a.txt" is the file.
  while (true) {
    const std::size_t slash = place.find('/', pos);
    const std::string name = place.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? place.size() : slash + 1;
    if (name.empty() || name == ".") {
      // A path that ends in "/" or "." names no file to open.
      if (slash == std::string::npos) return std::unexpected(UploadOpenRefusal{0, true});
      continue;
    }
    // A ".." could climb out through a folder swapped in: the judged place has none.
    if (name == "..") return std::unexpected(UploadOpenRefusal{0, true});
    if (slash == std::string::npos) {
      // The file itself: a link (ELOOP) or anything but a regular file (EINVAL) in its place.
      auto file = base::open_regular_file_at(dir.get(), name, base::FollowLinks::No);
      if (!file && (file.error() == ELOOP || file.error() == EINVAL || file.error() == ENOTDIR))
        return std::unexpected(UploadOpenRefusal{0, true});
      if (!file) return std::unexpected(UploadOpenRefusal{file.error(), false});
      struct stat info {};
      if (::fstat(file->fd.get(), &info) != 0) return std::unexpected(UploadOpenRefusal{errno, false});
      // The identity is read from the open descriptor, so it describes the file that will be sent,
      // whatever happens to the name afterwards.
      if (id_of(info) != judged.id) return std::unexpected(UploadOpenRefusal{0, true});
      return std::move(file->fd);
    }
    // Opening relative to dir ties each step to the folder already reached. O_DIRECTORY matters
    // beside O_PATH and O_NOFOLLOW, which by themselves would open a link as such instead of
    // failing.
    base::UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      // A link met on the way, a folder that is one no longer.
      if (error == ELOOP || error == ENOTDIR) return std::unexpected(UploadOpenRefusal{0, true});
      return std::unexpected(UploadOpenRefusal{error, false});
    }
    dir = std::move(next);
  }
}

}  // namespace agent::app
