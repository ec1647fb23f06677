/*
 * Reduces JSON records, text pieces and tool specs to plain lists of strings, in input order and
 * with duplicates kept. The functions are independent and stateless; elements that do not qualify
 * are skipped, except in patch_result_paths, which yields one string per record.
 */
#include "agent/core/extractions.hpp"

#include "base/utf8.hpp"

namespace agent {

std::vector<std::string> patch_result_paths(const std::vector<Json>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& record : records) {
    const Json* path = nullptr;
    if (record.is_object()) {
      const auto it = record.find("path");
      if (it != record.end() && it->is_string()) path = &*it;
    }
    // The placeholder keeps positions aligned, so result i belongs to record i.
    out.push_back(path ? path->get<std::string>() : "?");
  }
  return out;
}

std::vector<std::string> sensitive_config_keys(const Json& entries) {
  std::vector<std::string> out;
  if (!entries.is_array()) return out;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    const auto sensitive = entry.find("sensitive");
    const auto key = entry.find("key");
    // Only a JSON true counts; the string "true" or the number 1 does not. The type test also
    // keeps get<bool> from throwing.
    if (sensitive == entry.end() || !sensitive->is_boolean() || !sensitive->get<bool>()) continue;
    if (key == entry.end() || !key->is_string()) continue;
    out.push_back(key->get<std::string>());
  }
  return out;
}

std::vector<std::string> front_matter_list_items(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    piece = base::trim_unicode_space(piece);
    // Tested before the quotes are removed, so a blank piece is dropped while a quoted empty
    // string stays as an empty item.
    if (piece.empty()) continue;
    // The size test stops a lone quote character from pairing with itself. Blanks inside the
    // quotes are kept.
    if (piece.size() >= 2 && (piece.front() == '"' || piece.front() == '\'') &&
        piece.back() == piece.front()) {
      piece = piece.substr(1, piece.size() - 2);
    }
    out.emplace_back(piece);
  }
  return out;
}

std::vector<std::string> workspace_visible_tool_names(const std::vector<ToolSpec>& specs,
                                                      const std::optional<std::string>& workspace,
                                                      const WsToolExcluded& ws_tool_excluded) {
  std::vector<std::string> out;
  for (const auto& spec : specs) {
    // The test is called once per spec and must hold a function, since calling an empty
    // std::function throws.
    if (!ws_tool_excluded(spec.name, workspace)) out.push_back(spec.name);
  }
  return out;
}

}  // namespace agent
