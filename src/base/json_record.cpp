// Reading and writing described records: the key form, the array form, defaults, flattened members.
#include <bitset>
#include <exception>
#include <type_traits>

#include "base/json_enum.hpp"

namespace base::json_record_detail {

using json::MemberKind;
using json::MemberSpec;
using json::RecordSpec;
using json::ValueCtx;
using json::ValueOps;

using Seen = std::bitset<RecordSpec::kMaxMembers>;

std::string elements_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// The members of a parsed value read (`In` const) or of buffered content taken (`In` not const).
template <class In>
auto& members_of(In& in) {
  // `get_ptr` yields null when the value is of another kind, so the dereference relies on
  // `read_record_from` having checked `is_object()` first. The constness of `In` carries over to
  // the members handed out.
  if constexpr (std::is_const_v<In>)
    return *in.template get_ptr<const Json::object_t*>();
  else
    return *in.template get_ptr<Json::object_t*>();
}

template <class In>
auto& elements_of(In& in) {
  if constexpr (std::is_const_v<In>)
    return *in.template get_ptr<const Json::array_t*>();
  else
    return *in.template get_ptr<Json::array_t*>();
}

template <class In>
bool read_member(const MemberSpec& m, ValueCtx& ctx, In& in, void* out) {
  // The constness of `In` alone decides between copying and moving: the same template code serves
  // `read_record_value` and `take_record_value`.
  if constexpr (std::is_const_v<In>)
    return m.ops->read_value(*m.ops, ctx, in, m.in(out));
  else
    return json::take_value(*m.ops, ctx, in, m.in(out));
}

// A member that no member claims, kept for the flattened members: copied from a parsed value,
// moved out of content given up.
template <class In>
Json unclaimed(In& value) {
  // A moved-from value stays in its object as an empty slot, so the loop over the members that
  // calls this goes on undisturbed.
  if constexpr (std::is_const_v<In>)
    return json::copied_value(value);
  else
    return std::move(value);
}

// After the last member of the key form: the first required member that never came fails the read,
// then the flattened members are read from the keys that no member claimed (`rest`, which the
// caller gives up: the last of them takes what it keeps out of it).
bool settle_members(const RecordSpec& spec, const Seen& seen, Json& rest, void* out, JsonError& error) {
  // The walk follows the table, not the input: with several required members missing, the one
  // declared first is named. Optional and defaulted members that never came keep what `spec.init`
  // put there.
  for (std::size_t i = 0; i < spec.members.size(); ++i) {
    const MemberSpec& m = spec.members[i];
    if (m.kind == MemberKind::Required && !seen[i]) {
      error = JsonError::missing_field(m.key);
      return false;
    }
  }
  if (!spec.has_flatten) return true;
  // Every flattened member reads the same `rest`, so only the last one may move values out of it.
  // With flattened members A and B, A reads through the const `shared` and copies, then B takes.
  // Were A to take as well, B would find emptied values.
  const MemberSpec* last = nullptr;
  for (const MemberSpec& m : spec.members) {
    if (m.kind == MemberKind::Flattened) last = &m;
  }
  for (const MemberSpec& m : spec.members) {
    if (m.kind != MemberKind::Flattened) continue;
    // `rest` may hold a key twice, since `append_member` does not merge, so it is read by the
    // rules of buffered content.
    ValueCtx ctx{json::Source::Content, {}};
    const Json& shared = rest;
    if (!(&m == last ? read_member(m, ctx, rest, out) : read_member(m, ctx, shared, out))) {
      error = std::move(ctx.error);
      return false;
    }
  }
  return true;
}

bool read_key_form_text(JsonReader& r, const RecordSpec& spec, void* out) {
  // Indexed by position in `spec.members`; `finish_record` refuses more than `kMaxMembers`, which
  // keeps every index in range.
  Seen seen;
  Json rest;
  // The buffer of unclaimed members goes without allocating however the read ends.
  ReleaseJsonOnExit release_rest(rest);
  // The object is made up front so that flattened members have an object to read even when no key
  // was left over.
  if (spec.has_flatten) rest = Json(Json::value_t::object);
  bool first = true;
  for (;;) {
    bool present;
    std::string_view key;
    // False means a failure already recorded in the reader; success with `present` false means the
    // object has ended.
    if (!r.next_key(first, present, key)) return false;
    if (!present) break;
    const int i = spec.find(key);
    if (i >= 0) {
      const MemberSpec& m = spec.members[static_cast<std::size_t>(i)];
      // Checked before the value is read, and reported under the main key even when the repeat
      // came by alias: with key "a" and alias "b", `{"a":1,"b":2}` fails at "b" as a duplicate of
      // "a".
      if (seen[static_cast<std::size_t>(i)]) return r.fail(JsonError::duplicate_field(m.key));
      seen[static_cast<std::size_t>(i)] = true;
      if (!r.parse_colon()) return false;
      if (!m.ops->read_text(*m.ops, r, m.in(out))) return false;
    } else if (spec.has_flatten) {
      std::string name(key);
      Json value;
      if (!r.parse_colon() || !r.read_content(value)) return false;
      json::append_member(rest, std::move(name), std::move(value));
    } else {
      // An undeclared key is no error here, but its value must still be read past to reach the
      // next key.
      if (!r.parse_colon() || !r.skip_value()) return false;
    }
  }
  JsonError error;
  // Errors found in `rest` have no position of their own; they enter the reader's error state only
  // here.
  if (!settle_members(spec, seen, rest, out, error)) return r.fail(std::move(error));
  return true;
}

bool read_array_form_text(JsonReader& r, const RecordSpec& spec, void* out) {
  bool first = true;
  for (std::size_t i = 0; i < spec.members.size(); ++i) {
    const MemberSpec& m = spec.members[i];
    bool present;
    if (!r.next_element(first, present)) return false;
    // The loop goes on after the end of the array, because a later member may still refuse to be
    // absent. With three members of which only the second may be missing, `[1]` passes index 1 and
    // fails at index 2 with length 2.
    if (!present) {
      if (!m.array_default) return r.fail(JsonError::invalid_length(i, spec.array_expecting));
      continue;
    }
    if (!m.ops->read_text(*m.ops, r, m.in(out))) return false;
  }
  // Elements beyond the last member are not looked at here; `read_record_text` calls `end_seq()`
  // next.
  return true;
}

template <class In>
bool read_key_form_value(ValueCtx& ctx, In& in, const RecordSpec& spec, void* out) {
  Seen seen;
  Json rest;
  ReleaseJsonOnExit release_rest(rest);
  if (spec.has_flatten) rest = Json(Json::value_t::object);
  for (auto& [key, value] : members_of(in)) {
    const int i = spec.find(key);
    if (i >= 0) {
      const MemberSpec& m = spec.members[static_cast<std::size_t>(i)];
      // Buffered content may hold a key twice, and an alias may name a member a second time.
      if (seen[static_cast<std::size_t>(i)]) return ctx.fail(JsonError::duplicate_field(m.key));
      seen[static_cast<std::size_t>(i)] = true;
      if (!read_member(m, ctx, value, out)) return false;
    } else if (spec.has_flatten) {
      // The key is copied before the member is kept: a copy that fails leaves no value behind
      // for the library to destroy.
      std::string name(key);
      json::append_member(rest, std::move(name), unclaimed(value));
    }
  }
  return settle_members(spec, seen, rest, out, ctx.error);
}

template <class In>
bool read_array_form_value(ValueCtx& ctx, In& in, const RecordSpec& spec, void* out) {
  auto& elements = elements_of(in);
  const std::size_t n = spec.members.size();
  for (std::size_t i = 0; i < n; ++i) {
    const MemberSpec& m = spec.members[i];
    if (i >= elements.size()) {
      if (!m.array_default) return ctx.fail(JsonError::invalid_length(i, spec.array_expecting));
      continue;
    }
    if (!read_member(m, ctx, elements[i], out)) return false;
  }
  // Tested after the members are read, so a bad element is reported ahead of a surplus one. For
  // two members and three elements, buffered content gives length 3 with "2 elements in sequence",
  // a plain value length 3 with "fewer elements in array".
  if (elements.size() > n) {
    if (ctx.source == json::Source::Content) {
      return ctx.fail(JsonError::invalid_length(elements.size(), elements_text(n) + " in sequence"));
    }
    return ctx.fail(JsonError::invalid_length(elements.size(), "fewer elements in array"));
  }
  return true;
}

// The members of a flattened value, written at the level of the enclosing object.
void write_inline(JsonWriter& w, const ValueOps& ops, const void* in) {
  switch (ops.kind) {
    case json::OpsKind::Record:
      json::write_record_members(w, *static_cast<const RecordSpec*>(ops.spec()), in);
      return;
    case json::OpsKind::TaggedEnum: {
      const auto& spec = *static_cast<const json::TaggedEnumSpec*>(ops.spec());
      // The active alternative is matched by its number, not by its place in `variants`. The tag
      // goes out first, then the members of the variant's record, all without braces.
      const std::size_t index = spec.index(in);
      for (const auto& v : spec.variants) {
        if (v.alternative != index) continue;
        w.key(spec.tag);
        w.string(v.tag_value);
        json::write_record_members(w, v.record(), spec.active(in));
        return;
      }
      return;
    }
    case json::OpsKind::UntaggedEnum: {
      const auto& spec = *static_cast<const json::UntaggedEnumSpec*>(ops.spec());
      // An untagged enum adds no key of its own, so the active alternative is written as if it
      // were flattened itself, through as many nested enums as there are.
      write_inline(w, *spec.alternatives[spec.index(in)], spec.active(in));
      return;
    }
    default:
      return;  // flatten() takes records and enumerations only
  }
}

bool record_read_text(const ValueOps& self, JsonReader& r, void* out) {
  // The cast from `const void*` holds because `ops_for_spec(const RecordSpec*)` installs these
  // functions and `described_ops` pairs them with a `spec` that returns a `RecordSpec`.
  return json::read_record_text(r, *static_cast<const RecordSpec*>(self.spec()), out);
}

bool record_read_value(const ValueOps& self, ValueCtx& ctx, const Json& in, void* out) {
  return json::read_record_value(ctx, in, *static_cast<const RecordSpec*>(self.spec()), out);
}

bool record_take_value(const ValueOps& self, ValueCtx& ctx, Json& in, void* out) {
  return json::take_record_value(ctx, in, *static_cast<const RecordSpec*>(self.spec()), out);
}

void record_release(const ValueOps& self, void* value) noexcept {
  json::release_record(*static_cast<const RecordSpec*>(self.spec()), value);
}

template <class In>
bool read_record_from(ValueCtx& ctx, In& in, const RecordSpec& spec, void* out) {
  if (in.is_object()) {
    // The defaults go in before any member is read, since the readers write only members that are
    // present. A value of the wrong kind fails below without touching `out`.
    spec.init(spec, out);
    return read_key_form_value(ctx, in, spec, out);
  }
  if (in.is_array() && spec.array_form) {
    spec.init(spec, out);
    return read_array_form_value(ctx, in, spec, out);
  }
  return ctx.fail(JsonError::invalid_type(json::found_text(in), spec.expecting));
}

void record_write(const ValueOps& self, JsonWriter& w, const void* in) {
  json::write_record(w, *static_cast<const RecordSpec*>(self.spec()), in);
}

}  // namespace base::json_record_detail

