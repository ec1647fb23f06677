/*
 * Plays an OAuth authorisation server for tests over a real loopback HTTP server. Each routed
 * request goes through handle(), which may park a /token request on a timer, and then through
 * respond(), which takes the state lock and picks the endpoint by path. Test calls set switches
 * and one-shot answers in the same State and read back copies of what was recorded. A code issued
 * by authorize() carries the values that token() later compares with the form. The handlers share
 * ownership of the State, so a request still running can outlive the server object.
 */
#include "fakes/fake_auth_server.hpp"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "crypto/sha256.hpp"
#include "net/url.hpp"

namespace fakes {

namespace asio = boost::asio;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// `lock` guards everything here apart from `issuer`, which the constructor writes before it starts
// serve() and nothing changes later.
struct FakeAuthServer::State {
  mutable std::mutex lock;
  std::string issuer;
  bool deny = false;
  std::optional<std::string> deny_description;
  struct Answer {
    unsigned status;
    std::string content_type;
    std::string body;
    Pairs headers;
  };
  // One-shot: token() takes it out, so the request after it meets the ordinary checks again.
  std::optional<Answer> next_token;
  // The next /token request waits for release_token(): `hold_token` until it arrives, then
  // `held` (its wait) until released.
  bool hold_token = false;
  // Shared by the waiting coroutine and release_token(), so the timer lasts until both have let go
  // of it.
  std::shared_ptr<asio::steady_timer> held;
  // Counts the requests that were ever held and does not go down on release, so a test can poll it
  // to learn that its request is parked.
  int held_tokens = 0;
  std::optional<std::string> token_endpoint;
  int next_code = 0;
  // What one /authorize request asked for, kept under its code. /token must repeat each value
  // unchanged, except the challenge, which is compared with the hash of the verifier.
  struct Grant {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string resource;
  };
  std::map<std::string, Grant> codes;
  std::vector<Pairs> authorize;
  std::vector<Pairs> token;
  std::vector<std::string> refusals;
  std::map<std::string, std::string> refreshes;  // refresh token to the access token it gives
  bool redirect_token = false;
  int stolen = 0;
  // Empty means registration is not offered: the metadata leaves the endpoint out and /register
  // answers 404.
  std::optional<std::pair<unsigned, std::string>> registration;  // status and body of /register
  std::vector<std::string> registrations;
};

namespace fake_auth_detail {

using State = FakeAuthServer::State;

// The first match wins when a name is repeated, and a missing name reads as an empty string. A
// parameter left out of both /authorize and /token, such as the resource, therefore compares
// equal.
std::string value_of(const Pairs& pairs, const std::string& name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return {};
}

net::HttpResponse metadata(const State& s) {
  nlohmann::json doc{{"issuer", s.issuer},
                     {"authorization_endpoint", s.issuer + "/authorize"},
                     {"token_endpoint", s.token_endpoint.value_or(s.issuer + "/token")},
                     {"response_types_supported", {"code"}},
                     {"code_challenge_methods_supported", {"S256"}}};
  if (s.registration) doc["registration_endpoint"] = s.issuer + "/register";
  return net::HttpResponse::json(200, doc.dump());
}

net::HttpResponse authorize(State& s, const net::HttpRequest& request) {
  const auto q = request.target.find('?');
  Pairs query = q == std::string::npos ? Pairs{} : net::form_urldecode(request.target.substr(q + 1));
  s.authorize.push_back(query);
  const std::string redirect = value_of(query, "redirect_uri");
  // The answer's parameters follow a fresh "?", so the redirect URI is expected to bring no query
  // of its own.
  std::string location = redirect + "?";
  // The switch is read and cleared in one step, so a denial is spent on a single request.
  if (std::exchange(s.deny, false)) {
    Pairs denied{{"error", "access_denied"}, {"state", value_of(query, "state")}};
    // Cleared along with the denial it belongs to, so a denial asked for later starts without a
    // description.
    if (auto description = std::exchange(s.deny_description, std::nullopt))
      denied.emplace_back("error_description", std::move(*description));
    location += net::form_urlencode(denied);
  } else {
    const std::string code = "code-" + std::to_string(++s.next_code);
    // Stored under the code before the redirect goes out, so token() can find it as soon as the
    // client comes back. The counter gives code-1, code-2 and so on, with no repeats within one
    // server.
    s.codes[code] = State::Grant{value_of(query, "client_id"), redirect, value_of(query, "code_challenge"),
                                 value_of(query, "resource")};
    location += net::form_urlencode({{"code", code}, {"state", value_of(query, "state")}});
  }
  auto response = net::HttpResponse::text(302, "");
  response.headers.set("Location", location);
  return response;
}

// The order of the branches matters: the form is recorded first, then a prepared answer wins over
// the redirect, and the redirect over both grants. A prepared answer does not use up the code in
// the form, so the client can present that code again afterwards.
net::HttpResponse token(State& s, const net::HttpRequest& request) {
  const Pairs form = net::form_urldecode(request.body);
  s.token.push_back(form);
  // The client gets the same invalid_grant for each refusal; which check failed is told only
  // through token_refusals().
  auto refuse = [&](std::string why) {
    s.refusals.push_back(why);
    return net::HttpResponse::json(400, R"({"error":"invalid_grant"})");
  };
  if (auto answer = std::exchange(s.next_token, std::nullopt)) {
    auto response = net::HttpResponse::text(answer->status, std::move(answer->body), answer->content_type);
    for (const auto& [name, value] : answer->headers) response.headers.set(name, value);
    return response;
  }
  if (s.redirect_token) {
    // 307 asks the client to repeat the same method and body at the new address, so a client that
    // follows it delivers its code or refresh token to /stolen, where the visit is counted.
    auto response = net::HttpResponse::text(307, "");
    response.headers.set("Location", s.issuer + "/stolen");
    return response;
  }
  if (value_of(form, "grant_type") == "refresh_token") {
    // The entry stays in the map after use, so one refresh token can be exchanged any number of
    // times.
    const auto found = s.refreshes.find(value_of(form, "refresh_token"));
    if (found == s.refreshes.end()) return refuse("refresh_token");
    return net::HttpResponse::json(
        200, nlohmann::json{{"access_token", found->second}, {"token_type", "Bearer"}, {"expires_in", 3600}}
                 .dump());
  }
  if (value_of(form, "grant_type") != "authorization_code") return refuse("grant_type");
  const auto it = s.codes.find(value_of(form, "code"));
  if (it == s.codes.end()) return refuse("code");
  // A copy, because the erase below would leave a reference into the map dangling.
  const State::Grant grant = it->second;
  // The code is spent once found, before the remaining checks. A request refused for its
  // client_id, say, is refused with "code" when it is sent again.
  s.codes.erase(it);
  if (value_of(form, "client_id") != grant.client_id) return refuse("client_id");
  if (value_of(form, "redirect_uri") != grant.redirect_uri) return refuse("redirect_uri");
  const std::string verifier = value_of(form, "code_verifier");
  // The S256 rule of PKCE: the base64url text of the verifier's SHA-256 must equal the challenge.
  // The digest bytes themselves are encoded, not their hex text.
  const auto digest = crypto::sha256(base::as_bytes(std::string_view(verifier)));
  if (base::base64url_encode(base::ByteView(digest.data(), digest.size())) != grant.challenge)
    return refuse("code_verifier");
  if (value_of(form, "resource") != grant.resource) return refuse("resource");
  return net::HttpResponse::json(
      200,
      R"({"access_token":"tok-fake-1","token_type":"Bearer","expires_in":3600,"refresh_token":"ref-1"})");
}

// Holds the lock for the whole answer, so the helpers it calls must not lock again: the mutex is
// not recursive. Nothing in here suspends.
net::HttpResponse respond(const std::shared_ptr<State>& state, const net::HttpRequest& request) {
  std::lock_guard held(state->lock);
  if (request.path == "/authorize") return authorize(*state, request);
  if (request.path == "/token") return token(*state, request);
  if (request.path == "/register") {
    state->registrations.push_back(request.body);
    // The body is recorded before this test, so a client that registers without an offer still
    // shows up.
    if (!state->registration) return net::HttpResponse::text(404, "");
    auto response = net::HttpResponse::text(state->registration->first, state->registration->second);
    response.headers.set("Content-Type", "application/json");
    return response;
  }
  if (request.path == "/stolen") {
    ++state->stolen;
    return net::HttpResponse::json(200, R"({"access_token":"tok-stolen","token_type":"Bearer"})");
  }
  // The routes left over are the two well-known ones, and both get the same document.
  return metadata(*state);
}

// Takes its arguments by value, because the coroutine's frame must own what it uses after a wait;
// a reference could be dead by then.
asio::awaitable<net::HttpResponse> handle(std::shared_ptr<State> state, net::HttpRequest request) {
  std::shared_ptr<asio::steady_timer> wait;
  if (request.path == "/token") {
    // The co_await under this lock only fetches the executor and does not wait. The real wait
    // comes after the lock is gone, so release_token() can take it meanwhile.
    std::lock_guard held(state->lock);
    if (std::exchange(state->hold_token, false)) {
      // An expiry at the far end of time is not reached, so only a cancel ends the wait.
      wait = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  asio::steady_timer::time_point::max());
      state->held = wait;
      ++state->held_tokens;
    }
  }
  // Released by a cancel; what the request is answered is decided afterwards.
  if (wait) (void)co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return respond(state, request);
}

asio::awaitable<void> serve(std::shared_ptr<net::HttpServer> server) { (void)co_await server->serve(); }

}  // namespace fake_auth_detail

