/*
 * Checks a URL by parsing it and dropping the result; a relative reference such as "/relay" gives
 * the error text.
 */
#include "p2p/url_check.hpp"

#include <boost/url/parse.hpp>

namespace p2p {

std::optional<std::string> absolute_url_error(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (parsed) return std::nullopt;
  std::string message = "invalid URL \"";
  message += text;
  message += "\": ";
  message += parsed.error().message();
  return message;
}

}  // namespace p2p
