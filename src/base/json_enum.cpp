// Reading and writing described enumerations: unit enumerations (words), internally tagged
// enumerations (a tag key names the variant) and untagged enumerations (shapes tried in order).
#include "base/json_enum.hpp"

#include <type_traits>

namespace base::json {

int find_name(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

bool read_identifier_text(JsonReader& r, const std::vector<std::string>& names, std::size_t& index) {
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c != '"') return r.fail_invalid_type("variant identifier");
  r.advance();
  std::string_view name;
  if (!r.parse_string(name)) return false;
  const int i = find_name(names, name);
  if (i < 0) return r.fail_here(JsonError::unknown_variant(name, names).message);
  index = static_cast<std::size_t>(i);
  return true;
}

}  // namespace base::json

namespace base::json_enum_detail {

using json::RecordSpec;
using json::Source;
using json::TaggedEnumSpec;
using json::UnitEnumSpec;
using json::UntaggedEnumSpec;
using json::ValueCtx;
using json::ValueOps;

using json::find_name;
using json::read_identifier_text;

// --- Unit enumerations: "word", or {"word": null}.

bool unit_read_text(const ValueOps& self, JsonReader& r, void* out) {
  const auto& spec = *static_cast<const UnitEnumSpec*>(self.spec());
  const int c = r.skip_whitespace();
  std::size_t index = 0;
  if (c == '"') {
    if (!read_identifier_text(r, spec.names, index)) return false;
  } else if (c == '{') {
    if (!r.enter()) return false;
    if (!read_identifier_text(r, spec.names, index) || !r.parse_colon()) return false;
    const int v = r.peek_value();
    if (v == -1) return false;
    if (v != 'n') return r.fail_invalid_type("unit");
    r.advance();
    if (!r.parse_ident("ull")) return false;
    r.leave();
    const int end = r.skip_whitespace();
    if (end == '}') {
      r.advance();
    } else {
      return r.fail_here(end == -1 ? json_syntax::kEofObject : json_syntax::kExpectedValue);
    }
  } else {
    return r.fail_at_next(c == -1 ? json_syntax::kEofValue : json_syntax::kExpectedValue);
  }
  spec.set(out, spec.values[index]);
  return true;
}

bool unit_read_value(const ValueOps& self, ValueCtx& ctx, const Json& in, void* out) {
  const auto& spec = *static_cast<const UnitEnumSpec*>(self.spec());
  const std::string* name = nullptr;
  const Json* payload = nullptr;
  if (in.is_string()) {
    name = in.get_ptr<const Json::string_t*>();
  } else if (in.is_object()) {
    const auto& object = *in.get_ptr<const Json::object_t*>();
    if (object.size() != 1)
      return ctx.fail(JsonError::invalid_value(JsonFound::map(), "map with a single key"));
    name = &object.front().first;
    payload = &object.front().second;
  } else {
    return ctx.fail(JsonError::invalid_type(json::found_text(in), "string or map"));
  }
  const int i = find_name(spec.names, *name);
  if (i < 0) return ctx.fail(JsonError::unknown_variant(*name, spec.names));
  if (payload && !payload->is_null()) {
    // Buffered content also takes an empty object for a unit.
    const bool empty_object = payload->is_object() && payload->empty();
    if (ctx.source != Source::Content || !empty_object) {
      return ctx.fail(JsonError::invalid_type(json::found_text(*payload), "unit"));
    }
  }
  spec.set(out, spec.values[static_cast<std::size_t>(i)]);
  return true;
}

void unit_write(const ValueOps& self, JsonWriter& w, const void* in) {
  const auto& spec = *static_cast<const UnitEnumSpec*>(self.spec());
  const std::int64_t value = spec.get(in);
  for (std::size_t i = 0; i < spec.values.size(); ++i) {
    if (spec.values[i] == value) return w.string(spec.names[i]);
  }
  w.null();  // an enumerator that the description does not list
}

// --- Internally tagged enumerations.

// The variant named by a tag held in a parsed value: its word, or in buffered content its number.
bool identify_tag(ValueCtx& ctx, const TaggedEnumSpec& spec, const Json& tag, std::size_t& index) {
  if (tag.is_string()) {
    const auto& name = *tag.get_ptr<const Json::string_t*>();
    const int i = find_name(spec.tag_values, name);
    if (i < 0) return ctx.fail(JsonError::unknown_variant(name, spec.tag_values));
    index = static_cast<std::size_t>(i);
    return true;
  }
  const bool whole = tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0);
  if (ctx.source == Source::Content && whole) {
    const auto n = tag.is_number_unsigned() ? tag.get<std::uint64_t>()
                                            : static_cast<std::uint64_t>(tag.get<std::int64_t>());
    if (n >= spec.variants.size()) {
      return ctx.fail(JsonError::invalid_value(
          JsonFound::integer(n), "variant index 0 <= i < " + std::to_string(spec.variants.size())));
    }
    index = static_cast<std::size_t>(n);
    return true;
  }
  return ctx.fail(JsonError::invalid_type(json::found_text(tag), "variant identifier"));
}