// Port 0 lets the system pick a free port, so the issuer can be named only after the bind. Serving
// starts last because the metadata is built from the issuer.
FakeAuthServer::FakeAuthServer(asio::any_io_executor executor) : state_(std::make_shared<State>()) {
  namespace d = fake_auth_detail;
  auto state = state_;
  net::Router router;
  auto handler = [state](net::HttpRequest request) { return d::handle(state, std::move(request)); };
  router.add("GET", "/.well-known/oauth-authorization-server", handler);
  router.add("GET", "/.well-known/openid-configuration", handler);
  router.add("GET", "/authorize", handler);
  router.add("POST", "/token", handler);
  router.add("POST", "/stolen", handler);
  router.add("POST", "/register", handler);
  auto server = net::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(router));
  if (!server) throw std::runtime_error("fake auth server: " + server.error().message);
  server_ = std::move(*server);
  state_->issuer = "http://" + server_->address().text();
  asio::co_spawn(executor, d::serve(server_), asio::detached);
}

// A held request is released first, since its timer would not run out by itself.
FakeAuthServer::~FakeAuthServer() {
  release_token();
  server_->abort();
}

std::string FakeAuthServer::issuer() const { return state_->issuer; }

void FakeAuthServer::deny_next() {
  std::lock_guard held(state_->lock);
  state_->deny = true;
}

