#include "app/state/proxy_registry.hpp"

#include "app/connection/text_rules.hpp"
#include "app/state/entity_id.hpp"
#include "base/encoding.hpp"

namespace app::state {

std::string proxy_key(std::string_view provider_id) {
  if (auto id = parse_entity_id(provider_id)) return base::hex_encode(*id);
  std::string key(connection::trim_unicode(provider_id));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace app::state
