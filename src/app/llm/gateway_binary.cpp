#include "app/llm/gateway_binary.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/vault/vault_storage.hpp"
#include "base/bytes.hpp"
#include "base/utf8.hpp"

#ifndef TILVARON_GATEWAY_BUILD_PATH
#define TILVARON_GATEWAY_BUILD_PATH ""
#endif

namespace app::llm {

namespace gateway_binary_detail {

// A variable that is set and holds valid UTF-8.
std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!base::is_valid_utf8(base::as_bytes(text))) return std::nullopt;
  return text;
}

bool is_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec) && !ec;
}

}  // namespace gateway_binary_detail

GatewaySearch default_gateway_search() {
  namespace d = gateway_binary_detail;
  GatewaySearch search;
  search.variable = d::text_variable(kGatewayPathVariable);
  search.build_tree = TILVARON_GATEWAY_BUILD_PATH;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) search.executable = std::move(self);
  search.path = d::text_variable("PATH");
  return search;
}

base::Result<std::filesystem::path> find_gateway_binary(const GatewaySearch& search) {
  namespace d = gateway_binary_detail;
  std::vector<std::filesystem::path> candidates;
  if (search.variable && !search.variable->empty()) candidates.emplace_back(*search.variable);
  candidates.push_back(search.build_tree);
  if (search.executable && search.executable->has_parent_path()) {
    const auto dir = search.executable->parent_path();
    candidates.push_back(dir / kGatewayProgram);
    candidates.push_back(dir / "bin" / kGatewayProgram);
  }
  if (search.path) {
    std::string_view rest = *search.path;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // Empty and relative entries would mean the current directory, which is never searched.
      if (!dir.empty() && dir.front() == '/')
        candidates.push_back(std::filesystem::path(dir) / kGatewayProgram);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& candidate : candidates) {
    if (d::is_regular_file(candidate)) return candidate;
  }
  return base::fail(kGatewayNotFoundText, base::ErrorKind::NotFound);
}

}  // namespace app::llm
