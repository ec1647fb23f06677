/*
 * Flattens a directory entity into one JSON object by merging three sources: the entity's own
 * fields, its attribute map and its typed profile. The profile is unpacked first, the texts and
 * fallbacks are then settled in locals, and the object is filled at the end. Nothing here fails
 * outwardly: whatever is missing or does not decode becomes an empty string or an empty array.
 */
#include "app/state/node_user_entries.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/text_filters.hpp"
#include "mesh/records.hpp"

namespace app::state {
namespace node_user_entries_detail {

template <class Record, class Decode>
mesh::Decoded<Record> unpack_typed(const quorvel::v1::Any& any, std::string_view want, Decode decode) {
  // The type must be checked before decoding, since protobuf bytes of one message can often be
  // parsed as another without an error and would yield wrong fields.
  if (any.type_url() != want) {
    return std::unexpected(
        mesh::DecodeError{"type_url mismatch: want " + std::string(want) + ", got " + any.type_url(), {}});
  }
  return decode(base::as_bytes(any.value()));
}

// The five members that either profile can give.
struct ProfileTexts {
  std::string bio;
  std::string status_text;
  std::string avatar;
  std::vector<std::string> links;
  std::string locale;
};

// Serves both profile messages because they share these accessor names. The texts are copied, so
// the caller may move them out while the profile itself is still read for the model and price.
template <class Profile>
ProfileTexts texts_of(const Profile& profile) {
  return ProfileTexts{profile.bio(), profile.status_text(), profile.avatar_url(),
                      std::vector<std::string>(profile.links().begin(), profile.links().end()),
                      profile.locale()};
}

std::string hex_of(const std::string& bytes) { return base::hex_encode(base::as_bytes(bytes)); }

}  // namespace node_user_entries_detail

mesh::Decoded<mesh::PersonProfile> unpack_person_profile(const quorvel::v1::Any& any) {
  return node_user_entries_detail::unpack_typed<mesh::PersonProfile>(any, kPersonProfileTypeUrl,
                                                                     mesh::decode_person_profile);
}

mesh::Decoded<mesh::InferenceProfile> unpack_inference_profile(const quorvel::v1::Any& any) {
  return node_user_entries_detail::unpack_typed<mesh::InferenceProfile>(any, kInferenceProfileTypeUrl,
                                                                        mesh::decode_inference_profile);
}

base::Json node_user_entries_json(const mesh::Entity& entity) {
  namespace d = node_user_entries_detail;
  std::optional<mesh::PersonProfile> person;
  std::optional<mesh::InferenceProfile> inference;
  if (entity.has_profile()) {
    // Both unpackers are tried on the same value and a failure is simply dropped, leaving its
    // optional empty.
    if (auto p = unpack_person_profile(entity.profile())) person = std::move(*p);
    if (auto m = unpack_inference_profile(entity.profile())) inference = std::move(*m);
  }
  d::ProfileTexts texts;
  if (person) {
    texts = d::texts_of(*person);
  } else if (inference) {
    texts = d::texts_of(*inference);
  }

  // Keeps an absent key apart from one whose value is empty, which the fallbacks below depend on:
  // an attribute "model" set to "" stays "", even when the inference profile lists a model.
  const auto attribute = [&entity](std::string_view key) -> std::optional<std::string> {
    if (entity.attributes().empty()) return std::nullopt;
    const std::string* value = mesh::find_entry(entity.attributes(), key);
    if (value == nullptr) return std::nullopt;
    return *value;
  };
  const auto plain = [&attribute](std::string_view key) { return attribute(key).value_or(std::string()); };

  std::string model;
  if (auto given = attribute("model")) {
    model = std::move(*given);
  } else if (inference && inference->models_size() > 0) {
    // Only the first listed model is shown; the size check above keeps index 0 valid.
    model = inference->models(0);
  }
  // Decided independently of the model, so an entity may show the model from its attribute and the
  // price from its profile.
  std::string price;
  if (auto given = attribute("price")) {
    price = std::move(*given);
  } else if (inference) {
    price = inference->price();
  }

  base::Json links = base::Json::array();
  for (auto& link : texts.links) links.push_back(std::move(link));

  base::Json out = base::Json::object();
  out["id"] = d::hex_of(entity.entity_id());
  out["homeNode"] = d::hex_of(entity.home_node());
  out["kind"] = entity.kind();
  out["name"] = base::take_plain_name(entity.display_name(), kEntityNameChars);
  out["status"] = plain("status");
  out["presence"] = plain("presence");
  out["handle"] = base::take_plain_line(plain("name"), kEntityNameChars);
  out["model"] = std::move(model);
  out["provider"] = plain("provider");
  out["metering"] = plain("metering");
  out["billing"] = plain("billing");
  out["price"] = std::move(price);
  out["auth"] = plain("auth");
  out["bio"] = base::take_plain_line(texts.bio, kEntityLineChars);
  out["statusText"] = base::take_plain_line(texts.status_text, kEntityLineChars);
  out["avatar"] = std::move(texts.avatar);
  out["links"] = std::move(links);
  out["locale"] = std::move(texts.locale);
  return out;
}

base::Json node_user_entries_json(const mesh::EntityList& list) {
  base::Json out = base::Json::array();
  // Picks the overload for a single entity. An empty list gives an empty array, not null.
  for (const auto& entity : list.entities()) out.push_back(node_user_entries_json(entity));
  return out;
}

}  // namespace app::state
