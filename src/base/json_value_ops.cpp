// Reading and writing the member types that are not records: booleans, integers, strings, generic
// values, and the optional, list and map wrappers around any member type.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json_record.hpp"

namespace base::json_value_ops_detail {

using json::ValueCtx;
using json::ValueOps;

// The containers of a parsed value read (`In` const) or of buffered content taken (`In` not const).
template <class In>
auto& array_of(In& in) {
  if constexpr (std::is_const_v<In>)
    return *in.template get_ptr<const Json::array_t*>();
  else
    return *in.template get_ptr<Json::array_t*>();
}

template <class In>
auto& object_of(In& in) {
  if constexpr (std::is_const_v<In>)
    return *in.template get_ptr<const Json::object_t*>();
  else
    return *in.template get_ptr<Json::object_t*>();
}

// One part of a value read, or taken when the value is buffered content given up.
template <class In>
bool read_part(const ValueOps& ops, ValueCtx& ctx, In& in, void* out) {
  if constexpr (std::is_const_v<In>)
    return ops.read_value(ops, ctx, in, out);
  else
    return json::take_value(ops, ctx, in, out);
}

struct IntTarget {
  const char* name;  // the expectation text: "u16", "i64", ...
  bool is_signed;
  std::uint64_t max;
};

constexpr IntTarget kU8{"u8", false, 0xFF};
constexpr IntTarget kU16{"u16", false, 0xFFFF};
constexpr IntTarget kU32{"u32", false, 0xFFFFFFFF};
constexpr IntTarget kU64{"u64", false, std::numeric_limits<std::uint64_t>::max()};
constexpr IntTarget kUsize{"usize", false, std::numeric_limits<std::uint64_t>::max()};
constexpr IntTarget kI64{"i64", true, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};

// The number of a parsed value, a non-negative signed integer counted as unsigned.
bool number_of(const Json& v, JsonNumber& n) {
  switch (v.type()) {
    case Json::value_t::number_unsigned:
      n.kind = JsonNumber::Kind::Unsigned;
      n.u = v.get<std::uint64_t>();
      return true;
    case Json::value_t::number_integer:
      if (v.get<std::int64_t>() >= 0) {
        n.kind = JsonNumber::Kind::Unsigned;
        n.u = static_cast<std::uint64_t>(v.get<std::int64_t>());
      } else {
        n.kind = JsonNumber::Kind::Signed;
        n.i = v.get<std::int64_t>();
      }
      return true;
    case Json::value_t::number_float:
      n.kind = JsonNumber::Kind::Float;
      n.f = v.get<double>();
      return true;
    default:
      return false;
  }
}

// Checks a number against an integer type: out of range is an invalid value, a floating-point
// number an invalid type. On success `bits` holds the value (two's complement when negative).
bool check_integer(const IntTarget& t, const JsonNumber& n, std::uint64_t& bits, JsonError& error) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      if (n.u <= t.max) {
        bits = n.u;
        return true;
      }
      error = JsonError::invalid_value(JsonFound::integer(n.u), t.name);
      return false;
    case JsonNumber::Kind::Signed:
      if (t.is_signed) {
        bits = static_cast<std::uint64_t>(n.i);
        return true;
      }
      error = JsonError::invalid_value(JsonFound::integer(n.i), t.name);
      return false;
    case JsonNumber::Kind::Float:
      break;
  }
  error = JsonError::invalid_type(JsonFound::floating(n.f), t.name);
  return false;
}

template <class Int, const IntTarget& T>
bool read_int_text(const ValueOps&, JsonReader& r, void* out) {
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c != '-' && !(c >= '0' && c <= '9')) return r.fail_invalid_type(T.name);
  JsonNumber n;
  if (!r.parse_number(n)) return false;
  std::uint64_t bits = 0;
  JsonError error;
  if (!check_integer(T, n, bits, error)) return r.fail_here(std::move(error.message));
  *static_cast<Int*>(out) = static_cast<Int>(bits);
  return true;
}

template <class Int, const IntTarget& T>
bool read_int_value(const ValueOps&, ValueCtx& ctx, const Json& in, void* out) {
  JsonNumber n;
  if (!number_of(in, n)) return ctx.fail(JsonError::invalid_type(json::found_text(in), T.name));
  std::uint64_t bits = 0;
  if (!check_integer(T, n, bits, ctx.error)) return false;
  *static_cast<Int*>(out) = static_cast<Int>(bits);
  return true;
}

template <class Int>
void write_int(const ValueOps&, JsonWriter& w, const void* in) {
  const Int v = *static_cast<const Int*>(in);
  if constexpr (std::is_signed_v<Int>)
    w.signed_number(v);
  else
    w.unsigned_number(v);
}

