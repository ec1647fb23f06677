/*
 * Orders reasoning levels and workspace listings and answers two lookups, without keeping any
 * state. The two listing comparators pass their records' fields to one shared helper, so files and
 * directory entries follow the same rule.
 */
#include "agent/app/core/service_orders.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/unicode_case.hpp"

namespace agent::app::service_orders_detail {

int level_rank(std::string_view level) {
  if (level == "low") return 0;
  if (level == "high") return 1;
  if (level == "max") return 2;
  // An unknown text is not rejected: "medium" gets 3 and sorts after "max".
  return 3;
}

// std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
bool listing_less(std::string_view type_a, std::string_view key_a, std::string_view type_b,
                  std::string_view key_b) {
  if (type_a != type_b) return type_a < type_b;
  // Lower-casing makes "README" and "readme" equal here, so neither sorts before the other.
  return base::lower_full(key_a) < base::lower_full(key_b);
}

}  // namespace agent::app::service_orders_detail

namespace agent::app {

bool level_less(std::string_view a, std::string_view b) {
  return service_orders_detail::level_rank(a) < service_orders_detail::level_rank(b);
}

bool sort_key_less_a(const WorkspaceFile& a, const WorkspaceFile& b) {
  return service_orders_detail::listing_less(a.type, a.path, b.type, b.path);
}

bool sort_key_less_b(const WorkspaceDirEntry& a, const WorkspaceDirEntry& b) {
  return service_orders_detail::listing_less(a.type, a.name, b.type, b.name);
}

bool has_enabled_model(std::span<const ModelEntry> models, std::string_view id) {
  for (const auto& model : models) {
    if (model.enabled && model.id == id) return true;
  }
  return false;
}

std::optional<std::filesystem::path> existing_workspace_dir(const base::Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto path = element.find("path");
  if (path == element.end() || !path->is_string()) return std::nullopt;
  std::filesystem::path dir(path->get<std::string>());
  std::error_code ec;
  // The error_code overload reports a failed lookup through `ec` instead of throwing, so a path
  // that cannot be examined gives none, just as a plain file does.
  if (!std::filesystem::is_directory(dir, ec) || ec) return std::nullopt;
  return dir;
}

}  // namespace agent::app
