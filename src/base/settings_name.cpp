#include "base/settings_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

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

std::expected<std::filesystem::path, std::string> keep_settings_copy(const std::filesystem::path& backup,
                                                                     std::string_view bytes) {
  for (int number = 0; number <= kNumberedBackups; ++number) {
    std::filesystem::path to = backup;
    if (number > 0) to += "." + std::to_string(number);
    // The file may hold keys as an older version wrote them: only the user reads the copy.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return std::unexpected(os_error_text(errno));
      // Only a file of its own is the copy: a link there may lead to the very file a save replaces.
      auto there = open_regular_file(to, FollowLinks::No);
      if (!there || there->size != bytes.size()) continue;
      auto held = read_file_range(there->fd.get(), 0, bytes.size() + 1);
      if (held && *held == bytes) return to;
      continue;
    }
    std::string_view left = bytes;
    int error = 0;
    while (!left.empty() && error == 0) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno != EINTR) error = errno;
      if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) return to;
    ::unlink(to.c_str());
    return std::unexpected(os_error_text(error));
  }
  return std::unexpected(os_error_text(EEXIST));
}

RepeatedIds keep_repeated_ids(const std::filesystem::path& path, std::string_view bytes,
                              const std::filesystem::path& backup, std::vector<std::string> repeated,
                              std::string_view word) {
  RepeatedIds out;
  out.note.file = path.filename().string();
  std::string ids;
  for (const auto& id : repeated) {
    if (!ids.empty()) ids += "、";
    ids += id;
  }
  out.line = out.note.file + " 中" + std::string(word) + "重复（" + ids + "），只用每个" + std::string(word) +
             "的第一条；";
  auto kept = keep_settings_copy(backup, bytes);
  if (kept) {
    out.note.kept_as = kept->filename().string();
    out.line += "原文件已另存为 " + kept->string();
  } else {
    out.line += "原文件未能另存（" + kept.error() + "），仍留在原处";
    out.refused = out.note.file + " 中" + std::string(word) + "重复，原文件未能另存（" + kept.error() +
                  "）——为免丢失重复的条目，改动暂不保存；腾出空间后再试";
  }
  out.note.repeated = std::move(repeated);
  return out;
}

void drop_byte_order_mark(std::string& text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (std::string_view(text).starts_with(kMark)) text.erase(0, kMark.size());
}

}  // namespace base
