// The secret values of a connector configuration — every text under "headers" and "env" — as the
// settings page sees them: masked on the way out, and put back on the way in where the page left a
// mask untouched, so an unchanged secret survives an edit and a test runs with the real value.
#pragma once

#include <string_view>

#include "base/json_fwd.hpp"

namespace agent::app {

class McpHub;

// Four U+2022 BULLET characters (12 bytes).
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022";

// Replaces every non-empty text value directly under the object members "headers" and "env" by
// the mask; empty texts, other values and everything else stay.
void mask_connector_secrets(base::Json& config);

// For "headers", then "env", when both configurations hold an object there: each incoming value
// that is exactly the mask takes a copy of the stored value of the same key (any JSON type); a key
// the stored object lacks keeps the mask. Nothing is added, removed or reordered.
void restore_masked_connector_secrets(const base::Json& stored, base::Json& incoming);

// The same against the stored connector `name` of the hub (its configuration with secrets shown),
// into the submitted configuration's "transport" member when it has one, else into the whole
// value. An unknown name leaves the configuration as it is.
void restore_masked_connector_secrets(const McpHub& hub, std::string_view name, base::Json& submitted);

}  // namespace agent::app