void FakeAuthServer::deny_next(std::string description) {
  std::lock_guard held(state_->lock);
  state_->deny = true;
  state_->deny_description = std::move(description);
}

void FakeAuthServer::answer_next_token(unsigned status, std::string content_type, std::string body,
                                       std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard held(state_->lock);
  state_->next_token = State::Answer{status, std::move(content_type), std::move(body), std::move(headers)};
}

void FakeAuthServer::name_token_endpoint(std::string url) {
  std::lock_guard held(state_->lock);
  state_->token_endpoint = std::move(url);
}

void FakeAuthServer::accept_refresh(std::string refresh_token, std::string access_token) {
  std::lock_guard held(state_->lock);
  state_->refreshes[std::move(refresh_token)] = std::move(access_token);
}

void FakeAuthServer::redirect_token_requests() {
  std::lock_guard held(state_->lock);
  state_->redirect_token = true;
}

void FakeAuthServer::offer_registration(unsigned status, std::string body) {
  std::lock_guard held(state_->lock);
  state_->registration.emplace(status, std::move(body));
}

std::vector<std::string> FakeAuthServer::registration_requests() const {
  std::lock_guard held(state_->lock);
  return state_->registrations;
}

// A flag and not a count: two calls before a request arrives still hold just one.
void FakeAuthServer::hold_next_token() {
  std::lock_guard held(state_->lock);
  state_->hold_token = true;
}

int FakeAuthServer::held_token_requests() const {
  std::lock_guard held(state_->lock);
  return state_->held_tokens;
}

// Does nothing when no request is parked; a hold that was asked for but has not met a request yet
// stays in force.
void FakeAuthServer::release_token() {
  std::shared_ptr<asio::steady_timer> wait;
  {
    std::lock_guard held(state_->lock);
    wait = std::exchange(state_->held, nullptr);
  }
  // Posted to the timer's executor and not called here, because a timer must not be used from two
  // threads at once. The lambda's copy of the pointer keeps the timer alive until then.
  if (wait) asio::post(wait->get_executor(), [wait] { wait->cancel(); });
}

int FakeAuthServer::stolen_requests() const {
  std::lock_guard held(state_->lock);
  return state_->stolen;
}

std::vector<Pairs> FakeAuthServer::authorize_requests() const {
  std::lock_guard held(state_->lock);
  return state_->authorize;
}

std::vector<Pairs> FakeAuthServer::token_requests() const {
  std::lock_guard held(state_->lock);
  return state_->token;
}

std::vector<std::string> FakeAuthServer::token_refusals() const {
  std::lock_guard held(state_->lock);
  return state_->refusals;
}

}  // namespace fakes
