// Appending to a file that is only ever appended to (an event log, an audit or extraction log, the
// application's log): each append is all or nothing, and a line an earlier writer left cut short
// is marked as such before anything follows it.
//
// When a write stops partway (the disk filled up), the file is cut back to its length before it,
// so no half line stays behind. A process killed or a machine losing power mid-append can still
// leave one: the next append ends that line with kCutLineEnd (a carriage return before the line
// feed, which no writer of these files puts there) and the cut line stays on disk as it was.
// Readers take the last line without its line feed, a line with that mark, and a line that ends
// inside a character, for a cut line: they skip it, whatever its bytes, instead of taking the file
// for a damaged one.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace base {

// How an append ends a line it found cut short.
inline constexpr std::string_view kCutLineEnd = "\r\n";

// Appends `lines` (whole lines, each ended by a line feed) to the file open at `fd` for reading
// and appending, all or nothing, holding the file's lock meanwhile so that other appenders wait
// for it. Answers 0, or the errno value of what failed (the file then is as it was); EINVAL, with
// nothing written, when the file is no regular file.
int append_lines(int fd, std::string_view lines);

// Opens the log at `path` for reading and appending, created with `mode` (less the umask) when
// missing. A link at the name is never followed: it, a folder, a FIFO, a device or a socket there
// fails as "不是普通文件：" and the file's name; other failures are os_error's.
Result<UniqueFd> open_log_file(const std::filesystem::path& path, std::filesystem::perms mode);

// The same on the file at `path`, opened for this append by open_log_file. A failure is
// os_error's (ErrorKind::DiskFull for a full disk), or "不是普通文件：" and the file's name for what
// is no regular file there (a link included).
Status append_lines(const std::filesystem::path& path, std::string_view lines, std::filesystem::perms mode);

// Whether `line` is UTF-8 text cut short inside its last character: it ends in the first bytes of
// a character that wants more, and all before them is well-formed.
bool ends_inside_a_character(std::string_view line);

// Whether a line of such a file, as read up to (not including) its line feed with a carriage
// return left in place, is one a writer cut short: the last line when it has no line feed
// (`ended` false), a line ended with kCutLineEnd, or a line that ends inside a character (appends
// before the mark ended a cut line with a line feed alone; such lines stay in older logs).
inline bool is_cut_line(std::string_view line, bool ended) {
  return !ended || line.ends_with('\r') || ends_inside_a_character(line);
}

}  // namespace base
