// The URL parser of the layer: relay server and discovery endpoint URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace p2p {

// Nothing when `text` is an absolute URL (a scheme followed by the rest of a URI);
// otherwise the parser's message, which names the text.
std::optional<std::string> absolute_url_error(std::string_view text);

}  // namespace p2p