// The variant's members from the buffer of everything but the tag (an object, or the array of the
// elements after the tag), which the caller gives up: the members move out of it.
bool read_variant(ValueCtx& ctx, const TaggedEnumSpec& spec, std::size_t index, Json& rest, void* out) {
  const auto& variant = spec.variants[index];
  ValueCtx sub{Source::Content, {}};
  if (json::take_record_value(sub, rest, variant.record(), variant.emplace(out))) return true;
  return ctx.fail(std::move(sub.error));
}

// A member or element for the buffer: copied from a parsed value read (`In` const), moved out of
// content given up.
template <class In>
Json buffered(In& value) {
  if constexpr (std::is_const_v<In>)
    return json::copied_value(value);
  else
    return std::move(value);
}

template <class In>
bool tagged_read_value_impl(ValueCtx& ctx, In& in, const TaggedEnumSpec& spec, void* out) {
  using Object = std::conditional_t<std::is_const_v<In>, const Json::object_t, Json::object_t>;
  using Array = std::conditional_t<std::is_const_v<In>, const Json::array_t, Json::array_t>;
  std::size_t index = 0;
  if (in.is_object()) {
    Json rest(Json::value_t::object);
    ReleaseJsonOnExit release_rest(rest);
    bool tagged = false;
    for (auto& [key, value] : *in.template get_ptr<Object*>()) {
      if (key != spec.tag) {
        // The key is copied before the member is buffered: a copy that fails leaves no value
        // behind for the library to destroy.
        std::string name(key);
        json::append_member(rest, std::move(name), buffered(value));
        continue;
      }
      if (tagged) return ctx.fail(JsonError::duplicate_field(spec.tag));
      if (!identify_tag(ctx, spec, value, index)) return false;
      tagged = true;
    }
    if (!tagged) return ctx.fail(JsonError::missing_field(spec.tag));
    return read_variant(ctx, spec, index, rest, out);
  }
  if (in.is_array()) {
    auto& elements = *in.template get_ptr<Array*>();
    if (elements.empty()) return ctx.fail(JsonError::missing_field(spec.tag));
    if (!identify_tag(ctx, spec, elements.front(), index)) return false;
    Json rest(Json::value_t::array);
    ReleaseJsonOnExit release_rest(rest);
    auto& kept = *rest.get_ptr<Json::array_t*>();
    kept.reserve(elements.size() - 1);
    for (std::size_t i = 1; i < elements.size(); ++i) kept.push_back(buffered(elements[i]));
    return read_variant(ctx, spec, index, rest, out);
  }
  return ctx.fail(JsonError::invalid_type(json::found_text(in), spec.expecting));
}

bool tagged_read_value(const ValueOps& self, ValueCtx& ctx, const Json& in, void* out) {
  return tagged_read_value_impl(ctx, in, *static_cast<const TaggedEnumSpec*>(self.spec()), out);
}

bool tagged_take_value(const ValueOps& self, ValueCtx& ctx, Json& in, void* out) {
  return tagged_read_value_impl(ctx, in, *static_cast<const TaggedEnumSpec*>(self.spec()), out);
}

void tagged_release(const ValueOps& self, void* value) noexcept {
  const auto& spec = *static_cast<const TaggedEnumSpec*>(self.spec());
  const std::size_t index = spec.index(value);
  for (const auto& v : spec.variants) {
    if (v.alternative != index) continue;
    json::release_record(v.record(), const_cast<void*>(spec.active(value)));
    return;
  }
}

// From text the whole object (or array) is read into a buffer first; the tag is read from the text
// itself, so only a word names a variant there.
bool tagged_read_text(const ValueOps& self, JsonReader& r, void* out) {
  const auto& spec = *static_cast<const TaggedEnumSpec*>(self.spec());
  const int c = r.peek_value();
  if (c == -1) return false;
  std::size_t index = 0;
  Json rest;
  // The buffer goes without allocating however the read ends; the variant's members move out of it.
  ReleaseJsonOnExit release_rest(rest);
  if (c == '{') {
    if (!r.enter()) return false;
    rest = Json(Json::value_t::object);
    bool tagged = false;
    bool first = true;
    bool ok = true;
    for (;;) {
      bool present;
      std::string_view key;
      if (!r.next_key(first, present, key)) return false;
      if (!present) break;
      if (key == spec.tag) {
        if (tagged) {
          ok = r.fail(JsonError::duplicate_field(spec.tag));
          break;
        }
        if (!r.parse_colon() || !read_identifier_text(r, spec.tag_values, index)) return false;
        tagged = true;
      } else {
        std::string name(key);
        Json value;
        if (!r.parse_colon() || !r.read_content(value)) return false;
        json::append_member(rest, std::move(name), std::move(value));
      }
    }
    if (ok && !tagged) ok = r.fail(JsonError::missing_field(spec.tag));
    r.leave();
    if (!(ok ? r.end_map() : r.fail_in_map())) return false;
  } else if (c == '[') {
    if (!r.enter()) return false;
    rest = Json(Json::value_t::array);
    bool first = true;
    bool present;
    if (!r.next_element(first, present)) return false;
    if (!present) {
      r.fail(JsonError::missing_field(spec.tag));
      r.leave();
      return r.fail_in_seq();
    }
    if (!read_identifier_text(r, spec.tag_values, index)) return false;
    for (;;) {
      if (!r.next_element(first, present)) return false;
      if (!present) break;
      Json value;
      // An element the buffer could not take (memory ran out as it grew) goes without allocating.
      ReleaseJsonOnExit release_value(value);
      if (!r.read_content(value)) return false;
      rest.push_back(std::move(value));
    }
    r.leave();
    if (!r.end_seq()) return false;
  } else {
    return r.fail_invalid_type(spec.expecting);
  }
  ValueCtx ctx{Source::Content, {}};
  if (read_variant(ctx, spec, index, rest, out)) return true;
  return r.fail(std::move(ctx.error));
}

