// What the session store's parts share: the names of a session's files and the failures they
// answer with.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/app/core/app_reply.hpp"
#include "base/json_error.hpp"
#include "base/os_error.hpp"

namespace agent::app::session_store_detail {

inline constexpr std::string_view kLogFile = "log.jsonl";
inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kSubtaskPrefix = "subtask-";

inline AppError io_error(int code) { return AppError{AppErrorKind::Io, base::os_error_text(code)}; }
inline AppError io_error(const std::error_code& ec) { return io_error(ec.value()); }

inline AppError not_found_session(std::string_view id) {
  return AppError{AppErrorKind::NotFound, "session '" + std::string(id) + "'"};
}

inline bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Whether anything stands at `path`, a link (followed or dangling) counted as itself.
inline bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

inline std::string parse_error_text(const base::JsonError& error) { return error.display(); }

}  // namespace agent::app::session_store_detail
