// A core connected to the fake home node with the proxy and model commands registered, a fake
// provider on the same node, and an HTTP client for the proxies' routes.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "app/ipc/app_core.hpp"
#include "app/ipc/model_bindings.hpp"
#include "app/ipc/proxy_bindings.hpp"
#include "app/llm/proxy_commands.hpp"
#include "app/state/entity_id.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_provider.hpp"
#include "mesh/signed_payload.hpp"
#include "net/http_client.hpp"

namespace proxy_test {

namespace asio = boost::asio;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;

// Twenty ports from one the system gives, for proxies started without an address: a proxy of the
// user's on 18081 (the application's own first port) must not change what a test sees.
inline app::llm::ProxyPorts free_port_range() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto first = probe.local_endpoint().port();
  const auto last = static_cast<std::uint16_t>(first < 65535 - 19 ? first + 19 : 65535);
  return {first, last};
}

const crypto::Ed25519KeyPair kProviderKey = p2p_test::test_key(8);
const std::string kProviderHex = base::hex_encode(kProviderKey.public_key());

class ProxyTest : public ipc_test::CoreOnNodeTest {
 protected:
  // Forwarded calls may be given no time at all, so that a silent provider fails after the 5 s
  // the application adds; tests of the 30-s floor use the real value.
  virtual std::chrono::seconds min_timeout() const { return std::chrono::seconds(0); }
  const app::llm::ProxyPorts ports = free_port_range();

  void SetUp() override {
    CoreOnNodeTest::SetUp();
    ASSERT_TRUE(
        app::ipc::register_proxy_commands(core->dispatcher(), core->services(), min_timeout(), ports));
    ASSERT_TRUE(
        app::ipc::register_model_commands(core->dispatcher(), {core->state, std::chrono::milliseconds(0)}));
    const Answer connected = connect();
    ASSERT_TRUE(connected.ok) << connected.error;
    provider = run(fakes::FakeProvider::start(node->address(), kProviderKey));
    client = std::make_unique<net::HttpClient>(runtime.executor());
  }

  void TearDown() override {
    run(app::llm::stop_all_proxies(core->state));
    if (provider) run(provider->stop());
    provider.reset();
    client.reset();
    CoreOnNodeTest::TearDown();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }

  Answer start(Json args) {
    if (!args.contains("providerId")) args["providerId"] = kProviderHex;
    return call("llm_proxy_start", {{"args", args}});
  }

  // A request to a proxy's base (http://ip:port), with an Authorization header unless null.
  net::HttpClientResponse http(const std::string& method, const std::string& url,
                               const std::string& body = {},
                               std::optional<std::string> authorization = "Bearer kz-dummy-entry") {
    net::HttpClientRequest request;
    request.method = method;
    request.url = url;
    request.body = body;
    request.timeout = std::chrono::seconds(60);
    if (!body.empty()) request.headers.add("Content-Type", "application/json");
    if (authorization) request.headers.add("Authorization", *authorization);
    auto response = run(client->send(std::move(request)));
    if (!response) throw std::runtime_error("http: " + response.error().message);
    return std::move(*response);
  }

  Json detail() {
    const Answer answer = call("llm_proxy_detail", {{"providerId", kProviderHex}});
    if (!answer.ok) throw std::runtime_error("detail: " + answer.error);
    return answer.value;
  }

  // The grant text of a model-use grant for this core's identity, standard Base64.
  std::string grant_text() const {
    auto audience = app::state::parse_entity_id(core->user);
    const mesh::Grant grant = mesh::issue_grant(kProviderKey, *audience, "model.infer", "model.llm", 0, {});
    return base::base64_encode(base::as_bytes(grant.SerializeAsString()));
  }

  std::shared_ptr<fakes::FakeProvider> provider;
  std::unique_ptr<net::HttpClient> client;
};

}  // namespace proxy_test
