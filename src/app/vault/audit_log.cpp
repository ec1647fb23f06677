#include "app/vault/audit_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/vault/vault_meta.hpp"
#include "app/vault/vault_storage.hpp"
#include "base/bytes.hpp"
#include "base/utf8.hpp"

namespace app::vault {

void audit_log_append(const std::filesystem::path& data_dir, std::string_view event) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  std::string line = std::to_string(secs);
  line += ' ';
  line += event;
  line += '\n';
  const auto path = data_dir / kAuditLogName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write call: lines of concurrent appenders do not interleave.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::vector<std::string> read_audit_log(const std::filesystem::path& data_dir, std::size_t limit) {
  std::vector<std::string> lines;
  const auto bytes = read_whole_file(data_dir / kAuditLogName);
  if (!bytes || !base::is_valid_utf8(*bytes)) return lines;
  const std::string_view text = base::as_text(*bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_end = end != std::string_view::npos;
    if (!has_end) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_end && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  std::reverse(lines.begin(), lines.end());
  if (lines.size() > limit) lines.resize(limit);
  return lines;
}

}  // namespace app::vault
