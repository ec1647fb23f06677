// Persona references in their text form. A session bound to a persona carries the text
// "expert:<id>" or "team:<id>" in its metadata; the store, the turn and the requests read it back
// with parse_persona_ref.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::app {

enum class PersonaKind : std::uint8_t { Expert, Team };

struct PersonaRef {
  PersonaKind kind = PersonaKind::Expert;
  std::string id;
  bool operator==(const PersonaRef&) const = default;
};

// The kind word before the first colon must be exactly "expert" or "team"; the id is everything
// after it, byte for byte (it may hold colons) and must not be empty. Anything else is no reference.
std::optional<PersonaRef> parse_persona_ref(std::string_view text);

// "expert" or "team".
std::string_view persona_kind_word(PersonaKind kind);

// "<kind>:<id>"; equal to the text a reference was parsed from.
std::string persona_ref_text(const PersonaRef& ref);

}  // namespace agent::app
