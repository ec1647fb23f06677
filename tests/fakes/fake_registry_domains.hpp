// The account registry's domain requests, answered as the registry answers them from the domains
// it holds: "/api/catalog" lists the open ones, "/api/catalog?q=" those whose name contains the
// query, and "/api/resolve?domain=" answers an open domain with its key, a disabled one
// "域名已停用" and any other "域名未登记". Installed on a FakeHttpsServer for the paths it has no
// canned answer for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_https_server.hpp"

namespace fakes {

struct RegistryDomain {
  std::string domain;
  std::string pubkey;     // the key its resolve answers
  bool disabled = false;  // not in the catalogue; its resolve is refused "域名已停用"
};

void serve_registry_domains(FakeHttpsServer& server, std::vector<RegistryDomain> domains);

// The answer the registry holding `domains` gives to `path`; none for a path that is no domain
// request.
std::optional<CannedAnswer> registry_domain_answer(const std::vector<RegistryDomain>& domains,
                                                   const std::string& path);

}  // namespace fakes
