/*
 * Fetches JSON from the registry over HTTPS and turns every outcome into a value or an error text.
 * The blocking request does the exchange, parsing and status check; registry_get_json wraps it for
 * coroutines by running it through the blocking executor. The node key lookup builds on that
 * wrapper and adds user wording and a check of the key's form.
 */
#include "app/registry/registry_http.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/registry/account_rules.hpp"
#include "app/registry/registry_settings.hpp"
#include "base/async.hpp"
#include "base/json_reader.hpp"
#include "net/exact_response.hpp"

namespace app::registry {

namespace registry_http_detail {

constexpr std::string_view kSpace = " \t\n\r\f\v";

bool is_hex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Owns its URL, so the call does not depend on a string of the caller while it waits to run.
struct Request {
  std::string url;
  base::Result<base::Json> operator()() const { return registry_https_request(url); }
};

}  // namespace registry_http_detail

// Trims whitespace before slashes, so " host/ " becomes "host". Callers append paths that begin
// with a slash, hence none may remain at the end. Blank input, or slashes alone, selects the
// default registry.
std::string registry_base_url(std::string_view registry) {
  using namespace registry_http_detail;
  const std::size_t begin = registry.find_first_not_of(kSpace);
  std::string_view base = begin == std::string_view::npos
                              ? std::string_view{}
                              : registry.substr(begin, registry.find_last_not_of(kSpace) - begin + 1);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return default_registry_url();
  return std::string(base);
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte above 0x7F would give a negative index
  // into kHex. Encoding goes byte by byte, so "é" (C3 A9) becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

base::Result<base::Json> registry_https_request(std::string_view url, const net::ExactHttpsOptions& options) {
  using namespace registry_http_detail;
  auto raw = net::exact_https_get(url, options);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto response = net::registry_parse_response(*raw);
  if (!response) return std::unexpected(std::move(response.error()));
  // A view into the response, which must therefore outlive the parsing below.
  std::string_view body = response->body;
  const std::size_t begin = body.find_first_not_of(kSpace);
  body = begin == std::string_view::npos ? std::string_view{}
                                         : body.substr(begin, body.find_last_not_of(kSpace) - begin + 1);
  auto value = base::parse_json_text(body, [](base::JsonReader& r) { return base::decode_json_value(r); });
  // Parsing comes before the status check, because a refusal carries its reason in the JSON body.
  // An error page that is not JSON is thus reported as unparsable, whatever its status.
  if (!value) return base::fail(kUnparsablePrefix + value.error().display(), base::ErrorKind::Parse);
  if (response->status >= 200 && response->status <= 299) return std::move(*value);
  // Outside 200 to 299, the registry's own "error" text is passed on unchanged; callers such as
  // domain_suggestions search it for known wording.
  if (value->is_object()) {
    const auto error = value->find("error");
    if (error != value->end() && error->is_string()) return base::fail(error->get<std::string>());
  }
  return base::fail(kRegistryRefusedText);
}

boost::asio::awaitable<base::Result<base::Json>> registry_get_json(boost::asio::any_io_executor blocking,
                                                                   std::string url) {
  using namespace registry_http_detail;
  // Named: g++ 12 frees brace temporaries of a co_await twice.
  Request request{std::move(url)};
  try {
    co_return co_await base::run_blocking(std::move(blocking), std::move(request));
  } catch (const std::exception& e) {
    co_return base::fail(e.what());
  }
}

boost::asio::awaitable<base::Result<std::string>> registry_lookup_node_pubkey(
    boost::asio::any_io_executor blocking, std::string registry, std::string domain) {
  using namespace registry_http_detail;
  std::string url = registry_base_url(registry) + "/api/resolve?domain=" + percent_encode_component(domain);
  auto answer = co_await registry_get_json(std::move(blocking), std::move(url));
  // Only the wording changes for the user; the error kind is carried over so callers can still
  // branch on it.
  if (!answer) co_return base::fail(registry_error_message(answer.error().message), answer.error().kind);
  if (answer->is_object()) {
    const auto key = answer->find("pubkey");
    // Accepts exactly 64 hex digits (32 bytes) in either case and returns them as received.
    // Anything else counts as no key being found.
    if (key != answer->end() && key->is_string() && is_hex64(key->get<std::string>()))
      co_return key->get<std::string>();
  }
  co_return base::fail(kNoNodeKeyText, base::ErrorKind::NotFound);
}

}  // namespace app::registry
