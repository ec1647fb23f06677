#include "agent/app/hooks/hook_output.hpp"

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/utf8.hpp"

namespace agent::app {

HookOutput parse_hook_output(std::string_view text) {
  auto value = base::parse_json_text(base::trim_unicode_space(text), &base::decode_json_value);
  if (!value || !value->is_object()) return {};
  const auto found = value->find("hookSpecificOutput");
  if (found == value->end() || !found->is_object()) return {};
  const base::Json& specific = *found;
  HookOutput out;
  out.structured = true;
  if (auto it = specific.find("additionalContext"); it != specific.end() && it->is_string()) {
    const auto& context = it->get_ref<const std::string&>();
    if (!base::trim_unicode_space(context).empty()) out.additional_context = context;
  }
  if (auto it = specific.find("permissionDecision"); it != specific.end() && it->is_string()) {
    const auto& word = it->get_ref<const std::string&>();
    if (word == "allow" || word == "approve")
      out.decision = HookDecision::Allow;
    else if (word == "deny" || word == "block")
      out.decision = HookDecision::Deny;
    else
      out.decision = HookDecision::Other;
  }
  if (auto it = specific.find("permissionDecisionReason"); it != specific.end() && it->is_string())
    out.decision_reason = it->get_ref<const std::string&>();
  return out;
}

}  // namespace agent::app
