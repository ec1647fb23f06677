// Declarative JSON codecs: describe a record or an enumeration once, in one table, and get its
// text reader, its value reader, its buffered-content reader and its compact and pretty writers.
//
// Include this header only in the .cpp file that holds a codec; the record's own header needs
// nothing heavier than base/json_fwd.hpp. The pattern:
//
//   // vault_meta.hpp
//   struct Kdf { std::string alg; std::uint32_t m = 0; base::Bytes salt; };
//   struct VaultMeta { std::uint32_t version = 0; Kdf kdf; std::optional<base::Bytes> recovery_vk; };
//   const base::json::RecordSpec& json_spec(std::type_identity<Kdf>);
//   const base::json::RecordSpec& json_spec(std::type_identity<VaultMeta>);
//   base::JsonResult<VaultMeta> decode_vault_meta(base::JsonReader& reader);
//
//   // vault_meta.cpp
//   #include "base/json_record.hpp"
//   namespace json = base::json;
//   const json::RecordSpec& json_spec(std::type_identity<Kdf>) {
//     static const json::RecordSpec spec = json::record<Kdf>("Kdf", {
//         json::field("alg", &Kdf::alg),
//         json::field("m", &Kdf::m),
//         json::field("salt", &Kdf::salt),
//     });
//     return spec;
//   }
//   ... VaultMeta likewise; `recovery_vk` is optional because its type is std::optional ...
//   base::JsonResult<VaultMeta> decode_vault_meta(base::JsonReader& r) { return json::decode<VaultMeta>(r); }
//
// json_spec is found by argument-dependent lookup, so declare it in the namespace of the type.
//
// Members, in declaration order (the order of the array form and of the writer):
//   field("key", &R::m)                  required; a std::optional member is optional instead
//                                        (absent or null: no value)
//     .defaulted()                       absent: the value R{} holds (its member initializer)
//     .alias("other")                    a second key for the same member
//     .omit_if_default()                 the writer leaves the key out when the value equals R{}'s
//                                        (for an optional: when it holds no value)
//     .no_array_default()                the array form may not end before this member
//     .usize()                           a std::uint64_t member (optional, or a list of them) named "usize",
//                                        not "u64", in errors: a count or an index
//   flatten(&R::m)                       the members of a record or internally tagged enum, at
//                                        this record's level (read from the keys no member claims)
// Records: record<R>("Name", {...})      expectation texts "struct Name" and "struct Name with N
//                                        elements"; every member is required unless it says so
//   .defaulted() / .defaulted(&factory)  defaulted as a whole: every member comes from R{} or
//                                        factory() when absent, in either form
//   .no_array_form()                     an array in place of the record is a value of the wrong kind
// Enumerations (described with base/json_enum.hpp):
//   unit_enum<E>("Name", {{E::A, "a"}, {E::B, "b"}})
//   tagged_enum<V>("Name", "tag", unit_variant<A>("a"), struct_variant<B>("b", "B", {fields of B}),
//                  newtype_variant<C>("c"))  // V is (or derives from) std::variant<A, B, C>
//   untagged_enum<V>("Name")               // the alternatives of V tried in their order
// Entry points: decode<T>(reader) (text, the record's decode_x), decode_value<T>(json) (a parsed
// value, no positions), decode_content<T>(json) (buffered content), parse_text<T>(text) and
// parse_bytes<T>(bytes) (a whole document), encode<T>(value, layout) and to_value<T>(value).
// Member types: bool, std::uint8_t/16/32/64, std::int64_t, float (any JSON number, narrowed to
// the nearest float; written with the shortest digits, null when not finite), std::string, base::Json,
// std::optional<T>, std::vector<T> (base::Bytes is an array of integers 0..255), std::map<std::string, T>,
// and every type with a json_spec. A json_spec may also return a hand-written `const ValueOps&`.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fwd.hpp"
#include "base/json_reader.hpp"
#include "base/json_release.hpp"
#include "base/json_writer.hpp"

