/*
 * Turns persona references into text and back, using the same words in both directions.
 * parse_persona_ref cuts the text at its first colon and leaves the word after an "@" to
 * persona_layer_from_word. persona_text_in_layer joins the two directions: it parses, replaces the
 * layer and writes the text again.
 */
#include "agent/app/core/persona_ref_text.hpp"

namespace agent::app::persona_ref_text_detail {

constexpr std::string_view kExpertWord = "expert";
constexpr std::string_view kTeamWord = "team";
constexpr std::string_view kUserLayer = "user";
constexpr std::string_view kWorkspaceLayer = "workspace";

std::string_view layer_word(PersonaLayer layer) {
  return layer == PersonaLayer::User ? kUserLayer : layer == PersonaLayer::Workspace ? kWorkspaceLayer : "";
}

}  // namespace agent::app::persona_ref_text_detail

namespace agent::app {

std::optional<PersonaRef> parse_persona_ref(std::string_view text) {
  using namespace persona_ref_text_detail;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view word = text.substr(0, colon);
  const std::string_view id = text.substr(colon + 1);
  if (id.empty()) return std::nullopt;
  PersonaLayer layer = PersonaLayer::Any;
  // The "@" is sought only before the colon, so "expert:a@b" has the id "a@b" and layer Any.
  // "team@user:a:b" gives a team, layer User and id "a:b"; "expert@:x" is refused for its empty
  // layer word.
  if (const auto at = word.find('@'); at != std::string_view::npos) {
    const std::optional<PersonaLayer> picked = persona_layer_from_word(word.substr(at + 1));
    if (!picked) return std::nullopt;
    layer = *picked;
    word = word.substr(0, at);
  }
  if (word == kExpertWord) return PersonaRef{PersonaKind::Expert, std::string(id), layer};
  if (word == kTeamWord) return PersonaRef{PersonaKind::Team, std::string(id), layer};
  return std::nullopt;
}

std::optional<PersonaLayer> persona_layer_from_word(std::string_view word) {
  using namespace persona_ref_text_detail;
  if (word == kUserLayer) return PersonaLayer::User;
  if (word == kWorkspaceLayer) return PersonaLayer::Workspace;
  return std::nullopt;
}

std::string_view persona_kind_word(PersonaKind kind) {
  return kind == PersonaKind::Team ? persona_ref_text_detail::kTeamWord
                                   : persona_ref_text_detail::kExpertWord;
}

std::expected<std::string, std::string> persona_text_in_layer(std::string text,
                                                              const std::optional<std::string>& layer) {
  if (!layer) return text;
  // The layer word is judged first, so a wrong one is refused even when the text is no reference.
  const std::optional<PersonaLayer> picked = persona_layer_from_word(*layer);
  if (!picked) return std::unexpected("人设层「" + *layer + "」无效：须为 user 或 workspace");
  std::optional<PersonaRef> ref = parse_persona_ref(text);
  if (!ref) return text;
  // Replaces a layer already in the text: "expert@user:x" with "workspace" becomes
  // "expert@workspace:x".
  ref->layer = *picked;
  return persona_ref_text(*ref);
}

std::string persona_ref_text(const PersonaRef& ref) {
  std::string text(persona_kind_word(ref.kind));
  // Any is left unwritten, since a bare "@" would not parse again.
  if (ref.layer != PersonaLayer::Any)
    text += "@" + std::string(persona_ref_text_detail::layer_word(ref.layer));
  return text + ":" + ref.id;
}

}  // namespace agent::app
