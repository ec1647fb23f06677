// tv_fake_https_server: the fake HTTPS service as a program of its own, for end-to-end runs of the
// application (the account registry). Usage: tv_fake_https_server DIR ANSWERS.json
// Writes the CA to DIR/ca.pem, prints the base URL ("https://localhost:PORT") and the CA file's
// path, one line each, and serves until SIGINT or SIGTERM. ANSWERS.json, read again for every
// request, maps a request path (query included) to {"status": N, "body": any JSON value}; a path
// it does not name gets 404 {"error":"not found"}, unless the file's member "domains" (an array of
// {"domain", "pubkey", "disabled"}) makes it a registry's domain request: the catalogue and its
// query, and the resolve (see fakes/fake_registry_domains.hpp).
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_https_server.hpp"
#include "fakes/fake_registry_domains.hpp"

namespace {

// The answer of a registry holding the answers' "domains" to `path`.
std::optional<fakes::CannedAnswer> domain_answer(const nlohmann::json& answers, const std::string& path) {
  const auto listed = answers.find("domains");
  if (listed == answers.end() || !listed->is_array()) return std::nullopt;
  std::vector<fakes::RegistryDomain> domains;
  for (const auto& d : *listed) {
    if (!d.is_object() || !d.contains("domain") || !d["domain"].is_string()) continue;
    domains.push_back(
        {d["domain"].get<std::string>(), d.value("pubkey", std::string()), d.value("disabled", false)});
  }
  return fakes::registry_domain_answer(domains, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tv_fake_https_server DIR ANSWERS.json\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's thread starts, so that only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::string answers_file = argv[2];
  auto server = fakes::FakeHttpsServer::start(argv[1]);
  server->answer_with([answers_file](const std::string& path) -> std::optional<fakes::CannedAnswer> {
    std::ifstream in(answers_file);
    const nlohmann::json answers = nlohmann::json::parse(in, nullptr, false);
    if (answers.is_discarded() || !answers.is_object()) return std::nullopt;
    if (!answers.contains(path)) return domain_answer(answers, path);
    const nlohmann::json& entry = answers[path];
    const int status = entry.value("status", 200);
    return fakes::CannedAnswer{fakes::json_response(status, entry.value("body", nlohmann::json()).dump()),
                               true};
  });
  std::printf("%s\n%s\n", server->base_url().c_str(), server->ca_file().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
