#include "agent/app/connectors/connector_secrets.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"

namespace agent::app {

namespace connector_secrets_detail {

constexpr std::array<const char*, 2> kSecretMembers = {"headers", "env"};

}  // namespace connector_secrets_detail

void mask_connector_secrets(base::Json& config) {
  if (!config.is_object()) return;
  for (const char* member : connector_secrets_detail::kSecretMembers) {
    const auto found = config.find(member);
    if (found == config.end() || !found->is_object()) continue;
    for (auto& [key, value] : found->items()) {
      if (value.is_string() && !value.get_ref<const std::string&>().empty()) value = kSecretMask;
    }
  }
}

void restore_masked_connector_secrets(const base::Json& stored, base::Json& incoming) {
  if (!incoming.is_object() || !stored.is_object()) return;
  for (const char* member : connector_secrets_detail::kSecretMembers) {
    const auto target = incoming.find(member);
    if (target == incoming.end() || !target->is_object()) continue;
    const auto source = stored.find(member);
    if (source == stored.end() || !source->is_object()) continue;
    for (auto& [key, value] : target->items()) {
      if (!value.is_string() || value.get_ref<const std::string&>() != kSecretMask) continue;
      const auto kept = source->find(key);
      if (kept != source->end()) value = *kept;
    }
  }
}

void restore_masked_connector_secrets(const McpHub& hub, std::string_view name, base::Json& submitted) {
  const auto detail = hub.connector_detail(name, true);
  if (!detail || !detail->is_object()) return;
  const auto stored = detail->find("config");
  if (stored == detail->end()) return;
  base::Json* target = &submitted;
  if (submitted.is_object()) {
    if (const auto transport = submitted.find("transport"); transport != submitted.end())
      target = &*transport;
  }
  restore_masked_connector_secrets(*stored, *target);
}

}  // namespace agent::app
