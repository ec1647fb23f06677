#include "agent/app/core/persona_ref_text.hpp"

namespace agent::app::persona_ref_text_detail {

constexpr std::string_view kExpertWord = "expert";
constexpr std::string_view kTeamWord = "team";

}  // namespace agent::app::persona_ref_text_detail

namespace agent::app {

std::optional<PersonaRef> parse_persona_ref(std::string_view text) {
  using namespace persona_ref_text_detail;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view word = text.substr(0, colon);
  const std::string_view id = text.substr(colon + 1);
  if (id.empty()) return std::nullopt;
  if (word == kExpertWord) return PersonaRef{PersonaKind::Expert, std::string(id)};
  if (word == kTeamWord) return PersonaRef{PersonaKind::Team, std::string(id)};
  return std::nullopt;
}

std::string_view persona_kind_word(PersonaKind kind) {
  return kind == PersonaKind::Team ? persona_ref_text_detail::kTeamWord
                                   : persona_ref_text_detail::kExpertWord;
}

std::string persona_ref_text(const PersonaRef& ref) {
  return std::string(persona_kind_word(ref.kind)) + ":" + ref.id;
}

}  // namespace agent::app
