// Persona references in their text form. A session bound to a persona carries the text
// "expert:<id>" or "team:<id>" in its metadata; the store, the turn and the requests read it back
// with parse_persona_ref. A workspace's expert or team shadows the user's of the same id; a
// session bound to one of the two by the user's pick carries the layer after the kind word:
// "expert@user:<id>", "expert@workspace:<id>" (and so for teams).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace agent::app {

enum class PersonaKind : std::uint8_t { Expert, Team };

// Where the persona is looked up: Any, the workspace's first and then the user's; or only the one.
enum class PersonaLayer : std::uint8_t { Any, User, Workspace };

struct PersonaRef {
  PersonaKind kind = PersonaKind::Expert;
  std::string id;
  PersonaLayer layer = PersonaLayer::Any;
  bool operator==(const PersonaRef&) const = default;
};

// The kind word before the first colon must be exactly "expert" or "team", optionally followed by
// "@user" or "@workspace"; the id is everything after it, byte for byte (it may hold colons) and
// must not be empty. Anything else is no reference.
std::optional<PersonaRef> parse_persona_ref(std::string_view text);

// "user" or "workspace" as the layer a request picks; nothing for any other word.
std::optional<PersonaLayer> persona_layer_from_word(std::string_view word);

// The persona text a request names, bound to the layer it picks: the text itself without a layer
// or when it is no reference (its refusal is the caller's); the Chinese refusal of a layer word that
// is neither "user" nor "workspace".
std::expected<std::string, std::string> persona_text_in_layer(std::string text,
                                                              const std::optional<std::string>& layer);

// "expert" or "team".
std::string_view persona_kind_word(PersonaKind kind);

// "<kind>:<id>"; equal to the text a reference was parsed from.
std::string persona_ref_text(const PersonaRef& ref);

}  // namespace agent::app