void tagged_write(const ValueOps& self, JsonWriter& w, const void* in) {
  const auto& spec = *static_cast<const TaggedEnumSpec*>(self.spec());
  const std::size_t index = spec.index(in);
  for (const auto& v : spec.variants) {
    if (v.alternative != index) continue;
    w.begin_object();
    w.key(spec.tag);
    w.string(v.tag_value);
    json::write_record_members(w, v.record(), spec.active(in));
    w.end_object();
    return;
  }
  w.null();  // an alternative that the description does not list
}

// --- Untagged enumerations: the value is buffered and each shape tried in order.

// Each shape reads the value as it is (a shape that fails may have read part of it); what a shape
// that failed read is given back before the next takes its place.
bool untagged_read_value(const ValueOps& self, ValueCtx& ctx, const Json& in, void* out) {
  const auto& spec = *static_cast<const UntaggedEnumSpec*>(self.spec());
  for (std::size_t i = 0; i < spec.alternatives.size(); ++i) {
    const ValueOps& alt = *spec.alternatives[i];
    ValueCtx sub{Source::Content, {}};
    void* tried = spec.emplace[i](out);
    if (alt.read_value(alt, sub, in, tried)) return true;
    json::release_value(alt, tried);
  }
  return ctx.fail(JsonError::no_variant_matched(spec.name));
}

void untagged_release(const ValueOps& self, void* value) noexcept {
  const auto& spec = *static_cast<const UntaggedEnumSpec*>(self.spec());
  const std::size_t index = spec.index(value);
  if (index < spec.alternatives.size())
    json::release_value(*spec.alternatives[index], const_cast<void*>(spec.active(value)));
}

bool untagged_read_text(const ValueOps& self, JsonReader& r, void* out) {
  Json content;
  ReleaseJsonOnExit release_content(content);
  if (!r.read_content(content)) return false;
  ValueCtx ctx{Source::Content, {}};
  if (untagged_read_value(self, ctx, content, out)) return true;
  return r.fail(std::move(ctx.error));
}

void untagged_write(const ValueOps& self, JsonWriter& w, const void* in) {
  const auto& spec = *static_cast<const UntaggedEnumSpec*>(self.spec());
  const ValueOps& alt = *spec.alternatives[spec.index(in)];
  alt.write(alt, w, spec.active(in));
}

}  // namespace base::json_enum_detail

namespace base::json {

namespace enum_detail = json_enum_detail;

void finish_tagged_enum(TaggedEnumSpec& spec) {
  spec.expecting = "internally tagged enum " + spec.name;
  spec.tag_values.clear();
  for (auto& v : spec.variants) {
    spec.tag_values.push_back(v.tag_value);
    if (v.newtype) continue;
    v.fields.name = spec.name + "::" + v.fields.name;
    finish_record(v.fields, "struct variant ");
  }
}

ValueOps ops_for_spec(const UnitEnumSpec*) {
  ValueOps ops{&enum_detail::unit_read_text, &enum_detail::unit_read_value, &enum_detail::unit_write};
  ops.kind = OpsKind::UnitEnum;
  return ops;
}

ValueOps ops_for_spec(const TaggedEnumSpec*) {
  ValueOps ops{&enum_detail::tagged_read_text, &enum_detail::tagged_read_value, &enum_detail::tagged_write};
  ops.kind = OpsKind::TaggedEnum;
  ops.take_value = &enum_detail::tagged_take_value;
  ops.release = &enum_detail::tagged_release;
  return ops;
}

ValueOps ops_for_spec(const UntaggedEnumSpec*) {
  ValueOps ops{&enum_detail::untagged_read_text, &enum_detail::untagged_read_value,
               &enum_detail::untagged_write};
  ops.kind = OpsKind::UntaggedEnum;
  ops.release = &enum_detail::untagged_release;
  return ops;
}

}  // namespace base::json
