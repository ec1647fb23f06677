/*
 * Serves a small set of portal endpoints on loopback and lets a test steer and inspect them. Each
 * route hands its request to handle(), which records it, wakes the waiting tests and asks
 * respond() for the answer; a request that gets none is parked on a timer and asked again later.
 * The public methods change or read the shared State under its lock. Route handlers own State
 * jointly with the server object, so a parked request can finish after that object is gone.
 */
#include "fakes/fake_portal_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"

namespace fakes {

namespace asio = boost::asio;

struct FakePortalServer::State {
  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  mutable std::mutex lock;  // guards everything below
  std::string prefix;
  std::string base;
  std::map<std::string, Account> accounts;
  bool register_open = true;
  struct Canned {
    unsigned status = 200;
    std::string body;
    std::string content_type;
    std::string location;
  };
  // Answers queue up per path, first in, first out. A used-up queue stays in the map, so finding
  // the path does not mean an answer is waiting.
  std::map<std::string, std::deque<Canned>> canned;
  std::set<std::string> denied_kinds;
  bool down = false;
  bool stalled = false;
  // One timer for each parked decision; cancelling it lets the decision go on.
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  std::vector<Request> requests;
  // One timer for each wait_requests() round that had counted too few requests.
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

namespace fake_portal_detail {

using State = FakePortalServer::State;

// An unreadable body becomes null, from which text_member() reads every member as an empty string,
// so malformed requests need no branch of their own.
nlohmann::ordered_json read_body(const std::string& body) {
  auto value = base::parse_json_text(body, base::decode_json_value);
  return value ? std::move(*value) : nlohmann::ordered_json();
}

std::string text_member(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

net::HttpResponse envelope(const nlohmann::ordered_json& data) {
  nlohmann::ordered_json body{{"code", 0}, {"msg", "ok"}, {"data", data}};
  return net::HttpResponse::json(200, body.dump());
}

// Tokens follow from the name alone ("ann" gets "tok-ann"), so no session table is needed: the
// bearer check rebuilds the same text.
net::HttpResponse tokens_for(const std::string& username) {
  return envelope({{"access_token", "tok-" + username},
                   {"refresh_token", "ref-" + username},
                   {"access_expires_at", 1700003600},
                   {"refresh_expires_at", 1702592000},
                   {"must_change_password", false}});
}

// A failed log-in still has HTTP status 200; only the code in the body tells it from a success.
net::HttpResponse bad_credentials() {
  return net::HttpResponse::json(200, R"({"code":40101,"msg":"用户名或密码错误"})");
}

// Answers one request under the state's lock; none when a decision must be held first.
std::optional<net::HttpResponse> respond(State& s, const std::string& path, const net::HttpRequest& request) {
  // Canned answers come before all other rules, so one queued for the decide path is sent even
  // while the server is down or stalled.
  if (auto it = s.canned.find(path); it != s.canned.end() && !it->second.empty()) {
    State::Canned canned = std::move(it->second.front());
    it->second.pop_front();
    net::HttpResponse response;
    response.status = canned.status;
    response.body = std::move(canned.body);
    response.headers.set("Content-Type", canned.content_type);
    if (!canned.location.empty()) response.headers.set("Location", canned.location);
    return response;
  }
  const auto body = read_body(request.body);
  if (path == "/api/auth/login") {
    const auto it = s.accounts.find(text_member(body, "username"));
    if (it == s.accounts.end() || it->second.password != text_member(body, "password"))
      return bad_credentials();
    return tokens_for(it->first);
  }
  if (path == "/api/auth/register") {
    if (!s.register_open) return net::HttpResponse::json(403, R"({"code":403,"msg":"forbidden"})");
    const std::string name = text_member(body, "username");
    nlohmann::ordered_json record{{"user_id", "u-" + name}, {"username", name}, {"roles", {"member"}}};
    // Registering a name that exists replaces that account's password and record.
    s.accounts[name] = FakePortalServer::Account{name, text_member(body, "password"), record.dump()};
    return tokens_for(name);
  }
  if (path == "/api/auth/me" || path == "/api/auth/change-password") {
    const std::string bearer(request.headers.find("authorization").value_or(""));
    for (const auto& [name, account] : s.accounts) {
      if (bearer != "Bearer tok-" + name) continue;
      // A known token is all this asks for; the stored password stays as it was.
      if (path == "/api/auth/change-password") return envelope(nullptr);
      return envelope(read_body(account.record));
    }
    return net::HttpResponse::json(401, R"({"code":401,"msg":"未登录"})");
  }
  // The decide endpoint.
  if (s.down) return net::HttpResponse::json(503, R"({"code":503,"msg":"unavailable"})");
  // Being down is tested first, so with both flags set the answer is 503 at once and nothing is
  // parked.
  if (s.stalled) return std::nullopt;
  // A body without a readable kind counts as the kind "", which is allowed unless "" itself was
  // denied.
  const std::string kind =
      body.is_object() && body.contains("resource") ? text_member(body["resource"], "kind") : "";
  const char* effect = s.denied_kinds.contains(kind) ? "deny" : "allow";
  return net::HttpResponse::json(200, nlohmann::ordered_json{{"effect", effect}}.dump());
}

asio::awaitable<net::HttpResponse> handle(std::shared_ptr<State> state, std::string path,
                                          net::HttpRequest request) {
  std::shared_ptr<asio::steady_timer> hold;
  {
    // This scope ends before the co_await. Were the lock kept while parked, release() and the
    // other requests could not get in.
    std::lock_guard held(state->lock);
    // Recording comes before answering, so a test can wait for a decision to arrive while it is
    // still parked.
    state->requests.push_back(FakePortalServer::Request{request.method, path, request.headers, request.body});
    for (auto& waiter : state->waiters) waiter->cancel();
    state->waiters.clear();
    if (auto answer = respond(*state, path, request)) co_return std::move(*answer);
    // Ends by itself after kStallLimit, or earlier when release() cancels it; as_tuple turns the
    // cancellation into a value, so both ways go on below.
    hold = std::make_shared<asio::steady_timer>(state->executor, FakePortalServer::kStallLimit);
    state->held.push_back(hold);
  }
  (void)co_await hold->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard held(state->lock);
  // Cleared first, or respond() would give no answer again. The first decision to wake therefore
  // ends the stall for later requests too; a test that wants another must call set_stalled(true)
  // again.
  state->stalled = false;
  // The rules are read anew: a kind denied while the request was parked is answered with "deny".
  auto answer = respond(*state, path, request);
  co_return answer ? std::move(*answer) : net::HttpResponse::json(503, "{}");
}

// Takes the server by shared_ptr so that it lives as long as its own serving loop.
asio::awaitable<void> serve(std::shared_ptr<net::HttpServer> server) { (void)co_await server->serve(); }

}  // namespace fake_portal_detail

FakePortalServer::FakePortalServer(asio::any_io_executor executor, std::string prefix)
    : state_(std::make_shared<State>(executor)) {
  namespace d = fake_portal_detail;
  state_->prefix = prefix;
  net::Router router;
  auto state = state_;
  for (const char* path :
       {"/api/auth/login", "/api/auth/register", "/api/auth/change-password", "/api/dataauth/v1/decide"}) {
    // The handler gets the path without the prefix, so canned answers and recorded requests use
    // the same keys whatever the prefix is.
    router.add("POST", prefix + path, [state, path = std::string(path)](net::HttpRequest request) {
      return d::handle(state, path, std::move(request));
    });
  }
  router.add("GET", prefix + "/api/auth/me", [state](net::HttpRequest request) {
    return d::handle(state, "/api/auth/me", std::move(request));
  });
  net::HttpServerOptions options;
  options.body_limit = std::size_t{1} << 20;
  // Port 0 lets the system pick a free port, so the base URL can only be put together after the
  // bind.
  auto server = net::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(router), options);
  if (!server) throw std::runtime_error("fake portal server: " + server.error().message);
  server_ = std::move(*server);
  state_->base = "http://" + server_->address().text() + prefix;
  asio::co_spawn(executor, d::serve(server_), asio::detached);
}

FakePortalServer::~FakePortalServer() {
  // release() only posts the cancellations; the parked handlers wake later on the executor and
  // work on the State they share.
  release();
  server_->abort();
}

std::string FakePortalServer::base_url() const { return state_->base; }

void FakePortalServer::add_account(Account account) {
  std::lock_guard held(state_->lock);
  const std::string name = account.username;
  state_->accounts[name] = std::move(account);
}

void FakePortalServer::set_register_open(bool open) {
  std::lock_guard held(state_->lock);
  state_->register_open = open;
}

void FakePortalServer::answer_next(const std::string& path, unsigned status, std::string body,
                                   std::string content_type) {
  std::lock_guard held(state_->lock);
  state_->canned[path].push_back(State::Canned{status, std::move(body), std::move(content_type), ""});
}

void FakePortalServer::redirect_next(const std::string& path, unsigned status, std::string location) {
  std::lock_guard held(state_->lock);
  state_->canned[path].push_back(State::Canned{status, "", "application/json", std::move(location)});
}

void FakePortalServer::deny_kind(const std::string& kind) {
  std::lock_guard held(state_->lock);
  state_->denied_kinds.insert(kind);
}

void FakePortalServer::allow_kind(const std::string& kind) {
  std::lock_guard held(state_->lock);
  state_->denied_kinds.erase(kind);
}

void FakePortalServer::set_down(bool down) {
  std::lock_guard held(state_->lock);
  state_->down = down;
}

// Turning the stall off affects new requests only; those already parked wait for release() or
// their time limit.
void FakePortalServer::set_stalled(bool stalled) {
  std::lock_guard held(state_->lock);
  state_->stalled = stalled;
}

void FakePortalServer::release() {
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  {
    std::lock_guard hold(state_->lock);
    // Taking the list out under the lock empties it, so a second release() does not touch the same
    // timers. A timer that has already run out may be among them, and cancelling it does nothing.
    held.swap(state_->held);
  }
  // Timers are touched on the executor that owns them.
  for (auto& timer : held) asio::post(state_->executor, [timer] { timer->cancel(); });
}

std::vector<FakePortalServer::Request> FakePortalServer::requests() const {
  std::lock_guard held(state_->lock);
  return state_->requests;
}

std::vector<FakePortalServer::Request> FakePortalServer::requests_to(const std::string& path) const {
  std::lock_guard held(state_->lock);
  std::vector<Request> out;
  for (const auto& request : state_->requests)
    if (request.path == path) out.push_back(request);
  return out;
}

asio::awaitable<void> FakePortalServer::wait_requests(std::string path, std::size_t count) {
  // Counts every request to the path since the server started, not since this call, and counts
  // again after each wake-up because the new request may have been for another path.
  for (;;) {
    // Never runs out by itself; only handle() ends the wait, by cancelling it. Each round needs a
    // new timer, since handle() empties the list.
    auto timer =
        std::make_shared<asio::steady_timer>(state_->executor, asio::steady_timer::time_point::max());
    {
      std::lock_guard held(state_->lock);
      std::size_t seen = 0;
      for (const auto& request : state_->requests) seen += request.path == path ? 1 : 0;
      if (seen >= count) co_return;
      // Queued under the same lock as the count, so a request recorded after the count finds this
      // timer in the list.
      state_->waiters.push_back(timer);
    }
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace fakes
