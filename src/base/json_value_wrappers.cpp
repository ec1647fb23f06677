// Reading and writing the optional, list and map wrappers around any member type, and taking or
// releasing a value through its operations.

#include "base/json_record.hpp"

namespace base::json_value_ops_detail {

using json::ValueCtx;
using json::ValueOps;

// The containers of a parsed value read (`In` const) or of buffered content taken (`In` not const).
template <class In>
auto& array_of(In& in) {
  // get_ptr gives a null pointer when the value is of another kind, so callers must check is_array
  // first. A non-const `In` yields elements that can be moved from.
  if constexpr (std::is_const_v<In>)
    return *in.template get_ptr<const Json::array_t*>();
  else
    return *in.template get_ptr<Json::array_t*>();
}

// As array_of, for objects: the caller must have checked is_object.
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

// --- std::optional<T>: null (or absence) is no value.

const json::OptionalAccess& optional_access(const ValueOps& self) {
  // `data` is untyped, so this cast holds only for tables made by optional_ops_for, which stores
  // an OptionalAccess there.
  return *static_cast<const json::OptionalAccess*>(self.data);
}

bool read_optional_text(const ValueOps& self, JsonReader& r, void* out) {
  const auto& a = optional_access(self);
  // Only an 'n' is handled here. Anything else goes to the inner reader, so a wrong value is
  // reported in terms of the inner type: "x" for an optional u16 is an error about u16.
  if (r.skip_whitespace() == 'n') {
    r.advance();
    if (!r.parse_ident("ull")) return false;
    a.reset(out);
    return true;
  }
  // The inner value is created first because the inner reader writes through a pointer to it. A
  // failed read does not reset it here.
  return a.inner->read_text(*a.inner, r, a.emplace(out));
}

template <class In>
bool read_optional(const ValueOps& self, ValueCtx& ctx, In& in, void* out) {
  const auto& a = optional_access(self);
  if (in.is_null()) {
    a.reset(out);
    return true;
  }
  // `In` keeps its constness on the way down, so taking an optional string moves the string while
  // reading one copies it.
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
  // The accessor returns a pointer to const; casting that away is allowed because `value` itself
  // came in as mutable.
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
  // Cleared only once the value is known to be an array, so a type error leaves the old elements
  // in place, while an error inside the array does not.
  a.clear(out);
  bool first = true;
  for (;;) {
    bool present;
    if (!r.next_element(first, present)) return false;
    if (!present) break;
    // The element is appended first and read in place, so no temporary is moved into the list.
    if (!a.element->read_text(*a.element, r, a.append(out))) {
      // Undoes the enter() above before the failure is passed on; the successful path does the
      // same before end_seq.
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
  // Stops at the first failure: for a list of u16, [1, "x", 3] stores 1, fails on "x" and never
  // reaches 3. `out` then holds a partial list.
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
  // Releases what each element holds but removes none; the list keeps its size.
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
    // Copied because `key` is only a view and the reader moves on, over the colon, before the name
    // is used.
    std::string name(key);
    if (!r.parse_colon()) return false;
    // The slot is found by name, so in {"a":1,"a":2} the second value is read over the first and 2
    // remains.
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
  // The members are visited in order, so the last of several equal keys wins, as in the text
  // reader. The key is passed on by name while only the value may be moved from.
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
  // The element operations travel through the untyped context pointer because the callback
  // captures nothing. The const cast away here is restored inside it, so the table is never
  // modified.
  a.each(value, const_cast<ValueOps*>(a.element), [](void* element, const std::string&, const void* v) {
    const auto& ops = *static_cast<const ValueOps*>(element);
    ops.release(ops, const_cast<void*>(v));
  });
}

// Bundles what write_map's callback needs behind the single context pointer that `each` passes
// along; it lives on write_map's stack for that call.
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

// Keeps the pointer, not a copy, so `access` must outlive the returned table. Its `inner`
// operations must already be complete, because their `release` is looked at here.
ValueOps optional_ops_for(const OptionalAccess* access) {
  ValueOps ops{&ops_detail::read_optional_text, &ops_detail::read_optional_value,
               &ops_detail::write_optional};
  ops.data = access;
  ops.kind = OpsKind::Optional;
  ops.take_value = &ops_detail::take_optional_value;
  // Set only when the inner type has something to release: an optional generic value gets it, an
  // optional u16 does not. Wrappers around this one test it in turn, so nested types without such
  // values skip the walk.
  if (access->inner->release) ops.release = &ops_detail::release_optional;
  return ops;
}

// As for optionals, `access` must outlive the table, and `element` must be complete before this
// call.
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
  // Types without a `take_value`, such as the integers and booleans, are read as const instead,
  // which leaves `in` unchanged.
  if (ops.take_value) return ops.take_value(ops, ctx, in, out);
  return ops.read_value(ops, ctx, in, out);
}

void release_value(const ValueOps& ops, void* value) noexcept {
  // Does nothing for types without a `release`, so callers need not test for one.
  if (ops.release) ops.release(ops, value);
}

}  // namespace base::json
