// vx-llm-dovureza: serves one model on the mesh from its upstream OpenAI-compatible endpoint.
//   vx-llm-dovureza serve --config <gateway.toml>
// The upstream key comes from the variable the configuration's key_env names. A bad or missing
// configuration, seed or key ends the program at once with one line on standard error and exit
// code 2; SIGTERM (or SIGINT) says bye to the home node and ends it with 0.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "crypto/ed25519.hpp"
#include "gateway/gateway_config.hpp"
#include "gateway/gateway_infer.hpp"
#include "gateway/gateway_log.hpp"
#include "gateway/gateway_serve.hpp"

namespace gateway_main_detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

int refuse(std::string_view text) {
  std::fprintf(stderr, "vx-llm-dovureza: %.*s\n", static_cast<int>(text.size()), text.data());
  return gateway::kConfigExitCode;
}

asio::awaitable<void> serve_until_signal(gateway::Gateway& gateway, asio::signal_set& signals) {
  co_await (gateway.run() || signals.async_wait(asio::use_awaitable));
  gateway::log_line(base::LogLevel::Info, "stopping");
  co_await gateway.leave();
}

}  // namespace gateway_main_detail

int main(int argc, char** argv) {
  namespace d = gateway_main_detail;
  namespace asio = boost::asio;
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 4 || std::string_view(argv[1]) != "serve" || std::string_view(argv[2]) != "--config")
    return d::refuse("usage: vx-llm-dovureza serve --config <gateway.toml>");
  auto config = gateway::load_gateway_config(argv[3]);
  if (!config) return d::refuse(config.error().message);
  auto seed = gateway::load_gateway_seed(config->seed_file);
  // The seed lives on in this process alone: the file that handed it over goes at once.
  std::error_code removed;
  std::filesystem::remove(config->seed_file, removed);
  if (!seed) return d::refuse(seed.error().message);
  auto key = gateway::load_upstream_key(config->backend.key_env);
  if (!key) return d::refuse(key.error().message);

  base::Runtime runtime;
  // Before anything is served, so that an early SIGTERM still ends the program in order.
  asio::signal_set signals(runtime.executor(), SIGTERM, SIGINT);
  auto service =
      std::make_shared<gateway::InferService>(runtime.executor(), std::move(*config), std::move(*key));
  service->self = crypto::Ed25519KeyPair::from_seed(seed->view()).public_key();
  gateway::Gateway served(service, std::move(*seed));
  asio::co_spawn(runtime.executor(), d::serve_until_signal(served, signals), asio::use_future).get();
  runtime.stop();
  runtime.join();
  return 0;
}
