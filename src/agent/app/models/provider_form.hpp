// The provider form of the model settings page as the save request carries it: read member by
// member (a member of another type counts as absent, texts trimmed), checked in a fixed order, the
// first failure answered with its text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/providers_file.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

struct ProviderForm {
  std::string base_url;  // not blank as given; stored without trailing "/"
  std::string kind;
  std::string preset;
  std::string api_key_url;
  std::vector<ModelEntry> models;
  bool set_api_key = false;  // "api_key_action" is "set"
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string api_key_value;
  std::optional<float> temperature;
  std::optional<std::uint64_t> timeout_ms;
};

// The member's text, trimmed, when it is a text.
std::optional<std::string> json_text_member(const base::Json& object, std::string_view name);

// The texts of `item`'s array `member` (trimmed; non-texts and empty ones skipped, repeats
// dropped), each one of `allowed`, else "模型「{id}」的 {member} 含非法值「{value}」".
std::expected<std::vector<std::string>, std::string> collect_model_list_values(
    const base::Json& item, std::string_view item_id, std::string_view member,
    const std::vector<std::string_view>& allowed);

// Stable order of thought levels: "low", "high", "max", then the others as given.
void sort_reasoning_levels(std::vector<std::string>& levels);

// The form of a save request, or the first rule it breaks: the base URL, the protocol kind, the
// key link, each model item, an empty list.
std::expected<ProviderForm, std::string> read_provider_form(const base::Json& request);

}  // namespace agent::app
