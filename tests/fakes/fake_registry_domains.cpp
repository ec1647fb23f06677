/*
 * Answers catalogue and resolve requests from a list of domains, as JSON. serve_registry_domains()
 * hands the server a closure that owns the list and calls registry_domain_answer(), which
 * recognises the request by its prefix, decodes the query and returns an answer, or nullopt for
 * other paths.
 */
#include "fakes/fake_registry_domains.hpp"

#include <cctype>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace fakes {

namespace {

// The query's value as the client percent-encoded it.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%': "%41" gives 'A', while "%4" and "%zz" are
    // copied as they stand. A '+' stays a '+'.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

CannedAnswer json(int status, const nlohmann::json& body) {
  return {json_response(status, body.dump()), true};
}

}  // namespace

std::optional<CannedAnswer> registry_domain_answer(const std::vector<RegistryDomain>& domains,
                                                   const std::string& path) {
  constexpr std::string_view kCatalogue = "/api/catalog";
  constexpr std::string_view kResolve = "/api/resolve?domain=";
  if (path == kCatalogue || path.starts_with(std::string(kCatalogue) + "?q=")) {
    // "/api/catalog" has 12 characters and "?q=" has 3, so the query of "/api/catalog?q=ab" starts
    // at 15. Without a query q is empty, which every name contains.
    const std::string q = path.size() > kCatalogue.size() ? decoded(path.substr(kCatalogue.size() + 3)) : "";
    nlohmann::json items = nlohmann::json::array();
    for (const auto& d : domains)
      if (!d.disabled && d.domain.find(q) != std::string::npos) items.push_back({{"domain", d.domain}});
    return json(200, {{"items", std::move(items)}});
  }
  if (path.starts_with(kResolve)) {
    const std::string q = decoded(path.substr(kResolve.size()));
    for (const auto& d : domains) {
      // Whole names only; if two entries share a name, the first decides.
      if (d.domain != q) continue;
      if (d.disabled) return json(403, {{"error", "域名已停用"}});
      return json(200, {{"domain", d.domain}, {"pubkey", d.pubkey}});
    }
    return json(404, {{"error", "域名未登记"}});
  }
  return std::nullopt;
}

void serve_registry_domains(FakeHttpsServer& server, std::vector<RegistryDomain> domains) {
  server.answer_with([domains = std::move(domains)](const std::string& path) {
    return registry_domain_answer(domains, path);
  });
}

}  // namespace fakes
