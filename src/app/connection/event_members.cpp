/*
 * Checks the shape before reading, because get would throw on a value that is not a string.
 */
#include "app/connection/event_members.hpp"

#include <nlohmann/json.hpp>

namespace app::connection {

std::string string_member(const base::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace app::connection