namespace base::json {

namespace record_detail = json_record_detail;

int RecordSpec::find(std::string_view key) const {
  for (std::size_t i = 0; i < members.size(); ++i) {
    const MemberSpec& m = members[i];
    // A flattened member has the empty string as its key, so without this skip an input key ""
    // would match it. The test for an empty alias guards members without an alias in the same way.
    if (m.kind == MemberKind::Flattened) continue;
    if (m.key == key || (!m.alias.empty() && m.alias == key)) return static_cast<int>(i);
  }
  return -1;
}

// Runs once the builder's settings are complete, as it derives kinds, flags and texts from them.
void finish_record(RecordSpec& spec, std::string_view prefix) {
  // The seen-members set of the readers is a fixed bitset.
  if (spec.members.size() > RecordSpec::kMaxMembers) std::terminate();
  std::size_t fields = 0;
  for (MemberSpec& m : spec.members) {
    if (m.kind == MemberKind::Flattened) {
      spec.has_flatten = true;
      continue;
    }
    ++fields;
    if (spec.whole_default) {
      // Optional members keep their kind, as only required ones can fail for being absent.
      // `array_default` is set for all keyed members, which overrides `no_array_default()`.
      if (m.kind == MemberKind::Required) m.kind = MemberKind::Defaulted;
      m.array_default = true;
    }
  }
  // A record with flattened members is read from an object only.
  if (spec.has_flatten) spec.array_form = false;
  spec.expecting = std::string(prefix) + spec.name;
  // Flattened members are not counted: a record "Kdf" with three keyed members and the prefix
  // "struct " gives "struct Kdf with 3 elements".
  spec.array_expecting = spec.expecting + " with " + record_detail::elements_text(fields);
}

bool read_record_text(JsonReader& r, const RecordSpec& spec, void* out) {
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c == '{') {
    if (!r.enter()) return false;
    spec.init(spec, out);
    const bool ok = record_detail::read_key_form_text(r, spec, out);
    // `leave()` pairs with `enter()` and runs whether or not the members were read, before the
    // result is looked at; a return placed between the two would skip it.
    r.leave();
    return ok ? r.end_map() : r.fail_in_map();
  }
  if (c == '[' && spec.array_form) {
    if (!r.enter()) return false;
    spec.init(spec, out);
    const bool ok = record_detail::read_array_form_text(r, spec, out);
    r.leave();
    return ok ? r.end_seq() : r.fail_in_seq();
  }
  return r.fail_invalid_type(spec.expecting);
}

