/*
 * Serves index texts, redirects and failures over plain HTTP on loopback, chosen by exact request
 * path. start() binds the server, routes GET and POST to answer() and spawns the serving coroutine
 * on the caller's executor. The setters and answer() share one State under its mutex, so a test
 * can change what a path serves between requests. The route handlers own State through a
 * shared_ptr rather than pointing at the FakeMarketSource.
 */
#include "fakes/fake_market_source.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <mutex>
#include <stdexcept>

#include "net/http_server.hpp"

namespace fakes {

namespace asio = boost::asio;

struct FakeMarketSource::State {
  mutable std::mutex state_lock;  // guards the maps
  std::map<std::string, std::string> indexes;
  std::map<std::string, std::string> redirects;
  std::map<std::string, std::pair<unsigned, std::string>> failures;
  std::map<std::string, std::size_t> requests;
};

namespace fake_market_source_detail {

asio::awaitable<net::HttpResponse> answer(std::shared_ptr<FakeMarketSource::State> state,
                                          net::HttpRequest request) {
  // Held until co_return, which is sound only because this body never awaits; a co_await added
  // here would suspend with the mutex locked.
  std::lock_guard lock(state->state_lock);
  // Counted before an answer is chosen, so failures, refused POSTs and 404s count too.
  ++state->requests[request.path];
  if (auto it = state->failures.find(request.path); it != state->failures.end()) {
    if (it->second.first != FakeMarketSource::kCutAnswer)
      co_return net::HttpResponse::text(it->second.first, it->second.second);
    // The head and the text, then the connection closes before the body's end.
    auto response = net::HttpResponse::json(200, "");
    auto sent = std::make_shared<bool>(false);
    // The first call yields the text and the second throws instead of returning nullopt, so the
    // body never gets a normal end. The flag is behind a shared_ptr so that copies of this
    // callable agree on it.
    response.pieces = [sent, text = it->second.second]() -> asio::awaitable<std::optional<std::string>> {
      if (*sent) throw std::runtime_error("the answer is cut here");
      *sent = true;
      co_return text;
    };
    co_return response;
  }
  // Only a failing path takes a POST; elsewhere the method is refused as a source's would be.
  if (request.method == "POST") co_return net::HttpResponse::empty(405);
  if (auto it = state->indexes.find(request.path); it != state->indexes.end()) {
    co_return net::HttpResponse::json(200, it->second);
  }
  if (auto it = state->redirects.find(request.path); it != state->redirects.end()) {
    auto response = net::HttpResponse::empty(302);
    response.headers.set("Location", it->second);
    co_return response;
  }
  co_return net::HttpResponse::empty(404);
}

// Owns a reference to the server for as long as the serving coroutine lives.
asio::awaitable<void> serve(std::shared_ptr<net::HttpServer> server) { (void)co_await server->serve(); }

}  // namespace fake_market_source_detail

asio::awaitable<std::shared_ptr<FakeMarketSource>> FakeMarketSource::start() {
  namespace d = fake_market_source_detail;
  auto executor = co_await asio::this_coro::executor;
  auto out = std::make_shared<FakeMarketSource>();
  out->state_ = std::make_shared<State>();
  auto state = out->state_;
  net::Router router;
  router.add("GET", "/*", [state](net::HttpRequest request) { return d::answer(state, std::move(request)); });
  router.add("POST", "/*",
             [state](net::HttpRequest request) { return d::answer(state, std::move(request)); });
  // Port 0 asks for a free port; url() reads the real one from the bound server.
  auto server = net::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(router));
  if (!server) throw std::runtime_error("fake market source: " + server.error().message);
  out->server_ = std::move(*server);
  asio::co_spawn(executor, d::serve(out->server_), asio::detached);
  co_return out;
}

// Does not call stop(), and the detached coroutine holds its own reference to the server, so call
// stop() first when serving has to end.
FakeMarketSource::~FakeMarketSource() = default;

std::string FakeMarketSource::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(server_->address().port) + std::string(path);
}

// Erasing the redirect keeps a path in at most one of the two maps; answer() looks at indexes
// first. A failure filed for the path is not lifted and still wins.
void FakeMarketSource::set_index(const std::string& path, std::string text) {
  std::lock_guard lock(state_->state_lock);
  state_->redirects.erase(path);
  state_->indexes[path] = std::move(text);
}

void FakeMarketSource::set_failure(const std::string& path, unsigned status, std::string text) {
  std::lock_guard lock(state_->state_lock);
  state_->failures[path] = {status, std::move(text)};
}

void FakeMarketSource::set_redirect(const std::string& path, std::string location) {
  std::lock_guard lock(state_->state_lock);
  state_->indexes.erase(path);
  state_->redirects[path] = std::move(location);
}

// Looks up with find, so asking about a path that was never requested gives 0 and adds no entry.
std::size_t FakeMarketSource::request_count(const std::string& path) const {
  std::lock_guard lock(state_->state_lock);
  auto it = state_->requests.find(path);
  return it == state_->requests.end() ? 0 : it->second;
}

void FakeMarketSource::stop() {
  if (server_) server_->stop();
}

}  // namespace fakes