namespace base::json {

// Where a parsed value came from. Buffered content (an object read whole before it can be decided:
// internally tagged and untagged enums, flattened members) differs from a plain parsed value in
// three ways: its objects may hold a key twice (so duplicate-field errors arise), an enum's tag may
// be the variant's number, and a unit variant's value may be an empty object.
enum class Source : std::uint8_t { Value, Content };

struct ValueCtx {
  Source source = Source::Value;
  JsonError error;  // the failure of a step that returned false; never positioned
  bool fail(JsonError e) {
    error = std::move(e);
    return false;
  }
};

enum class OpsKind : std::uint8_t { Plain, Optional, Record, UnitEnum, TaggedEnum, UntaggedEnum };

// How one C++ type is read and written; `out` and `in` point to an object of that type. A step that
// fails returns false and leaves its error in the reader or the context.
struct ValueOps {
  bool (*read_text)(const ValueOps& self, JsonReader& reader, void* out) = nullptr;
  bool (*read_value)(const ValueOps& self, ValueCtx& ctx, const Json& in, void* out) = nullptr;
  void (*write)(const ValueOps& self, JsonWriter& writer, const void* in) = nullptr;
  const void* data = nullptr;       // details of containers (element ops, accessors)
  const void* (*spec)() = nullptr;  // the described record or enumeration
  OpsKind kind = OpsKind::Plain;
  // Reads buffered content that the caller gives up (null: read_value reads it): what the value
  // keeps is moved out of `in`, which is then fit only to be released.
  bool (*take_value)(const ValueOps& self, ValueCtx& ctx, Json& in, void* out) = nullptr;
  // Gives back the generic values that a value of the type holds, so that it is then destroyed
  // without allocating (null: it holds none).
  void (*release)(const ValueOps& self, void* value) noexcept = nullptr;
};

enum class MemberKind : std::uint8_t { Required, Optional, Defaulted, Flattened };

struct MemberSpec {
  std::string key;
  std::string alias;
  MemberKind kind = MemberKind::Required;
  bool array_default = false;  // the array form may end before this member
  const ValueOps* ops = nullptr;
  void* (*access)(const MemberSpec& self, void* record) = nullptr;
  bool (*omit)(const MemberSpec& self, const void* record) = nullptr;  // the writer leaves it out
  alignas(void*) unsigned char pointer[2 * sizeof(void*)] = {};        // the pointer to member

  void* in(void* record) const { return access(*this, record); }
  const void* in(const void* record) const { return access(*this, const_cast<void*>(record)); }
};

struct RecordSpec {
  static constexpr std::size_t kMaxMembers = 64;

  std::string name;             // "ModelShare", or "Enum::Variant" for a struct variant
  std::string expecting;        // "struct ModelShare"
  std::string array_expecting;  // "struct ModelShare with 26 elements"
  std::vector<MemberSpec> members;
  bool array_form = true;
  bool whole_default = false;
  bool has_flatten = false;
  void (*init)(const RecordSpec& self, void* out) = nullptr;  // the record's default
  void (*factory)() = nullptr;                                // R (*)() when defaulted by a factory