template <class Int, const IntTarget& T>
const ValueOps& int_ops() {
  static const ValueOps ops{&read_int_text<Int, T>, &read_int_value<Int, T>, &write_int<Int>};
  return ops;
}

// --- f32: any JSON number, narrowed to the nearest 32-bit float (one beyond its range becomes an
// infinity, which the writer gives as null).

double double_of(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      return static_cast<double>(n.u);
    case JsonNumber::Kind::Signed:
      return static_cast<double>(n.i);
    case JsonNumber::Kind::Float:
      break;
  }
  return n.f;
}

float narrow_f32(double value) {
  // From the midpoint between the largest float and 2^128 on, rounding gives infinity.
  constexpr double kRoundsToMax = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
  if (value >= kRoundsToMax) return std::numeric_limits<float>::infinity();
  if (value <= -kRoundsToMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

bool read_f32_text(const ValueOps&, JsonReader& r, void* out) {
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c != '-' && !(c >= '0' && c <= '9')) return r.fail_invalid_type("f32");
  JsonNumber n;
  if (!r.parse_number(n)) return false;
  *static_cast<float*>(out) = narrow_f32(double_of(n));
  return true;
}

bool read_f32_value(const ValueOps&, ValueCtx& ctx, const Json& in, void* out) {
  JsonNumber n;
  if (!number_of(in, n)) return ctx.fail(JsonError::invalid_type(json::found_text(in), "f32"));
  *static_cast<float*>(out) = narrow_f32(double_of(n));
  return true;
}

// The shortest digits that read back to the same 32-bit float ("0.2", not 0.2000000029...).
void write_f32(const ValueOps&, JsonWriter& w, const void* in) {
  const float f = *static_cast<const float*>(in);
  if (!std::isfinite(f)) {
    w.null();
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  w.float_number(d);
}

bool read_bool_text(const ValueOps&, JsonReader& r, void* out) {
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c == 't' || c == 'f') {
    r.advance();
    if (!r.parse_ident(c == 't' ? "rue" : "alse")) return false;
    *static_cast<bool*>(out) = c == 't';
    return true;
  }
  return r.fail_invalid_type("a boolean");
}

bool read_bool_value(const ValueOps&, ValueCtx& ctx, const Json& in, void* out) {
  if (!in.is_boolean()) return ctx.fail(JsonError::invalid_type(json::found_text(in), "a boolean"));
  *static_cast<bool*>(out) = in.get<bool>();
  return true;
}

void write_bool(const ValueOps&, JsonWriter& w, const void* in) { w.boolean(*static_cast<const bool*>(in)); }

bool read_string_text(const ValueOps&, JsonReader& r, void* out) {
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c != '"') return r.fail_invalid_type("a string");
  r.advance();
  std::string_view text;
  if (!r.parse_string(text)) return false;
  static_cast<std::string*>(out)->assign(text);
  return true;
}

bool read_string_value(const ValueOps&, ValueCtx& ctx, const Json& in, void* out) {
  if (!in.is_string()) return ctx.fail(JsonError::invalid_type(json::found_text(in), "a string"));
  *static_cast<std::string*>(out) = *in.get_ptr<const Json::string_t*>();
  return true;
}

bool take_string_value(const ValueOps&, ValueCtx& ctx, Json& in, void* out) {
  if (!in.is_string()) return ctx.fail(JsonError::invalid_type(json::found_text(in), "a string"));
  *static_cast<std::string*>(out) = std::move(*in.get_ptr<Json::string_t*>());
  return true;
}

void write_string(const ValueOps&, JsonWriter& w, const void* in) {
  w.string(*static_cast<const std::string*>(in));
}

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

// --- std::optional<T>: null (or absence) is no value.

const json::OptionalAccess& optional_access(const ValueOps& self) {
  return *static_cast<const json::OptionalAccess*>(self.data);
}

bool read_optional_text(const ValueOps& self, JsonReader& r, void* out) {
  const auto& a = optional_access(self);
  if (r.skip_whitespace() == 'n') {
    r.advance();
    if (!r.parse_ident("ull")) return false;
    a.reset(out);
    return true;
  }
  return a.inner->read_text(*a.inner, r, a.emplace(out));
}

template <class In>
bool read_optional(const ValueOps& self, ValueCtx& ctx, In& in, void* out) {
  const auto& a = optional_access(self);
  if (in.is_null()) {
    a.reset(out);
    return true;
  }
  return read_part(*a.inner, ctx, in, a.emplace(out));
}

