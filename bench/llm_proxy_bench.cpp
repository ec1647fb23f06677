// What a local model proxy adds to a mesh call. One run, 1 KiB request bodies and 1 KiB answers,
// with 1 and with 32 clients sending one request after another:
//   chat server  POST to the fake OpenAI-compatible server (the HTTP path alone)
//   mesh call    rpc_model_infer to the fake provider through the fake home node
//   proxy        POST through a local proxy, which makes that same mesh call
// Requests per second and p50/p99 latency for each (the best of three alternating rounds); then the proxy's
// cost beyond the mesh call: the difference of the p50s, and of the time each request takes (1 / requests
// per second), with the ratios proxy / mesh call. The application's side shares one runtime thread, except
// for the proxy's HTTP server, which runs on a thread of its own as in the application. The HTTP clients are
// programs of their own: they run on a runtime of their own here, so that their cost is not counted as the
// proxy's (LLM_PROXY_BENCH_SHARED_CLIENTS=1 puts them on the application's thread too). The node and the
// provider share the application's thread. Rounds alternate between the three, and each keeps its best round,
// so that a burst of load on the machine weighs on none alone. Goal: at 32 clients, a request through the
// proxy takes at most 1.2 times a mesh call.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

namespace llm_proxy_bench_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kRequestsPerClient1 = 400;
constexpr double kGoalAt32 = 1.2;
const bool kSharedClients = std::getenv("LLM_PROXY_BENCH_SHARED_CLIENTS") != nullptr;
constexpr int kRequestsTotal32 = 3200;
constexpr int kRounds = 3;

crypto::Ed25519KeyPair key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(n);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

// A chat request of about 1 KiB.
std::string request_body() {
  std::string text(1024 - 60, 'x');
  return R"({"model":"m","messages":[{"role":"user","content":")" + text + R"("}]})";
}

using bench_load::Figures;
using bench_load::keep_best;

// One request; true on success.
using Request = std::function<asio::awaitable<bool>()>;

asio::awaitable<void> client_loop(Request request, int count, std::vector<double>* latencies) {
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

  Rig() {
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
    provider = co_await fakes::FakeProvider::start(node->address(), key(8));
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
    {
      auto proxies = co_await state.proxies->lock();
      for (auto& [k, entry] : *proxies) entry.server->stop();
      proxies->clear();
    }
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

  // `outside`: the clients are HTTP clients, run where the HTTP clients run.
  Figures measure(const Request& request, int clients, bool outside) {
    asio::io_context& where = outside && !kSharedClients ? client_io : io;
    const int per_client = clients == 1 ? kRequestsPerClient1 : kRequestsTotal32 / clients;
    // A warm-up round opens the connections.
    std::vector<double> warm_up;
    asio::co_spawn(where, client_loop(request, 20, &warm_up), asio::use_future).get();
    std::vector<std::vector<double>> latencies(clients);
    const auto start = Clock::now();
    std::vector<std::future<void>> done;
    for (int c = 0; c < clients; ++c) {
      latencies[c].reserve(per_client);
      done.push_back(
          asio::co_spawn(where, client_loop(request, per_client, &latencies[c]), asio::use_future));
    }
    for (auto& d : done) d.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return bench_load::figures_of(latencies, seconds);
  }
};

void print(const char* name, int clients, const Figures& f) {
  std::printf("%-12s %3d client(s) %10.0f req/s   p50 %8.1f us   p99 %8.1f us\n", name, clients, f.per_second,
              f.p50_us, f.p99_us);
}

}  // namespace llm_proxy_bench_detail

int main() {
  namespace d = llm_proxy_bench_detail;
  d::Rig rig;
  for (int clients : {1, 32}) {
    d::Figures chat, mesh, proxy;
    for (int round = 0; round < d::kRounds; ++round) {
      d::keep_best(chat, rig.measure(rig.post(rig.chat->base_url() + "/chat/completions"), clients, true));
      d::keep_best(mesh, rig.measure(rig.mesh_call(), clients, false));
      d::keep_best(proxy, rig.measure(rig.post(rig.proxy_base + "/v1/chat/completions"), clients, true));
    }
    d::print("chat server", clients, chat);
    d::print("mesh call", clients, mesh);
    d::print("proxy", clients, proxy);
    std::printf(
        "proxy beyond the mesh call: p50 %+.1f us (ratio %.2f), time per request %+.1f us (ratio %.2f)\n\n",
        proxy.p50_us - mesh.p50_us, proxy.p50_us / mesh.p50_us,
        1e6 / proxy.per_second - 1e6 / mesh.per_second, mesh.per_second / proxy.per_second);
    if (clients == 32) {
      const double ratio = mesh.per_second / proxy.per_second;
      std::printf(
          "proxy at 32 clients (HTTP clients %s): time per request %.2f of the mesh call's (goal <= %.1f: "
          "%s)\n\n",
          d::kSharedClients ? "on the application's thread" : "on their own thread", ratio, d::kGoalAt32,
          ratio <= d::kGoalAt32 ? "met" : "not met");
    }
  }
  return 0;
}