  int find(std::string_view key) const;  // member index by key or alias; -1 when undeclared
};

// ---------------------------------------------------------------------------------------------
// The engine (json_record.cpp, json_enum.cpp, json_value_ops.cpp).

const ValueOps& bool_ops();
const ValueOps& u8_ops();
const ValueOps& u16_ops();
const ValueOps& u32_ops();
const ValueOps& u64_ops();
const ValueOps& usize_ops();  // u64_ops, with "usize" as its expectation text
const ValueOps& i64_ops();
const ValueOps& f32_ops();
const ValueOps& string_ops();
const ValueOps& json_ops();

struct OptionalAccess {
  const ValueOps* inner;
  bool (*has_value)(const void*);
  void* (*emplace)(void*);
  void (*reset)(void*);
  const void* (*value)(const void*);
};
struct SeqAccess {
  const ValueOps* element;
  void (*clear)(void*);
  void* (*append)(void*);
  std::size_t (*size)(const void*);
  const void* (*at)(const void*, std::size_t);
};
struct MapAccess {
  const ValueOps* element;
  void (*clear)(void*);
  void* (*slot)(void*, std::string key);  // a fresh value under the key, replacing an earlier one
  void (*each)(const void*, void* ctx, void (*visit)(void* ctx, const std::string& key, const void* value));
};
ValueOps optional_ops_for(const OptionalAccess* access);
ValueOps seq_ops_for(const SeqAccess* access);
ValueOps map_ops_for(const MapAccess* access);
ValueOps ops_for_spec(const RecordSpec*);
ValueOps ops_for_spec(const UnitEnumSpec*);
ValueOps ops_for_spec(const TaggedEnumSpec*);
ValueOps ops_for_spec(const UntaggedEnumSpec*);

void finish_record(RecordSpec& spec, std::string_view prefix);

bool read_record_text(JsonReader& reader, const RecordSpec& spec, void* out);
bool read_record_value(ValueCtx& ctx, const Json& in, const RecordSpec& spec, void* out);
bool take_record_value(ValueCtx& ctx, Json& in, const RecordSpec& spec, void* out);
void release_record(const RecordSpec& spec, void* value) noexcept;
void write_record(JsonWriter& writer, const RecordSpec& spec, const void* in);
void write_record_members(JsonWriter& writer, const RecordSpec& spec, const void* in);  // without braces

// How an error names a parsed value that was found ("integer `5`", "map", ...).
std::string found_text(const Json& value);
// Appends a member to a buffered object without merging a repeated key. `value` goes without
// allocating when the append fails; a caller builds the key before the value, as one made after it
// that fails would leave the value to the library's destructor.
void append_member(Json& object, std::string key, Json value);
// A copy of a value, built so that memory running out part way gives back what was made without
// allocating.
Json copied_value(const Json& in);

// Reads buffered content that the caller gives up: by ops.take_value, or where the type has none
// by ops.read_value.
bool take_value(const ValueOps& ops, ValueCtx& ctx, Json& in, void* out);
// Gives back the generic values that `value`, of the type of `ops`, holds; allocates nothing.
void release_value(const ValueOps& ops, void* value) noexcept;

// Gives back the generic values of a value when its scope is left, however it is left: a decoded
// value moves out of it, and one left part read (a failure, memory running out) is then
// destroyed without allocating.
class ReleaseValueOnExit {
 public:
  ReleaseValueOnExit(const ValueOps& ops, void* value) noexcept : ops_(ops), value_(value) {}
  ReleaseValueOnExit(const ReleaseValueOnExit&) = delete;
  ReleaseValueOnExit& operator=(const ReleaseValueOnExit&) = delete;
  ~ReleaseValueOnExit() { release_value(ops_, value_); }

 private:
  const ValueOps& ops_;
  void* value_;
};

// ---------------------------------------------------------------------------------------------
// Type dispatch.

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;
template <class T>
inline constexpr bool is_string_map_v = false;
template <class T, class C, class A>
inline constexpr bool is_string_map_v<std::map<std::string, T, C, A>> = true;

template <class T>
const ValueOps& value_ops();

// An optional whose held value is read and written by `inner()`.
template <class T, const ValueOps& (*inner)()>
const ValueOps& optional_ops_of() {
  static const OptionalAccess access{
      &inner(),
      [](const void* p) { return static_cast<const T*>(p)->has_value(); },
      [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); },
      [](void* p) { static_cast<T*>(p)->reset(); },
      [](const void* p) -> const void* { return &**static_cast<const T*>(p); },
  };
  static const ValueOps ops = optional_ops_for(&access);
  return ops;
}

template <class T>
const ValueOps& optional_ops() {
  return optional_ops_of<T, &value_ops<typename T::value_type>>();
}

// A list whose elements are read and written by `element()`.
template <class T, const ValueOps& (*element)()>
const ValueOps& list_ops() {
  static const SeqAccess access{
      &element(),
      [](void* p) { static_cast<T*>(p)->clear(); },
      [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); },
      [](const void* p) { return static_cast<const T*>(p)->size(); },
      [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; },
  };
  static const ValueOps ops = seq_ops_for(&access);
  return ops;
}

template <class T>
const ValueOps& vector_ops() {
  using E = typename T::value_type;
  static_assert(!std::is_same_v<E, bool>, "std::vector<bool> is not supported");
  return list_ops<T, &value_ops<E>>();
}

