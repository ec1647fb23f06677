#include "base/settings_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/os_error.hpp"

namespace base {

namespace settings_name_detail {

namespace fs = std::filesystem;

FreedName failed(int code) {
  FreedName out;
  out.step = FreedName::Step::Failed;
  out.failure = os_error_text(code);
  return out;
}

FreedName moved(fs::path to) {
  FreedName out;
  out.step = FreedName::Step::Moved;
  out.moved_to = std::move(to);
  return out;
}

// Renames `from` to `to` only when nothing is at `to`; 0 or the errno (EEXIST when taken).
int rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: look first; the window to the rename is the only race left.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

FreedName move_to_fresh_name(const fs::path& path, const fs::path& backup) {
  for (int number = 0; number <= kNumberedBackups; ++number) {
    fs::path to = backup;
    if (number > 0) to += "." + std::to_string(number);
    const int error = rename_without_replacing(path, to);
    if (error == 0) return moved(std::move(to));
    if (error != EEXIST && error != ENOTEMPTY) return failed(error);
  }
  return failed(EEXIST);
}

}  // namespace settings_name_detail

std::string FreedName::description() const {
  switch (step) {
    case Step::Moved:
      return "已移到 " + moved_to.string();
    case Step::Removed:
      return "已删除：它不是文件，不含任何设置";
    case Step::Failed:
      return "未能移开（" + failure + "），原处保留";
    case Step::Absent:
      break;
  }
  return "已不在原处";
}

SetAsideFile set_aside_file(const std::filesystem::path& path, const FreedName& freed) {
  SetAsideFile out;
  out.file = path.filename().string();
  if (freed.step == FreedName::Step::Moved) out.kept_as = freed.moved_to.filename().string();
  return out;
}

FreedName free_settings_name(const std::filesystem::path& path, const std::filesystem::path& backup,
                             SettingsDamage damage) {
  using namespace settings_name_detail;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? FreedName{} : failed(errno);
  if (damage == SettingsDamage::Unparsable && !S_ISDIR(info.st_mode)) {
    // The latest damaged text takes the backup's place.
    if (::rename(path.c_str(), backup.c_str()) == 0) return moved(backup);
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return failed(errno);
    return move_to_fresh_name(path, backup);  // a folder holds the backup's name
  }
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) return move_to_fresh_name(path, backup);
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? FreedName{} : failed(errno);
  FreedName out;
  out.step = FreedName::Step::Removed;
  return out;
}

Result<SettingsText> read_settings_file(const std::filesystem::path& path, std::size_t limit) {
  auto read = read_stored_file(path, limit);
  if (read) return SettingsText{std::move(*read), std::nullopt};
  if (read.error().kind != ErrorKind::Io) return SettingsText{std::nullopt, std::move(read.error().message)};
  // The reader refuses by what it opened; what it could not open is judged by what stands at the
  // name, links followed as the reader follows them: only a regular file there is the user's file
  // that cannot be read now (also one a link leads to). A link that leads where nothing can be
  // looked at (a loop, a folder without access) can be no settings file.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISREG(info.st_mode)) return fail(std::move(read.error()));
  } else if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
    return fail(std::move(read.error()));
  }
  return SettingsText{std::nullopt, "不是普通文件：" + path.filename().string()};
}

}  // namespace base