bool read_optional_value(const ValueOps& self, ValueCtx& ctx, const Json& in, void* out) {
  return read_optional(self, ctx, in, out);
}

bool take_optional_value(const ValueOps& self, ValueCtx& ctx, Json& in, void* out) {
  return read_optional(self, ctx, in, out);
}

void release_optional(const ValueOps& self, void* value) noexcept {
  const auto& a = optional_access(self);
  if (a.has_value(value)) json::release_value(*a.inner, const_cast<void*>(a.value(value)));
}

void write_optional(const ValueOps& self, JsonWriter& w, const void* in) {
  const auto& a = optional_access(self);
  if (a.has_value(in))
    a.inner->write(*a.inner, w, a.value(in));
  else
    w.null();
}

// --- std::vector<T>: a JSON array.

const json::SeqAccess& seq_access(const ValueOps& self) {
  return *static_cast<const json::SeqAccess*>(self.data);
}

bool read_seq_text(const ValueOps& self, JsonReader& r, void* out) {
  const auto& a = seq_access(self);
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c != '[') return r.fail_invalid_type("a sequence");
  if (!r.enter()) return false;
  a.clear(out);
  bool first = true;
  for (;;) {
    bool present;
    if (!r.next_element(first, present)) return false;
    if (!present) break;
    if (!a.element->read_text(*a.element, r, a.append(out))) {
      r.leave();
      return r.fail_in_seq();
    }
  }
  r.leave();
  return r.end_seq();
}

template <class In>
bool read_seq(const ValueOps& self, ValueCtx& ctx, In& in, void* out) {
  const auto& a = seq_access(self);
  if (!in.is_array()) return ctx.fail(JsonError::invalid_type(json::found_text(in), "a sequence"));
  a.clear(out);
  for (auto& element : array_of(in)) {
    if (!read_part(*a.element, ctx, element, a.append(out))) return false;
  }
  return true;
}

bool read_seq_value(const ValueOps& self, ValueCtx& ctx, const Json& in, void* out) {
  return read_seq(self, ctx, in, out);
}

bool take_seq_value(const ValueOps& self, ValueCtx& ctx, Json& in, void* out) {
  return read_seq(self, ctx, in, out);
}

void release_seq(const ValueOps& self, void* value) noexcept {
  const auto& a = seq_access(self);
  if (!a.element->release) return;
  for (std::size_t i = 0, n = a.size(value); i < n; ++i)
    a.element->release(*a.element, const_cast<void*>(a.at(value, i)));
}

void write_seq(const ValueOps& self, JsonWriter& w, const void* in) {
  const auto& a = seq_access(self);
  w.begin_array();
  for (std::size_t i = 0, n = a.size(in); i < n; ++i) a.element->write(*a.element, w, a.at(in, i));
  w.end_array();
}

// --- std::map<std::string, T>: a JSON object; a repeated key replaces the earlier value.

const json::MapAccess& map_access(const ValueOps& self) {
  return *static_cast<const json::MapAccess*>(self.data);
}

bool read_map_text(const ValueOps& self, JsonReader& r, void* out) {
  const auto& a = map_access(self);
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c != '{') return r.fail_invalid_type("a map");
  if (!r.enter()) return false;
  a.clear(out);
  bool first = true;
  for (;;) {
    bool present;
    std::string_view key;
    if (!r.next_key(first, present, key)) return false;
    if (!present) break;
    std::string name(key);
    if (!r.parse_colon()) return false;
    if (!a.element->read_text(*a.element, r, a.slot(out, std::move(name)))) {
      r.leave();
      return r.fail_in_map();
    }
  }
  r.leave();
  return r.end_map();
}

template <class In>
bool read_map(const ValueOps& self, ValueCtx& ctx, In& in, void* out) {
  const auto& a = map_access(self);
  if (!in.is_object()) return ctx.fail(JsonError::invalid_type(json::found_text(in), "a map"));
  a.clear(out);
  for (auto& [key, value] : object_of(in)) {
    if (!read_part(*a.element, ctx, value, a.slot(out, key))) return false;
  }
  return true;
}

bool read_map_value(const ValueOps& self, ValueCtx& ctx, const Json& in, void* out) {
  return read_map(self, ctx, in, out);
}

bool take_map_value(const ValueOps& self, ValueCtx& ctx, Json& in, void* out) {
  return read_map(self, ctx, in, out);
}

void release_map(const ValueOps& self, void* value) noexcept {
  const auto& a = map_access(self);
  if (!a.element->release) return;
  a.each(value, const_cast<ValueOps*>(a.element), [](void* element, const std::string&, const void* v) {
    const auto& ops = *static_cast<const ValueOps*>(element);
    ops.release(ops, const_cast<void*>(v));
  });
}