template <class T>
const ValueOps& map_ops() {
  using E = typename T::mapped_type;
  static const MapAccess access{
      &value_ops<E>(),
      [](void* p) { static_cast<T*>(p)->clear(); },
      [](void* p, std::string key) -> void* {
        auto [at, fresh] = static_cast<T*>(p)->try_emplace(std::move(key));
        if (!fresh) {
          // The earlier value gives way without allocating.
          release_value(value_ops<E>(), &at->second);
          at->second = E{};
        }
        return &at->second;
      },
      [](const void* p, void* ctx, void (*visit)(void*, const std::string&, const void*)) {
        for (const auto& [key, value] : *static_cast<const T*>(p)) visit(ctx, key, &value);
      },
  };
  static const ValueOps ops = map_ops_for(&access);
  return ops;
}

template <class T>
concept Described = requires {
  json_spec(std::type_identity<T>{});
};

template <class T>
const ValueOps& described_ops() {
  static_assert(Described<T>,
                "no JSON codec for this type: declare json_spec(std::type_identity<T>) beside it");
  using Spec = std::remove_cvref_t<decltype(json_spec(std::type_identity<T>{}))>;
  if constexpr (std::is_same_v<Spec, ValueOps>) {
    return json_spec(std::type_identity<T>{});
  } else {
    static const ValueOps ops = [] {
      ValueOps o = ops_for_spec(static_cast<const Spec*>(nullptr));
      o.spec = []() -> const void* { return &json_spec(std::type_identity<T>{}); };
      return o;
    }();
    return ops;
  }
}

template <class T>
const ValueOps& value_ops() {
  if constexpr (std::is_same_v<T, bool>)
    return bool_ops();
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return u8_ops();
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return u16_ops();
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return u32_ops();
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return u64_ops();
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return i64_ops();
  else if constexpr (std::is_same_v<T, float>)
    return f32_ops();
  else if constexpr (std::is_same_v<T, std::string>)
    return string_ops();
  else if constexpr (std::is_same_v<T, Json>)
    return json_ops();
  else if constexpr (is_optional_v<T>)
    return optional_ops<T>();
  else if constexpr (is_vector_v<T>)
    return vector_ops<T>();
  else if constexpr (is_string_map_v<T>)
    return map_ops<T>();
  else
    return described_ops<T>();
}

// ---------------------------------------------------------------------------------------------
// Describing records.

template <class R, class T>
void* member_in(const MemberSpec& m, void* record) {
  T R::*pointer;
  std::memcpy(&pointer, m.pointer, sizeof pointer);
  return &(static_cast<R*>(record)->*pointer);
}

template <class R, class T>
bool member_is_default(const MemberSpec& m, const void* record) {
  const T& value = *static_cast<const T*>(m.in(record));
  if constexpr (is_optional_v<T>) {
    return !value.has_value();
  } else {
    static const R fresh{};
    return value == *static_cast<const T*>(m.in(&fresh));
  }
}

template <class R>
void init_record(const RecordSpec& spec, void* out) {
  if (spec.factory)
    *static_cast<R*>(out) = reinterpret_cast<R (*)()>(spec.factory)();
  else
    *static_cast<R*>(out) = R{};
}

// The ops of a std::uint64_t member, an optional one or a list of them, read as "usize".
template <class T>
const ValueOps& usize_ops_for() {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return usize_ops();
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    return optional_ops_of<T, &usize_ops>();
  } else {
    static_assert(std::is_same_v<T, std::vector<std::uint64_t>>, "usize() is for std::uint64_t members");
    return list_ops<T, &usize_ops>();
  }
}

template <class R, class T>
class Field {
 public:
  Field(std::string key, T R::*pointer) {
    static_assert(sizeof pointer <= sizeof spec_.pointer);
    spec_.key = std::move(key);
    spec_.ops = &value_ops<T>();
    spec_.access = &member_in<R, T>;
    std::memcpy(spec_.pointer, &pointer, sizeof pointer);
    if constexpr (is_optional_v<T>) {
      spec_.kind = MemberKind::Optional;
      spec_.array_default = true;
    }
  }
  Field&& defaulted() && {
    if (spec_.kind == MemberKind::Required) spec_.kind = MemberKind::Defaulted;
    spec_.array_default = true;
    return std::move(*this);
  }
  Field&& alias(std::string other) && {
    spec_.alias = std::move(other);
    return std::move(*this);
  }
  Field&& omit_if_default() && {
    spec_.omit = &member_is_default<R, T>;
    return std::move(*this);
  }
  Field&& no_array_default() && {
    spec_.array_default = false;
    return std::move(*this);
  }
  Field&& usize() && {
    spec_.ops = &usize_ops_for<T>();
    return std::move(*this);
  }
  operator MemberSpec() && { return std::move(spec_); }

