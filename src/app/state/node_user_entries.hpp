// The page's flat view of one directory entity: the eighteen members that the contact list, the
// entity details, the model list and the node-service user list read, always all present and in
// a fixed order, whatever the entity carries.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json_fwd.hpp"
#include "base/text_filters.hpp"
#include "mesh/decode_error.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/records.hpp"

namespace quorvel::v1 {
class Any;
}

namespace app::state {

using mesh::kInferenceProfileTypeUrl;
using mesh::kPersonProfileTypeUrl;

// The typed profiles of an entity's `profile`: a different type URL is the error
// "type_url mismatch: want <expected>, got <actual>"; bytes that do not decode give the decoder's
// error.
mesh::Decoded<mesh::PersonProfile> unpack_person_profile(const quorvel::v1::Any& any);
mesh::Decoded<mesh::InferenceProfile> unpack_inference_profile(const quorvel::v1::Any& any);

// The most characters of an entity's name that the page is given: room for any real name.
inline constexpr std::size_t kEntityNameChars = base::kPlainNameChars;
// The most characters of an entity's status text or biography (one line each) that the page is given.
inline constexpr std::size_t kEntityLineChars = 500;

// {"id", "homeNode", "kind", "name", "status", "presence", "handle", "model", "provider",
//  "metering", "billing", "price", "auth", "bio", "statusText", "avatar", "links", "locale"}.
// Attributes are looked up by exact key ("handle" reads the attribute "name"); an absent one is
// "", except that "model" and "price" fall back to the inference profile. The five profile
// members come from the person profile, else the inference profile, else are empty. A profile
// of another type, or one that does not decode, counts as none. What the entity writes itself is
// given without what shows nothing: "name" (the display name) as base::take_plain_name gives it,
// "handle" as base::take_plain_line gives it, both at most kEntityNameChars, "bio" and
// "statusText" as base::take_plain_line gives them, at most kEntityLineChars.
base::Json node_user_entries_json(const mesh::Entity& entity);

// The entity views of a directory answer, in the node's order.
base::Json node_user_entries_json(const mesh::EntityList& list);

}  // namespace app::state