struct MapWriteCtx {
  JsonWriter* writer;
  const ValueOps* element;
};

void write_map(const ValueOps& self, JsonWriter& w, const void* in) {
  const auto& a = map_access(self);
  MapWriteCtx ctx{&w, a.element};
  w.begin_object();
  a.each(in, &ctx, [](void* c, const std::string& key, const void* value) {
    auto* mc = static_cast<MapWriteCtx*>(c);
    mc->writer->key(key);
    mc->element->write(*mc->element, *mc->writer, value);
  });
  w.end_object();
}

}  // namespace base::json_value_ops_detail

namespace base::json {

namespace ops_detail = json_value_ops_detail;

const ValueOps& bool_ops() {
  static const ValueOps ops{&ops_detail::read_bool_text, &ops_detail::read_bool_value,
                            &ops_detail::write_bool};
  return ops;
}

const ValueOps& u8_ops() { return ops_detail::int_ops<std::uint8_t, ops_detail::kU8>(); }
const ValueOps& u16_ops() { return ops_detail::int_ops<std::uint16_t, ops_detail::kU16>(); }
const ValueOps& u32_ops() { return ops_detail::int_ops<std::uint32_t, ops_detail::kU32>(); }
const ValueOps& u64_ops() { return ops_detail::int_ops<std::uint64_t, ops_detail::kU64>(); }
const ValueOps& usize_ops() { return ops_detail::int_ops<std::uint64_t, ops_detail::kUsize>(); }
const ValueOps& i64_ops() { return ops_detail::int_ops<std::int64_t, ops_detail::kI64>(); }

const ValueOps& f32_ops() {
  static const ValueOps ops{&ops_detail::read_f32_text, &ops_detail::read_f32_value, &ops_detail::write_f32};
  return ops;
}

const ValueOps& string_ops() {
  static const ValueOps ops = [] {
    ValueOps o{&ops_detail::read_string_text, &ops_detail::read_string_value, &ops_detail::write_string};
    o.take_value = &ops_detail::take_string_value;
    return o;
  }();
  return ops;
}

const ValueOps& json_ops() {
  static const ValueOps ops = [] {
    ValueOps o{&ops_detail::read_json_text, &ops_detail::read_json_value, &ops_detail::write_json};
    o.take_value = &ops_detail::take_json_value;
    o.release = &ops_detail::release_json_value;
    return o;
  }();
  return ops;
}

ValueOps optional_ops_for(const OptionalAccess* access) {
  ValueOps ops{&ops_detail::read_optional_text, &ops_detail::read_optional_value,
               &ops_detail::write_optional};
  ops.data = access;
  ops.kind = OpsKind::Optional;
  ops.take_value = &ops_detail::take_optional_value;
  if (access->inner->release) ops.release = &ops_detail::release_optional;
  return ops;
}

ValueOps seq_ops_for(const SeqAccess* access) {
  ValueOps ops{&ops_detail::read_seq_text, &ops_detail::read_seq_value, &ops_detail::write_seq};
  ops.data = access;
  ops.take_value = &ops_detail::take_seq_value;
  if (access->element->release) ops.release = &ops_detail::release_seq;
  return ops;
}

ValueOps map_ops_for(const MapAccess* access) {
  ValueOps ops{&ops_detail::read_map_text, &ops_detail::read_map_value, &ops_detail::write_map};
  ops.data = access;
  ops.take_value = &ops_detail::take_map_value;
  if (access->element->release) ops.release = &ops_detail::release_map;
  return ops;
}

bool take_value(const ValueOps& ops, ValueCtx& ctx, Json& in, void* out) {
  if (ops.take_value) return ops.take_value(ops, ctx, in, out);
  return ops.read_value(ops, ctx, in, out);
}

void release_value(const ValueOps& ops, void* value) noexcept {
  if (ops.release) ops.release(ops, value);
}

Json copied_value(const Json& in) { return ops_detail::copied(in, false); }

std::string found_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return JsonFound::null();
    case Json::value_t::boolean:
      return JsonFound::boolean(value.get<bool>());
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float: {
      JsonNumber n;
      ops_detail::number_of(value, n);
      if (n.kind == JsonNumber::Kind::Unsigned) return JsonFound::integer(n.u);
      if (n.kind == JsonNumber::Kind::Signed) return JsonFound::integer(n.i);
      return JsonFound::floating(n.f);
    }
    case Json::value_t::string:
      return JsonFound::string(*value.get_ptr<const Json::string_t*>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return JsonFound::sequence();
    case Json::value_t::object:
      return JsonFound::map();
  }
  return JsonFound::null();
}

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