 private:
  MemberSpec spec_;
};

template <class R, class T>
Field<R, T> field(std::string key, T R::*pointer) {
  return Field<R, T>(std::move(key), pointer);
}

template <class R, class T>
MemberSpec flatten(T R::*pointer) {
  MemberSpec m = Field<R, T>("", pointer);
  m.kind = MemberKind::Flattened;
  m.array_default = true;
  return m;
}

template <class R>
class RecordBuilder {
 public:
  RecordBuilder(std::string name, std::initializer_list<MemberSpec> members) {
    spec_.name = std::move(name);
    spec_.members.assign(members.begin(), members.end());
    spec_.init = &init_record<R>;
  }
  RecordBuilder&& defaulted() && {
    spec_.whole_default = true;
    return std::move(*this);
  }
  RecordBuilder&& defaulted(R (*factory)()) && {
    spec_.whole_default = true;
    spec_.factory = reinterpret_cast<void (*)()>(factory);
    return std::move(*this);
  }
  RecordBuilder&& no_array_form() && {
    spec_.array_form = false;
    return std::move(*this);
  }
  operator RecordSpec() && {
    finish_record(spec_, "struct ");
    return std::move(spec_);
  }

 private:
  RecordSpec spec_;
};

template <class R>
RecordBuilder<R> record(std::string name, std::initializer_list<MemberSpec> members) {
  return RecordBuilder<R>(std::move(name), members);
}

// ---------------------------------------------------------------------------------------------
// Reading and writing.

// Reads one value from a JSON reader positioned before it (the record's `decode_x`).
// The value that decoding leaves behind (one that failed part way, or the one a result moved out
// of) gives back what it holds before it is destroyed, however decoding ends.
template <class T>
JsonResult<T> decode(JsonReader& reader) {
  const ValueOps& ops = value_ops<T>();
  T out{};
  ReleaseValueOnExit release(ops, &out);
  if (!ops.read_text(ops, reader, &out)) return std::unexpected(reader.take_error());
  return out;
}

// Reads one value from a parsed JSON value (the record's `decode_x_value`); errors have no position.
template <class T>
JsonResult<T> decode_value(const Json& value) {
  const ValueOps& ops = value_ops<T>();
  ValueCtx ctx{Source::Value, {}};
  T out{};
  ReleaseValueOnExit release(ops, &out);
  if (!ops.read_value(ops, ctx, value, &out)) return std::unexpected(std::move(ctx.error));
  return out;
}

// The same from buffered content (see Source), such as a request's parameters read into a buffer.
template <class T>
JsonResult<T> decode_content(const Json& content) {
  const ValueOps& ops = value_ops<T>();
  ValueCtx ctx{Source::Content, {}};
  T out{};
  ReleaseValueOnExit release(ops, &out);
  if (!ops.read_value(ops, ctx, content, &out)) return std::unexpected(std::move(ctx.error));
  return out;
}

// A whole document read by decode<T>, as parse_json_text reads one; a value followed by more than
// whitespace is given back before it goes.
template <class T>
JsonResult<T> decode_document(JsonReader& reader) {
  JsonResult<T> result = decode<T>(reader);
  if (result && !reader.finish()) {
    release_value(value_ops<T>(), &*result);
    return std::unexpected(reader.take_error());
  }
  return result;
}

template <class T>
JsonResult<T> parse_text(std::string_view text) {
  JsonReader reader(text);
  return decode_document<T>(reader);
}

template <class T>
JsonResult<T> parse_bytes(ByteView bytes) {
  JsonReader reader(bytes);
  return decode_document<T>(reader);
}

template <class T>
void encode(JsonWriter& writer, const T& value) {
  const ValueOps& ops = value_ops<T>();
  ops.write(ops, writer, &value);
}

template <class T>
std::string encode(const T& value, JsonLayout layout = JsonLayout::Compact) {
  std::string out;
  JsonWriter writer(out, layout);
  encode(writer, value);
  return out;
}

// The written form as a generic value.
template <class T>
Json to_value(const T& value) {
  return value_of_own_text(encode(value));
}

}  // namespace base::json
