#include "agent/office/office_file.hpp"

#include <unistd.h>

#include <atomic>

#include "base/lossy_utf8.hpp"

namespace agent::office::office_file_detail {

// The one counter of temporary names for every office writing tool of the process.
std::atomic<std::uint64_t> g_office_temp_counter{0};

}  // namespace agent::office::office_file_detail

namespace agent::office {

std::filesystem::path office_temp_path(const std::filesystem::path& target) {
  const std::uint64_t n = office_file_detail::g_office_temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") name = "file";
  return dir / (".zel-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-" + name);
}

std::expected<void, base::ReplaceFailure> write_office_file_atomic(const std::filesystem::path& target,
                                                                   base::ByteView bytes) {
  // Exclusive creation: a name that others placed in the directory (a file, or a link to one
  // elsewhere) is passed over, never opened.
  const base::TempFileNaming naming{[&target] { return office_temp_path(target); }, true};
  return base::replace_file(target, bytes, std::filesystem::perms(0666), naming);
}

ToolOutput office_error_result(std::string message) { return json_error(std::move(message)); }

std::string office_path_text(const std::filesystem::path& path) {
  return base::lossy_utf8(base::as_bytes(path.native()));
}

}  // namespace agent::office