bool read_record_value(ValueCtx& ctx, const Json& in, const RecordSpec& spec, void* out) {
  return record_detail::read_record_from(ctx, in, spec, out);
}

bool take_record_value(ValueCtx& ctx, Json& in, const RecordSpec& spec, void* out) {
  return record_detail::read_record_from(ctx, in, spec, out);
}

void release_record(const RecordSpec& spec, void* value) noexcept {
  // Covers flattened members too, and also runs on a record that was read only in part, so each
  // member must be in a valid state at any time.
  for (const MemberSpec& m : spec.members) release_value(*m.ops, m.in(value));
}

void write_record_members(JsonWriter& writer, const RecordSpec& spec, const void* in) {
  for (const MemberSpec& m : spec.members) {
    if (m.kind == MemberKind::Flattened) {
      record_detail::write_inline(writer, *m.ops, m.in(in));
      continue;
    }
    // Without an `omit` function the key is written whatever the value, so an optional member that
    // holds none still appears unless `omit_if_default()` was set.
    if (m.omit && m.omit(m, in)) continue;
    writer.key(m.key);
    m.ops->write(*m.ops, writer, m.in(in));
  }
}

void write_record(JsonWriter& writer, const RecordSpec& spec, const void* in) {
  writer.begin_object();
  write_record_members(writer, spec, in);
  writer.end_object();
}

// The argument only selects the overload and may be null, as it is in `described_ops`, which fills
// in `spec` afterwards; until then the ops returned must not be used.
ValueOps ops_for_spec(const RecordSpec*) {
  ValueOps ops{&record_detail::record_read_text, &record_detail::record_read_value,
               &record_detail::record_write};
  ops.kind = OpsKind::Record;
  ops.take_value = &record_detail::record_take_value;
  ops.release = &record_detail::record_release;
  return ops;
}

}  // namespace base::json
