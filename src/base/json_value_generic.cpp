// Reading and writing generic values (a member held as parsed JSON): copies that give back what
// was made when memory runs out, repeated keys of buffered content merged, members appended.
#include <algorithm>

#include "base/json_record.hpp"

namespace base::json_value_ops_detail {

using json::ValueCtx;
using json::ValueOps;

// A copy of `in`; with `merge` (buffered content may repeat a key) a repeated key's last value wins,
// in the first place. Built so that memory running out part way gives back what was made without
// allocating: each container is sized first and never grows (an object that grows copies its
// members), and a part left made is released.
Json copied(const Json& in, bool merge) {
  if (in.is_array()) {
    Json out(Json::value_t::array);
    ReleaseJsonOnFailure release(out);
    auto& array = *out.get_ptr<Json::array_t*>();
    array.reserve(in.size());
    for (const auto& e : in) array.push_back(copied(e, merge));
    return out;
  }
  if (in.is_object()) {
    Json out(Json::value_t::object);
    ReleaseJsonOnFailure release(out);
    auto& object = *out.get_ptr<Json::object_t*>();
    object.reserve(in.size());
    for (const auto& [key, value] : *in.get_ptr<const Json::object_t*>()) {
      Json member = copied(value, merge);
      ReleaseJsonOnFailure release_member(member);
      if (merge) {
        auto found =
            std::find_if(object.begin(), object.end(), [&](const auto& m) { return m.first == key; });
        if (found != object.end()) {
          release_json(found->second);
          found->second = std::move(member);
          continue;
        }
      }
      object.emplace_back(key, std::move(member));
    }
    return out;
  }
  return in;
}

// Whether two members of an object have one key.
bool repeats_a_key(const Json::object_t& object) {
  constexpr std::size_t kPairwise = 8;  // fewer members are compared pair by pair
  if (object.size() < kPairwise) {
    for (auto a = object.begin(); a != object.end(); ++a) {
      for (auto b = object.begin(); b != a; ++b) {
        if (a->first == b->first) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (const auto& member : object) keys.emplace_back(member.first);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// Buffered content made a generic value in place, as copied() with `merge` makes it: a repeated
// key's last value wins, in the first place. The values move; what memory running out leaves
// behind is released by the caller that holds `value`.
void merge_repeated_keys(Json& value) {
  if (value.is_array()) {
    for (Json& element : *value.get_ptr<Json::array_t*>()) merge_repeated_keys(element);
    return;
  }
  if (!value.is_object()) return;
  auto& object = *value.get_ptr<Json::object_t*>();
  for (auto& member : object) merge_repeated_keys(member.second);
  if (!repeats_a_key(object)) return;
  Json::object_t merged;
  try {
    merged.reserve(object.size());
    for (auto& [key, member] : object) {
      auto found = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.first == key; });
      if (found != merged.end()) {
        release_json(found->second);
        found->second = std::move(member);
      } else {
        merged.emplace_back(key, std::move(member));
      }
    }
  } catch (...) {
    for (auto& member : merged) release_json(member.second);
    throw;
  }
  // What is left in `object` was moved out: it goes without allocating.
  object.swap(merged);
}

bool read_json_text(const ValueOps&, JsonReader& r, void* out) {
  return r.read_value(*static_cast<Json*>(out));
}

bool read_json_value(const ValueOps&, ValueCtx& ctx, const Json& in, void* out) {
  Json& target = *static_cast<Json*>(out);
  release_json(target);
  target = copied(in, ctx.source == json::Source::Content);
  return true;
}

bool take_json_value(const ValueOps&, ValueCtx& ctx, Json& in, void* out) {
  if (ctx.source == json::Source::Content) merge_repeated_keys(in);
  Json& target = *static_cast<Json*>(out);
  release_json(target);
  target = std::move(in);
  return true;
}

void release_json_value(const ValueOps&, void* value) noexcept { release_json(*static_cast<Json*>(value)); }

void write_json(const ValueOps&, JsonWriter& w, const void* in) { w.value(*static_cast<const Json*>(in)); }

}  // namespace base::json_value_ops_detail

namespace base::json {

namespace ops_detail = json_value_ops_detail;

const ValueOps& json_ops() {
  static const ValueOps ops = [] {
    ValueOps o{&ops_detail::read_json_text, &ops_detail::read_json_value, &ops_detail::write_json};
    o.take_value = &ops_detail::take_json_value;
    o.release = &ops_detail::release_json_value;
    return o;
  }();
  return ops;
}

Json copied_value(const Json& in) { return ops_detail::copied(in, false); }

void append_member(Json& object, std::string key, Json value) {
  ReleaseJsonOnFailure release_value(value);
  auto& members = *object.get_ptr<Json::object_t*>();
  if (members.size() == members.capacity()) {
    // Growing in place would copy every member's value (the keys are const, so the library's
    // storage copies rather than moves); here only the keys are copied and the values move.
    Json::object_t grown;
    grown.reserve(std::max<std::size_t>(4, members.size() * 2));
    try {
      for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
    } catch (...) {
      auto put_back = members.begin();
      for (auto& member : grown) (put_back++)->second = std::move(member.second);
      throw;
    }
    members.swap(grown);
  }
  members.emplace_back(std::move(key), std::move(value));
}

}  // namespace base::json
