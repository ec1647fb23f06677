// The in-process rig of the model proxy benchmarks: the fake home node, the fake provider, the fake
// chat server, a mesh client on one runtime thread as the application has it, and a local model proxy
// started through the application's own command body; the HTTP clients run on a runtime of their own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/llm/proxy_commands.hpp"
#include "app/llm/proxy_server.hpp"
#include "app/state/app_state.hpp"
#include "base/encoding.hpp"
#include "crypto/secret_key.hpp"
#include "fakes/fake_chat_server.hpp"
#include "fakes/fake_home_node.hpp"
#include "fakes/fake_provider.hpp"
#include "load_figures.hpp"
#include "mesh_client/mesh_connect.hpp"
#include "mesh_client/model_infer.hpp"
#include "net/http_client.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/endpoint_bind.hpp"

namespace llm_proxy_rig {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const bool kSharedClients = std::getenv("LLM_PROXY_BENCH_SHARED_CLIENTS") != nullptr;

inline crypto::Ed25519KeyPair key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(n);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

// A chat request of about 1 KiB.
inline std::string request_body() {
  std::string text(1024 - 60, 'x');
  return R"({"model":"m","messages":[{"role":"user","content":")" + text + R"("}]})";
}

// One request; true on success.
using Request = std::function<asio::awaitable<bool>()>;

inline asio::awaitable<void> client_loop(Request request, int count, std::vector<double>* latencies) {
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!co_await request()) throw std::runtime_error("a request failed");
    latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

struct Rig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;  // one runtime thread, as the application has
  // Where the HTTP clients run.
  asio::io_context client_io;
  asio::executor_work_guard<asio::io_context::executor_type> client_work = asio::make_work_guard(client_io);
  std::thread client_thread;
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::shared_ptr<fakes::FakeProvider> provider;
  std::shared_ptr<fakes::FakeChatServer> chat;
  std::optional<p2p::Endpoint> endpoint;
  std::shared_ptr<mesh_client::MeshClient> client;
  app::state::AppState state;
  std::unique_ptr<net::HttpClient> http;
  std::string proxy_base;

  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
  }

  // How the application's connection and the provider's renew themselves (never with 0 streams).
  mesh_client::RenewOptions renew;

  explicit Rig(mesh_client::RenewOptions renew_options = {}) : renew(renew_options) {
    thread = std::thread([this] { io.run(); });
    client_thread = std::thread([this] { client_io.run(); });
    run(start());
  }

  ~Rig() {
    asio::co_spawn(client_io, drop_http(), asio::use_future).get();
    client_work.reset();
    client_thread.join();
    run(finish());
    work.reset();
    io.stop();
    thread.join();
  }

  asio::awaitable<void> drop_http() {
    http.reset();
    co_return;
  }

  asio::awaitable<void> start() {
    node = co_await fakes::FakeHomeNode::start(key(1));
    node->keep_received(false);  // a list of every call made would grow through the whole run
    provider = co_await fakes::FakeProvider::start(node->address(), key(8), renew);
    provider->keep_calls(false);
    provider->script(fakes::ProviderScript::answer(fakes::chat_completion_json(std::string(900, 'a'))));
    chat = co_await fakes::FakeChatServer::start();
    chat->script({std::string(900, 'a')});
    std::vector<std::string> alpns(1, std::string(p2p::kMeshAlpn));
    p2p::EndpointConfig config{key(2), alpns, p2p::mesh_transport_settings(), {}};
    auto bound = co_await p2p::Endpoint::bind(std::move(config));
    if (!bound) throw std::runtime_error(bound.error().message);
    endpoint.emplace(std::move(*bound));
    const mesh_client::ReaderOptions options;
    auto connected = co_await mesh_client::mesh_connect(*endpoint, node->address(), options);
    if (!connected) throw std::runtime_error("connect failed");
    client = std::make_shared<mesh_client::MeshClient>(std::move(*connected));
    // As the application's connection does (the fake node takes a plain connection as it is).
    mesh_client::Renewal renewal;
    renewal.dial = [again = *endpoint, id = node->node_id()] {
      return mesh_client::dial_node_again(again, id);
    };
    mesh_client::enable_renewal(*client, std::move(renewal), renew);
    // The application state as a connected, unlocked application has it.
    state.vault_key.store(crypto::SecretKey::random());
    {
      auto slot = co_await state.connection->connection.lock();
      *slot = app::connection::LiveConnection{*endpoint, client, client->self_id, 1};
    }
    auto executor = co_await asio::this_coro::executor;
    const app::llm::ProxyEnv env{
        state, [] { return base::Result<std::filesystem::path>(std::filesystem::temp_directory_path()); },
        nullptr, executor};
    app::llm::ProxyStartArgs args;
    args.provider_id = base::hex_encode(provider->id());
    args.listen = "127.0.0.1:0";
    auto status = co_await app::llm::start_model_proxy(env, std::move(args));
    if (!status) throw std::runtime_error(status.error().message);
    proxy_base = "http://" + status->listen;
    http = std::make_unique<net::HttpClient>(kSharedClients ? executor : client_io.get_executor());
  }

  asio::awaitable<void> finish() {
    // As the application ends: every proxy stopped, and its connections drained.
    co_await app::llm::stop_all_proxies(state);
    chat->stop();
    co_await provider->stop();
    co_await endpoint->close();
    co_await node->stop();
  }

  Request post(std::string url) {
    return [this, url]() -> asio::awaitable<bool> {
      net::HttpClientRequest request;
      request.method = "POST";
      request.url = url;
      request.body = request_body();
      request.headers.add("Authorization", "Bearer kz-dummy-entry");
      request.headers.add("Content-Type", "application/json");
      request.timeout = std::chrono::seconds(30);
      auto response = co_await http->send(std::move(request));
      co_return response && response->status == 200;
    };
  }

  Request mesh_call() {
    return [this]() -> asio::awaitable<bool> {
      const std::string body = request_body();
      auto answer = co_await mesh_client::rpc_model_infer(*client, provider->id(),
                                                          base::Bytes(body.begin(), body.end()), std::nullopt,
                                                          std::chrono::seconds(30));
      co_return answer && answer->ok();
    };
  }
};

}  // namespace llm_proxy_rig
