#include "app/updater/loopback_servers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <mutex>

#include "app/updater/update_basics.hpp"
#include "app/updater/update_manifest.hpp"
#include "app/updater/updater_http.hpp"
#include "base/async.hpp"
#include "base/async_mutex.hpp"
#include "base/background.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"

namespace app::updater {
namespace loopback_servers_detail {

namespace asio = boost::asio;

constexpr base::Logger kLog{kUpdateLogTarget};

// The routes match by prefix and take every method: the updater's manifest request carries its
// query, and a HEAD of the package is answered with the head a GET would have.
constexpr const char* kAnyMethod = "*";
constexpr const char* kManifestTargets = "/latest.json*";
constexpr const char* kPackageTargets = "/artifact*";
constexpr const char* kEveryTarget = "*";

net::HttpResponse not_found() { return net::HttpResponse::text(404, "not found", "text/plain"); }

// The check proxy's own 404 names no content type.
net::HttpResponse proxy_not_found() {
  net::HttpResponse response = net::HttpResponse::empty(404);
  response.body = "not found";
  return response;
}

asio::awaitable<net::HttpResponse> answer_now(net::HttpResponse response) { co_return response; }

net::HttpServerOptions loopback_options() {
  net::HttpServerOptions options;
  options.idle_timeout = kLoopbackHeadLimit;
  return options;
}

base::Result<LoopbackServer> bind_and_serve(asio::any_io_executor executor, net::Router router) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto server = net::HttpServer::bind(executor, {"127.0.0.1", 0, false}, router, loopback_options());
    if (!server) continue;
    const std::uint16_t port = (*server)->address().port;
    base::spawn_detached(executor, "loopback server", [server = *server]() -> asio::awaitable<void> {
      if (auto served = co_await server->serve(); !served)
        kLog.warn("loopback server ended: " + served.error().message);
    });
    return LoopbackServer(std::move(*server), port);
  }
  return base::fail(kLoopbackBindFailedText);
}

asio::awaitable<net::HttpResponse> forward(std::shared_ptr<base::AsyncMutex> one_at_a_time,
                                           std::string origin, net::HttpRequest request) {
  auto held = co_await one_at_a_time->lock();
  net::HttpClient client(co_await asio::this_coro::executor);
  net::HttpClientRequest upstream;
  upstream.url = origin + "/tilvaron-updates" + request.target;
  upstream.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kUpstreamTimeout);
  // A manifest over the limit is refused here, before it reaches the updater's reader.
  auto response = co_await fetch_manifest(client, std::move(upstream));
  // Every answer of the proxy is declared JSON, a failure's text included.
  if (!response) co_return net::HttpResponse::json(502, "upstream error: " + response.error().message);
  if (response->status == 204) co_return net::HttpResponse::empty(204);
  co_return net::HttpResponse::json(response->status, std::move(response->body));
}

// The package server's manifest, set once right after binding.
struct ManifestSlot {
  std::mutex text_lock;  // guards text
  std::string text;
};

asio::awaitable<net::HttpResponse> serve_manifest(std::shared_ptr<base::AsyncMutex> one_at_a_time,
                                                  std::shared_ptr<ManifestSlot> manifest) {
  auto held = co_await one_at_a_time->lock();
  std::string text;
  {
    std::lock_guard lock(manifest->text_lock);
    text = manifest->text;
  }
  co_return net::HttpResponse::json(200, std::move(text));
}

std::optional<std::string> read_package(const std::filesystem::path& path, std::string& error) {
  auto read = base::read_stored_file(path, kUpdateFileLimit);
  if (!read) {
    error = std::move(read.error().message);
    return std::nullopt;
  }
  if (!*read) {
    error = base::os_error_text(ENOENT);
    return std::nullopt;
  }
  return std::move(**read);
}

asio::awaitable<base::Result<std::string>> read_on_pool(asio::any_io_executor blocking,
                                                        std::filesystem::path package) {
  return base::run_blocking(blocking, [package]() -> base::Result<std::string> {
    std::string error;
    auto bytes = read_package(package, error);
    if (!bytes) return base::fail(error);
    return std::move(*bytes);
  });
}

asio::awaitable<net::HttpResponse> serve_package(std::shared_ptr<base::AsyncMutex> one_at_a_time,
                                                 asio::any_io_executor blocking,
                                                 std::filesystem::path package) {
  auto held = co_await one_at_a_time->lock();
  auto read = co_await read_on_pool(blocking, package);
  if (!read) {
    kLog.warn(std::string(kPackageServerFailureText) + read.error().message);
    co_return net::HttpResponse::text(500, read.error().message, "text/plain");
  }
  co_return net::HttpResponse::text(200, std::move(*read), "application/octet-stream");
}

}  // namespace loopback_servers_detail

namespace lsd = loopback_servers_detail;

LoopbackServer::LoopbackServer(std::shared_ptr<net::HttpServer> server, std::uint16_t port)
    : server_(std::move(server)), port_(port) {}

LoopbackServer& LoopbackServer::operator=(LoopbackServer&& other) noexcept {
  if (this != &other) {
    stop();
    server_ = std::move(other.server_);
    port_ = other.port_;
  }
  return *this;
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  if (server_) server_->stop();
  server_.reset();
}

base::Result<LoopbackServer> start_check_proxy(boost::asio::any_io_executor executor, std::string origin) {
  auto one_at_a_time = std::make_shared<base::AsyncMutex>();
  net::Router router;
  router.add(lsd::kAnyMethod, lsd::kManifestTargets, [one_at_a_time, origin](net::HttpRequest request) {
    return lsd::forward(one_at_a_time, origin, std::move(request));
  });
  router.add(lsd::kAnyMethod, lsd::kEveryTarget,
             [](net::HttpRequest) { return lsd::answer_now(lsd::proxy_not_found()); });
  return lsd::bind_and_serve(std::move(executor), std::move(router));
}

base::Result<LoopbackServer> start_package_server(
    boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
    std::filesystem::path package, std::function<std::string(std::uint16_t port)> manifest_for_port) {
  auto one_at_a_time = std::make_shared<base::AsyncMutex>();
  auto manifest = std::make_shared<lsd::ManifestSlot>();
  net::Router router;
  router.add(lsd::kAnyMethod, lsd::kManifestTargets, [one_at_a_time, manifest](net::HttpRequest) {
    return lsd::serve_manifest(one_at_a_time, manifest);
  });
  router.add(lsd::kAnyMethod, lsd::kPackageTargets, [one_at_a_time, blocking, package](net::HttpRequest) {
    return lsd::serve_package(one_at_a_time, blocking, package);
  });
  router.add(lsd::kAnyMethod, lsd::kEveryTarget,
             [](net::HttpRequest) { return lsd::answer_now(lsd::not_found()); });
  auto server = lsd::bind_and_serve(std::move(executor), std::move(router));
  if (server) {
    std::lock_guard lock(manifest->text_lock);
    manifest->text = manifest_for_port(server->port());
  }
  return server;
}

}  // namespace app::updater
