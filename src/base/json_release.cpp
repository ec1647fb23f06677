#include "base/json_release.hpp"

#include <nlohmann/json.hpp>

namespace base {

namespace json_release_detail {

// Levels emptied by recursion; a value nested deeper (the readers bound outside values far below
// this, and the program builds none so deep) is emptied by walking down from its top instead.
constexpr int kRecursionLevels = 512;

bool holds_children(const Json& value) noexcept {
  if (value.is_array()) return !value.get_ptr<const Json::array_t*>()->empty();
  if (value.is_object()) return !value.get_ptr<const Json::object_t*>()->empty();
  return false;
}

Json& last_child(Json& container) noexcept {
  if (container.is_array()) return container.get_ptr<Json::array_t*>()->back();
  return container.get_ptr<Json::object_t*>()->back().second;
}

void drop_last_child(Json& container) noexcept {
  if (container.is_array())
    container.get_ptr<Json::array_t*>()->pop_back();
  else
    container.get_ptr<Json::object_t*>()->pop_back();
}

// Without recursion: walks down the last children to a container whose last child holds none,
// and drops that child; again until `value` holds no children.
void empty_by_walking(Json& value) noexcept {
  while (holds_children(value)) {
    Json* parent = &value;
    while (holds_children(last_child(*parent))) parent = &last_child(*parent);
    drop_last_child(*parent);
  }
}

void empty_containers(Json& value, int level) noexcept {
  while (holds_children(value)) {
    Json& child = last_child(value);
    if (level < kRecursionLevels)
      empty_containers(child, level + 1);
    else
      empty_by_walking(child);
    drop_last_child(value);
  }
}

}  // namespace json_release_detail

void release_json(Json& value) noexcept {
  json_release_detail::empty_containers(value, 0);
  // An empty container is destroyed without allocating.
  value = nullptr;
}

Json value_of_own_text(const std::string& text) {
  Json out;
  ReleaseJsonOnFailure release(out);
  nlohmann::detail::json_sax_dom_parser<Json> builder(out, false);
  if (!Json::sax_parse(text, &builder)) {
    release_json(out);
    out = Json(Json::value_t::discarded);
  }
  return out;
}

}  // namespace base
