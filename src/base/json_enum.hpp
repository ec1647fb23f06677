// Describing enumerations for the JSON codecs: unit enumerations (their words), internally tagged
// enumerations (a tag key names the variant; the other keys are the variant's members) and untagged
// enumerations (one of several shapes, tried in order). See base/json_record.hpp for the pattern;
// include this header in the codec .cpp files that describe enumerations.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_record.hpp"

namespace base::json {

struct UnitEnumSpec {
  std::string name;
  std::vector<std::string> names;    // declaration order
  std::vector<std::int64_t> values;  // the enumerators, as their underlying values
  std::int64_t (*get)(const void* in) = nullptr;
  void (*set)(void* out, std::int64_t value) = nullptr;
};

struct VariantSpec {
  std::string tag_value;                     // the word under the tag key
  RecordSpec fields;                         // the variant's members (struct and unit variants)
  const RecordSpec& (*newtype)() = nullptr;  // or the alternative's own record
  std::size_t alternative = 0;               // index in the std::variant
  void* (*emplace)(void* value) = nullptr;
  const RecordSpec& record() const { return newtype ? newtype() : fields; }
};

struct TaggedEnumSpec {
  std::string name;
  std::string tag;
  std::string expecting;  // "internally tagged enum Name"
  std::vector<VariantSpec> variants;
  std::vector<std::string> tag_values;
  std::size_t (*index)(const void* in) = nullptr;
  const void* (*active)(const void* in) = nullptr;
};

struct UntaggedEnumSpec {
  std::string name;
  std::vector<const ValueOps*> alternatives;
  std::vector<void* (*)(void*)> emplace;
  std::size_t (*index)(const void* in) = nullptr;
  const void* (*active)(const void* in) = nullptr;
};

void finish_tagged_enum(TaggedEnumSpec& spec);

// The index of `name` among `names`, or -1.
int find_name(const std::vector<std::string>& names, std::string_view name);

// A variant's name read from text: a JSON string only, one of `names` (its index in `index`);
// else the reader fails with the codec's text.
bool read_identifier_text(JsonReader& r, const std::vector<std::string>& names, std::size_t& index);

// The std::variant that an enumeration type is or derives from.
template <class... A>
std::variant<A...>& as_variant(std::variant<A...>& v) {
  return v;
}
template <class... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
  return v;
}
template <class E>
using variant_of_t = std::remove_cvref_t<decltype(as_variant(std::declval<E&>()))>;

template <class E>
UnitEnumSpec unit_enum(std::string name, std::initializer_list<std::pair<E, std::string_view>> words) {
  UnitEnumSpec spec;
  spec.name = std::move(name);
  for (const auto& [value, word] : words) {
    spec.names.emplace_back(word);
    spec.values.push_back(static_cast<std::int64_t>(value));
  }
  spec.get = [](const void* p) { return static_cast<std::int64_t>(*static_cast<const E*>(p)); };
  spec.set = [](void* p, std::int64_t v) { *static_cast<E*>(p) = static_cast<E>(v); };
  return spec;
}

template <class Alt>
struct VariantBuilder {
  VariantSpec spec;
};

// A variant with no data: {"tag": "word"}.
template <class Alt>
VariantBuilder<Alt> unit_variant(std::string tag_value) {
  VariantBuilder<Alt> b;
  b.spec.fields.name = tag_value;
  b.spec.tag_value = std::move(tag_value);
  b.spec.fields.init = &init_record<Alt>;
  return b;
}

// A variant whose members stand beside the tag; `name` is its own name in expectation texts
// ("struct variant Enum::Name with 1 element").
template <class Alt>
VariantBuilder<Alt> struct_variant(std::string tag_value, std::string name,
                                   std::initializer_list<MemberSpec> members) {
  VariantBuilder<Alt> b;
  b.spec.tag_value = std::move(tag_value);
  b.spec.fields.name = std::move(name);
  b.spec.fields.members.assign(members.begin(), members.end());
  b.spec.fields.init = &init_record<Alt>;
  return b;
}

// A variant holding a record described by its own json_spec, whose members stand beside the tag.
template <class Alt>
VariantBuilder<Alt> newtype_variant(std::string tag_value) {
  VariantBuilder<Alt> b;
  b.spec.tag_value = std::move(tag_value);
  b.spec.newtype = []() -> const RecordSpec& { return json_spec(std::type_identity<Alt>{}); };
  return b;
}

// The index of Alt among the alternatives, found in one pass over the pack: an enumeration of
// a few hundred variants asked this once per variant, a recursion per index would instantiate
// tens of thousands of functions.
template <class Alt, class... A>
constexpr std::size_t index_among(std::type_identity<std::variant<A...>>) {
  constexpr bool same[] = {std::is_same_v<A, Alt>...};
  for (std::size_t i = 0; i < sizeof...(A); ++i) {
    if (same[i]) return i;
  }
  return sizeof...(A);
}

template <class V, class Alt>
constexpr std::size_t alternative_index() {
  constexpr std::size_t index = index_among<Alt>(std::type_identity<V>{});
  static_assert(index < std::variant_size_v<V>, "the variant type does not hold this alternative");
  return index;
}

template <class E>
std::size_t variant_index(const void* p) {
  return as_variant(*static_cast<const E*>(p)).index();
}

template <class E>
const void* active_alternative(const void* p) {
  return std::visit([](const auto& a) -> const void* { return &a; }, as_variant(*static_cast<const E*>(p)));
}

template <class E, class Alt>
void add_variant(TaggedEnumSpec& spec, VariantBuilder<Alt>&& b) {
  b.spec.alternative = alternative_index<variant_of_t<E>, Alt>();
  b.spec.emplace = [](void* p) -> void* { return &as_variant(*static_cast<E*>(p)).template emplace<Alt>(); };
  spec.variants.push_back(std::move(b.spec));
}

// An internally tagged enumeration: an object whose key `tag` names the variant.
template <class E, class... Alts>
TaggedEnumSpec tagged_enum(std::string name, std::string tag, VariantBuilder<Alts>... variants) {
  TaggedEnumSpec spec;
  spec.name = std::move(name);
  spec.tag = std::move(tag);
  (add_variant<E>(spec, std::move(variants)), ...);
  spec.index = &variant_index<E>;
  spec.active = &active_alternative<E>;
  finish_tagged_enum(spec);
  return spec;
}

template <class E, std::size_t... I>
void add_alternatives(UntaggedEnumSpec& spec, std::index_sequence<I...>) {
  using V = variant_of_t<E>;
  (spec.alternatives.push_back(&value_ops<std::variant_alternative_t<I, V>>()), ...);
  (spec.emplace.push_back(
       [](void* p) -> void* { return &as_variant(*static_cast<E*>(p)).template emplace<I>(); }),
   ...);
}

// An untagged enumeration: a value that may have the shape of any alternative of E, tried in order.
template <class E>
UntaggedEnumSpec untagged_enum(std::string name) {
  UntaggedEnumSpec spec;
  spec.name = std::move(name);
  add_alternatives<E>(spec, std::make_index_sequence<std::variant_size_v<variant_of_t<E>>>{});
  spec.index = &variant_index<E>;
  spec.active = &active_alternative<E>;
  return spec;
}

}  // namespace base::json
