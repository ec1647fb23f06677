/*
 * Turns expert profiles into JSON and back through two static tables that the base::json templates
 * find by type. The record spec for ExpertProfile names each key and the member it fills.
 * ExpertMemory has hand-written operations instead, because an unknown scope has to become "none"
 * rather than a decoding error. Both of its readers and memory_scope_from_json go through
 * scope_of, so the leniency is defined in one place.
 */
#include "agent/app/personas/expert_profile.hpp"

#include "base/json_enum.hpp"
#include "base/json_record.hpp"

namespace agent::app::expert_profile_detail {

namespace json = base::json;

// Indexed by the numeric value of MemoryScope, so the words must stay in the enumerators' order:
// "project" is at index 1, which is MemoryScope::Project. A new enumerator needs its word at the
// same position, or write would index past the end.
constexpr std::string_view kScopeWords[] = {"user", "project", "local"};

// The comparison is exact: "User" or " user" gives none, just as a number or an object does. The
// type check comes first because get_ref throws on a value that is not a string.
std::optional<MemoryScope> scope_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& word = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kScopeWords); ++i) {
    if (word == kScopeWords[i]) return static_cast<MemoryScope>(i);
  }
  return std::nullopt;
}

bool read_text(const json::ValueOps&, base::JsonReader& r, void* out) {
  Json value;
  // The whole value is consumed whatever its type, so the reader stands after it when the next
  // field is read. Only a failure of the reader itself is an error here.
  if (!r.read_value(value)) return false;
  static_cast<ExpertMemory*>(out)->scope = scope_of(value);
  return true;
}

bool read_value(const json::ValueOps&, json::ValueCtx&, const Json& in, void* out) {
  static_cast<ExpertMemory*>(out)->scope = scope_of(in);
  return true;
}

void write(const json::ValueOps&, base::JsonWriter& w, const void* in) {
  const auto& scope = static_cast<const ExpertMemory*>(in)->scope;
  if (scope)
    w.string(kScopeWords[static_cast<std::size_t>(*scope)]);
  else
    w.null();
}

}  // namespace agent::app::expert_profile_detail

namespace agent::app {

namespace json = base::json;

const json::ValueOps& json_spec(std::type_identity<ExpertMemory>) {
  // Static because callers receive a reference that has to outlive the call.
  static const json::ValueOps ops{&expert_profile_detail::read_text, &expert_profile_detail::read_value,
                                  &expert_profile_detail::write};
  return ops;
}

const json::RecordSpec& json_spec(std::type_identity<ExpertProfile>) {
  using P = ExpertProfile;
  // The order of the fields is part of the stored format: it sets the order of the written keys
  // and the positions in the array form. Fields marked defaulted() may be absent from the input.
  static const json::RecordSpec spec =
      json::record<P>("ExpertProfile", {
                                           json::field("id", &P::id),
                                           json::field("name", &P::name),
                                           json::field("avatar", &P::avatar).defaulted(),
                                           json::field("description", &P::description).defaulted(),
                                           json::field("tags", &P::tags).defaulted(),
                                           json::field("author", &P::author).defaulted(),
                                           json::field("version", &P::version).defaulted(),
                                           json::field("prompt", &P::prompt),
                                           json::field("skills", &P::skills).defaulted(),
                                           json::field("connectors", &P::connectors).defaulted(),
                                           json::field("plugins", &P::plugins).defaulted(),
                                           json::field("tools", &P::tools),
                                           json::field("memory", &P::memory).defaulted(),
                                           json::field("welcome_prompts", &P::welcome_prompts).defaulted(),
                                       });
  return spec;
}

base::JsonResult<ExpertProfile> decode_expert_profile_value(const Json& value) {
  return json::decode_value<ExpertProfile>(value);
}

std::optional<MemoryScope> memory_scope_from_json(const Json& value) {
  return expert_profile_detail::scope_of(value);
}

Json serialize_expert_profile(const ExpertProfile& profile) { return json::to_value(profile); }

}  // namespace agent::app
