// How an operating-system error reads for people.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace base {

// What the user reads when the disk refuses a write for want of space, whichever layer met it
// (the system's ENOSPC or EDQUOT, SQLite's "database or disk is full"), and what to do about it.
inline constexpr std::string_view kDiskFullText = "磁盘空间已满：请删除不需要的文件，腾出空间后重试";

// What the user reads when the file system refuses every write (EROFS: mounted read-only).
inline constexpr std::string_view kReadOnlyDiskText =
    "磁盘为只读，无法写入：请检查该位置的挂载方式，或换一个可写的位置";

// The system's message for errno value `code`, then " (os error <code>)",
// e.g. "No such file or directory (os error 2)". A full disk (ENOSPC, EDQUOT) reads as
// kDiskFullText alone, and a read-only one (EROFS) as kReadOnlyDiskText alone, without the
// system's English or its number.
std::string os_error_text(int code);

// A std::error_code's message, or kDiskFullText (kReadOnlyDiskText) when it says the disk is full
// (read-only).
std::string error_code_text(const std::error_code& ec);

// Whether errno value `code` says the disk (or the user's quota on it) is full.
bool is_disk_full(int code);

// The failure of errno value `code` (of `ec`) as callers branch on it: os_error_text (or
// error_code_text) with ErrorKind::DiskFull for a full disk, ErrorKind::Io otherwise.
Error os_error(int code);
Error os_error(const std::error_code& ec);

}  // namespace base
