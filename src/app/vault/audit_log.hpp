// The local, append-only audit log audit.log: one line per security-relevant event, the Unix
// time in seconds, a blank and the event name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace app::vault {

inline constexpr std::size_t kAuditReadLimit = 60;

// Appends one line; a failure loses the event silently.
void audit_log_append(const std::filesystem::path& data_dir, std::string_view event);

// At most `limit` non-empty lines, newest first, without line ends; a line an append left cut short
// is skipped when it is not UTF-8 text, and the log is empty when any other line is not.
std::vector<std::string> read_audit_log(const std::filesystem::path& data_dir, std::size_t limit);

}  // namespace app::vault
