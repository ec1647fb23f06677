#include "app/vault/audit_log.hpp"

#include <algorithm>
#include <chrono>

#include "app/vault/vault_meta.hpp"
#include "app/vault/vault_storage.hpp"
#include "base/bytes.hpp"
#include "base/log_append.hpp"
#include "base/utf8.hpp"

namespace app::vault {

void audit_log_append(const std::filesystem::path& data_dir, std::string_view event) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  std::string line = std::to_string(secs);
  line += ' ';
  line += event;
  line += '\n';
  // All or nothing, one call: lines of concurrent appenders do not interleave, and a line a crash
  // left cut short is ended before this one.
  (void)base::append_lines(data_dir / kAuditLogName, line,
                           std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::vector<std::string> read_audit_log(const std::filesystem::path& data_dir, std::size_t limit) {
  std::vector<std::string> lines;
  const auto bytes = read_whole_file(data_dir / kAuditLogName);
  if (!bytes) return lines;
  const std::string_view text = base::as_text(*bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_end = end != std::string_view::npos;
    if (!has_end) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // A line an append left cut short is skipped when its bytes are no text; any other such line
    // makes the log unreadable.
    const bool cut = base::is_cut_line(line, has_end);
    if (has_end && line.ends_with('\r')) line.remove_suffix(1);
    if (!base::is_valid_utf8(line)) {
      if (cut) continue;
      return {};
    }
    if (!line.empty()) lines.emplace_back(line);
  }
  std::reverse(lines.begin(), lines.end());
  if (lines.size() > limit) lines.resize(limit);
  return lines;
}

}  // namespace app::vault
