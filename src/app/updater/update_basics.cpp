/*
 * Supplies the updater's built-in settings and the small text and URL rules its other steps rely
 * on. A manifest endpoint is a template, so it is percent-encoded just enough to be parsed, then
 * its transport is judged, and only an accepted one is reduced to an origin. With no endpoint
 * configured there is no origin, which the update check reads as having no update server. The code
 * keeps no state of its own; the environment is read on each call that builds the settings.
 */
#include "app/updater/update_basics.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>
#include <cstdlib>

namespace app::updater {
namespace update_basics_detail {

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so each byte passes through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sanitised_char(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_'; }

// One "_" per character, whatever its length in UTF-8: continuation bytes add nothing.
std::string sanitise(std::string_view text) {
  // The result becomes part of a file name, so a "/" must not survive: "1.2.0+a/b" becomes
  // "1.2.0_a_b". A three-byte character yields one "_", from its lead byte.
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += sanitised_char(c) ? static_cast<char>(c) : '_';
    } else if ((c & 0xC0) != 0x80) {
      out += '_';
    }
  }
  return out;
}

// Names are compared as text and never resolved: "127.0.0.1.example.com" is a name, not an IPv4
// address, and is refused.
bool loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return lower(url.encoded_host()) == "localhost";
    default:
      return false;
  }
}

// Endpoint templates hold "{{...}}" and other characters a strict parser refuses; they are
// percent-encoded for parsing only.
std::string lenient(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // "%" is left alone, so escapes already present survive and a second pass changes nothing;
    // url_origin relies on that when it hands its encoded text to transport_allowed. "{{target}}"
    // becomes "%7B%7Btarget%7D%7D".
    if (c <= 0x20 || c >= 0x7F ||
        std::string_view("{}|\\^`\"<>").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace update_basics_detail

namespace ubd = update_basics_detail;

UpdaterSettings builtin_updater_settings() {
  UpdaterSettings settings;
  // The project's release key; its secret half stays with the release process.
  settings.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzE1QzYxMjNFNTlGMDhBMQpSV1NoQ0ovbEkyRmNNVXRSOGIr"
      "bS8zMFdpQWsyR0dpM0pPY0FlRFVORkFoajkyN2dCZkNWUHlEdAo=";
  if (const char* url = std::getenv("TILVARON_UPDATE_URL"); url != nullptr) {
    // An empty value leaves the endpoint list empty instead of falling back to the built-in
    // address.
    if (*url != '\0') settings.endpoints = {url};
  } else {
    settings.endpoints = {
        std::string("https://") + TILVARON_UPDATE_HOST +
        "/tilvaron-updates/latest.json?target={{target}}&current_version={{current_version}}"};
  }
  settings.dangerous_insecure_transport = true;
  return settings;
}

std::string app_version_string(const UpdaterApp& app) { return app.version; }

// Version "1.3.0+7" gives "1.3.0_7-linux-x86_64". Versions that differ only in replaced characters
// share a key; the version kept in the download's meta record tells them apart.
std::string package_cache_key(const PackageDescriptor& package) {
  return ubd::sanitise(package.version) + "-" + ubd::sanitise(kTargetText);
}

bool transport_allowed(std::string_view given) {
  // The parsed URL is a view into this string, which therefore has to outlive every use of it.
  const std::string text = ubd::lenient(given);
  auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
  const std::string scheme = ubd::lower(url->scheme());
  if (scheme == "https") return true;
  return scheme == "http" && ubd::loopback_host(*url);
}

std::optional<std::string> url_origin(std::string_view given) {
  const std::string text = ubd::lenient(given);
  auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return std::nullopt;
  if (!transport_allowed(text)) return std::nullopt;
  const std::string scheme = ubd::lower(url->scheme());
  std::string origin = scheme + "://" + ubd::lower(url->encoded_host());
  if (url->has_port() && !url->port().empty()) {
    const unsigned port = url->port_number();
    const unsigned standard = scheme == "https" ? 443 : 80;
    if (port != standard) origin += ":" + std::to_string(port);
  }
  return origin;
}

std::optional<std::string> update_server_origin(const UpdaterApp& app) {
  if (app.settings.endpoints.empty()) return std::nullopt;
  // Only the first endpoint counts; when it is refused, later ones are not tried.
  return url_origin(app.settings.endpoints.front());
}

std::string status_reason(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

}  // namespace app::updater
