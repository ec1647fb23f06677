/*
 * Signs a user in through the browser and turns the redirect into a stored token.
 * start_oauth_login records a pending entry, spawns complete_oauth_login and returns the URL to
 * open; that task accepts loopback connections until one carries its state, takes its entry out,
 * exchanges the code and hands the bound token to the host. The pending table is the state shared
 * between log-ins: a task learns that it was replaced or withdrawn by asking the table, not by
 * being cancelled. The entry has to be in the table before the task runs, or its first check would
 * end it.
 */
#include "agent/mcp/oauth_login.hpp"

#include <array>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "agent/mcp/oauth_helpers.hpp"
#include "base/async.hpp"
#include "base/background.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"
#include "crypto/random.hpp"
#include "net/url.hpp"

namespace agent::mcp {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Json;

namespace {

inline constexpr base::Logger kOAuthLog{"agent::mcp::oauth"};
// The outcome of a finished log-in (state refused, code exchange failed, logged in) is the
// connector hub's event: it is logged under the hub's module.
inline constexpr base::Logger kHubLog{"agent::app::mcp_hub"};

// 32 bytes from two fresh version-4 UUIDs.
base::Bytes uuid_seed() {
  // Each UUID without hyphens is 32 hexadecimal digits, thus 16 bytes. The 32 bytes of both encode
  // to 43 base64url characters, the shortest verifier PKCE allows.
  base::Bytes seed;
  for (int i = 0; i < 2; ++i) {
    std::string hex;
    for (const char c : crypto::random_uuid_v4())
      if (c != '-') hex.push_back(c);
    auto bytes = base::hex_decode(hex);
    if (bytes) seed.insert(seed.end(), bytes->begin(), bytes->end());
  }
  return seed;
}

// Overflow needs both operands to have the same sign, so the sign of b alone tells which end to
// clamp to. Without the clamp, a huge lifetime would wrap to a time long past.
std::int64_t add_seconds_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

PkcePair pkce_pair_new() {
  const base::Bytes seed = uuid_seed();
  PkcePair pair;
  pair.code_verifier = base::base64url_encode(base::ByteView(seed.data(), seed.size()));
  // Made from the encoded text, because that same text is later sent as code_verifier and hashed
  // by the server.
  pair.code_challenge = pkce_challenge(pair.code_verifier);
  return pair;
}

std::string oauth_authorize_url(const AuthServerMeta& meta, std::string_view client_id,
                                std::string_view redirect_uri, std::string_view state,
                                const std::vector<std::string>& scopes, std::string_view code_challenge) {
  auto url = net::parse_url(meta.authorization_endpoint);
  // There is no error return: an endpoint that does not parse gives an about:blank URL carrying
  // the parameters, and url can be dereferenced below either way.
  if (!url) url = net::parse_url("about:blank");
  std::vector<std::pair<std::string, std::string>> params{
      {"response_type", "code"},
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect_uri)},
      {"state", std::string(state)},
      {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},
  };
  // Scopes travel as one parameter separated by spaces, so "read" and "write" become "read write".
  // With no scopes the parameter is left out altogether instead of being sent empty.
  if (!scopes.empty()) {
    std::string joined;
    for (const auto& scope : scopes) {
      if (!joined.empty()) joined += ' ';
      joined += scope;
    }
    params.emplace_back("scope", std::move(joined));
  }
  if (meta.resource) params.emplace_back("resource", *meta.resource);
  const std::string encoded = net::form_urlencode(params);
  // A query already in the endpoint is kept in front: "a=1" becomes "a=1&response_type=code&...".
  // An empty query is replaced, so no stray "&" leads the text.
  url->query = url->query && !url->query->empty() ? *url->query + "&" + encoded : encoded;
  return url->href();
}

// ---------------------------------------------------------------------------------------------
// The pending log-ins.

std::optional<std::string> login_token_binding(const PendingOAuthLogin& login) {
  if (login.resource) return login.resource;
  if (login.server_url.empty()) return std::nullopt;
  return login.server_url;
}

// Client id and resource are overwritten in every case, the resource even with none, while an
// empty issuer or token endpoint leaves the token's own field as it was. parse_token_response does
// not fill in these fields, so this has to run before the token is stored.
void bind_login_token(StoredToken& token, const PendingOAuthLogin& login) {
  token.client_id = login.client_id;
  token.resource = login_token_binding(login);
  if (!login.issuer.empty()) token.issuer = login.issuer;
  if (!login.token_endpoint.empty()) token.token_endpoint = login.token_endpoint;
}

void PendingLoginTable::insert(const std::string& connector, PendingOAuthLogin login) {
  std::lock_guard held(auth_lock_);
  // Must come before the next statement, which moves the state away along with the log-in.
  latest_[connector] = login.state;
  logins_[connector] = std::move(login);
}

// Unlike is_current this still holds after take_if_state, which leaves latest_ alone. A task in
// its code exchange can thus tell whether a newer log-in has started.
bool PendingLoginTable::is_latest(const std::string& connector, std::string_view state) const {
  std::lock_guard held(auth_lock_);
  const auto it = latest_.find(connector);
  return it != latest_.end() && it->second == state;
}

std::optional<PendingOAuthLogin> PendingLoginTable::take_if_state(const std::string& connector,
                                                                  std::string_view state) {
  // The comparison and the removal happen under one lock, so of several callers with the same
  // state just one gets the entry. A wrong state leaves the entry in place for its owner.
  std::lock_guard held(auth_lock_);
  const auto it = logins_.find(connector);
  if (it == logins_.end() || it->second.state != state) return std::nullopt;
  PendingOAuthLogin login = std::move(it->second);
  logins_.erase(it);
  return login;
}

bool PendingLoginTable::is_current(const std::string& connector, std::string_view state) const {
  std::lock_guard held(auth_lock_);
  const auto it = logins_.find(connector);
  return it != logins_.end() && it->second.state == state;
}

void PendingLoginTable::withdraw(const std::string& connector) {
  std::lock_guard held(auth_lock_);
  logins_.erase(connector);
  latest_.erase(connector);
  // The count outlives the entries and is not reset here. It is what reaches a task that has
  // already taken its entry out, for which the erasures above change nothing it holds.
  ++withdrawals_[connector];
}

std::uint64_t PendingLoginTable::withdrawals(const std::string& connector) const {
  std::lock_guard held(auth_lock_);
  const auto it = withdrawals_.find(connector);
  return it == withdrawals_.end() ? 0 : it->second;
}

std::optional<PendingOAuthLogin> PendingLoginTable::find(const std::string& connector) const {
  std::lock_guard held(auth_lock_);
  const auto it = logins_.find(connector);
  if (it == logins_.end()) return std::nullopt;
  // A copy, so the caller can use it after the lock is released and the entry is gone.
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// The callback.

base::Result<tcp::acceptor> start_loopback_redirect(const asio::any_io_executor& executor) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(executor);
  // Port 0 makes the system choose a free port; the caller has to read it back from the acceptor
  // to build the redirect URI.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first error for the message
  // below.
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(ec.message(), base::ErrorKind::Io);
  return acceptor;
}

std::string loopback_redirect_uri(std::uint16_t port) {
  // The numeric address matches the IPv4 listener; "localhost" may resolve to ::1, where this
  // listener does not hear.
  return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

std::optional<CallbackParams> parse_callback_request_line(std::string_view line) {
  const auto words = base::split_unicode_space(line);
  if (words.size() < 2) return std::nullopt;
  // A request target has no host, so one is put in front to make it parse as a URL. "GET
  // /callback?code=a&state=b HTTP/1.1" gives code "a" and state "b". Neither the method nor the
  // path is checked.
  auto url = net::parse_url("http://127.0.0.1" + std::string(words[1]));
  if (!url) return std::nullopt;
  CallbackParams params;
  // A target without a query is still a valid request: it gives empty parameters, which the log-in
  // task answers as a useless callback, whereas nullopt makes it drop the connection.
  if (!url->query) return params;
  // When code or state is repeated, the last value wins.
  for (auto& [name, value] : net::form_urldecode(*url->query)) {
    if (name == "code") {
      params.code = std::move(value);
    } else if (name == "state") {
      params.state = std::move(value);
    } else if (name == "error") {
      // An empty error is ignored, so it does not count as a refusal.
      if (!value.empty()) params.error = std::move(value);
    } else if (name == "error_description") {
      if (value.empty()) continue;
      // "access_denied" followed by the description "user declined" reads "access_denied: user
      // declined".
      params.error = params.error ? *params.error + ": " + value : value;
    }
  }
  return params;
}

namespace oauth_login_detail {

struct CodeOutcome {
  std::string code;
  std::string state;
  // The browser's connection, answered once the log-in's outcome is known.
  tcp::socket browser;
};

// A callback's parameters and its connection, not answered yet.
struct Callback {
  CallbackParams params;
  tcp::socket socket;
};

}  // namespace oauth_login_detail

namespace {

using oauth_login_detail::Callback;
using oauth_login_detail::CodeOutcome;

// The acceptor is held by reference across the wait, so it must outlive this coroutine; the log-in
// task keeps it in its own frame. as_tuple turns failures into values instead of exceptions.
asio::awaitable<base::Result<tcp::socket>> accept_one(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::fail(ec.message(), base::ErrorKind::Io);
  co_return std::move(socket);
}

// The bytes up to the request line's end (at most kCallbackRequestLimit); empty when nothing came.
asio::awaitable<base::Result<std::string>> read_request_head(tcp::socket& socket) {
  std::string data;
  std::array<char, 2048> buffer{};
  // Reading ends at the first line feed because only the request line matters; header bytes that
  // came along are cut off by read_callback.
  while (data.size() < kCallbackRequestLimit && data.find('\n') == std::string::npos) {
    // The last read is shortened so the total cannot pass the limit: with 8000 of 8192 bytes held,
    // 192 more are asked for.
    const std::size_t room = std::min(buffer.size(), kCallbackRequestLimit - data.size());
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), room),
                                                   asio::as_tuple(asio::use_awaitable));
    // Appended before the error is examined, so bytes delivered together with an error are not
    // lost.
    data.append(buffer.data(), n);
    if (ec) {
      // A peer that closes after sending something may still have sent a usable line; one that
      // closes without a byte is an error.
      if (ec == asio::error::eof && !data.empty()) break;
      co_return base::fail(ec.message(), base::ErrorKind::Io);
    }
  }
  co_return data;
}

asio::awaitable<void> answer_page(tcp::socket& socket, std::string_view page) {
  // Content-Length counts bytes, which size() gives for UTF-8 text. The string is a local of this
  // coroutine and so outlives the write that refers to it. Write and close errors are dropped,
  // since a browser that has gone away must not change the log-in's outcome.
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + std::string(page);
  (void)co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// One connection: its request line's parameters, not answered yet; nothing for a useless one.
asio::awaitable<std::optional<Callback>> read_callback(tcp::socket socket, const OAuthLoginTiming& timing) {
  // The limit covers the whole request line, not each read. Connections are handled one after
  // another, so a silent one holds up the real redirect for no longer than this.
  auto head = co_await base::with_timeout(read_request_head(socket), timing.request_limit);
  if (!head || head->empty()) co_return std::nullopt;
  const std::string text = base::lossy_utf8(base::as_bytes(*head));
  std::string_view line = text;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto params = parse_callback_request_line(line);
  // Returning nothing destroys the socket parameter, which closes the connection without an
  // answer.
  if (!params) co_return std::nullopt;
  co_return Callback{std::move(*params), std::move(socket)};
}

// A log-in replaced by a newer one (or withdrawn by its time-out) is logged only: the connector's
// row belongs to the log-in that holds it now.
void end_failed(OAuthLoginHost& host, const std::string& connector, const std::string& own_state,
                const McpError& error) {
  // Taking the entry out also answers whether this log-in still held it, in one step under the
  // table's lock, so a log-in inserted at that moment is neither removed nor blamed for this
  // error.
  const bool held = host.pending_logins().take_if_state(connector, own_state).has_value();
  kOAuthLog.warn("MCP OAuth 登录未完成（" + connector + "）：" + mcp_error_display(error));
  if (held) host.report_failure(connector, error);
}

}  // namespace

asio::awaitable<std::expected<StoredToken, McpError>> exchange_authorization_code(
    PendingOAuthLogin login, std::string code, std::chrono::milliseconds timeout) {
  net::HttpClient client(co_await asio::this_coro::executor);
  // The redirect URI has to equal the one in the authorisation URL, and the verifier has to hash
  // to the challenge sent there; a server following the standards refuses the code otherwise.
  std::vector<std::pair<std::string, std::string>> form{
      {"grant_type", "authorization_code"},   {"code", code},
      {"client_id", login.client_id},         {"redirect_uri", login.redirect_uri},
      {"code_verifier", login.code_verifier},
  };
  if (login.resource) form.emplace_back("resource", *login.resource);
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = login.token_endpoint;
  request.timeout = timeout;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = net::form_urlencode(form);
  request.response_limit = kAuthAnswerLimit;
  auto response = co_await client.send(std::move(request));
  // Only a failed transfer ends here; an HTTP refusal is a response and is judged by its status in
  // parse_token_response.
  if (!response) co_return std::unexpected(McpError::http(response.error().message));
  // The clock is read after the answer has arrived, so the lifetime counts from receipt.
  co_return parse_token_response(response->status, response->body, unix_now_secs());
}

asio::awaitable<void> complete_oauth_login(std::string connector, std::string own_state,
                                           std::shared_ptr<OAuthLoginHost> host, tcp::acceptor listener,
                                           OAuthLoginTiming timing) {
  // Fixed once before the loop, so stray callbacks cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timing.wait_limit;
  std::optional<CodeOutcome> outcome;
  while (!outcome) {
    // Checked before each accept. A replaced or withdrawn log-in leaves without reporting a
    // failure, and returning destroys its listener.
    if (!host->pending_logins().is_current(connector, own_state)) {
      kOAuthLog.info("MCP OAuth 登录已由新的登录取代（" + connector + "）");
      co_return;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      end_failed(*host, connector, own_state, McpError::auth_required("登录回调已超时：5 分钟"));
      co_return;
    }
    // Waiting in short slices lets the check above run even when no browser connects. Near the end
    // the slice shrinks: with 120 ms left and a poll of 200 ms, it waits 120 ms.
    auto accepted = co_await base::with_timeout(
        accept_one(listener), std::min<std::chrono::steady_clock::duration>(left, timing.poll));
    if (!accepted) {
      // Running out of a slice is the normal tick of the loop, not a failure; the deadline is
      // judged at the top.
      if (accepted.error() == base::timeout_error()) continue;
      // On cancellation the task ends silently and its entry stays in the table.
      if (accepted.error() == base::cancelled_error()) co_return;
      end_failed(*host, connector, own_state, McpError::io(accepted.error().message));
      co_return;
    }
    auto callback = co_await read_callback(std::move(*accepted), timing);
    if (!callback) continue;
    CallbackParams& params = callback->params;
    // Only the redirect of the authorisation server carries the log-in's state. Any other callback,
    // say from a page that guessed the port, is answered and ignored: it neither ends the log-in
    // nor refuses it, and is told that nothing was kept. A site icon and the like are answered
    // without a word in the log.
    const bool useless = !params.error && !(params.code && params.state);
    if (useless || params.state != own_state) {
      co_await answer_page(callback->socket, params.error ? kLoginFailurePage : kLoginNotStoredPage);
      if (!useless) kHubLog.warn("MCP OAuth 回调 state 不匹配（" + connector + "），已拒绝（防 CSRF）");
      continue;
    }
    if (params.error) {
      co_await answer_page(callback->socket, kLoginFailurePage);
      end_failed(*host, connector, own_state, McpError::auth_required("授权被拒绝或失败：" + *params.error));
      co_return;
    }
    // Both values are present here: an error has returned above, and a callback lacking code or
    // state was useless and went round again.
    outcome = CodeOutcome{std::move(*params.code), std::move(*params.state), std::move(callback->socket)};
  }
  boost::system::error_code ignored;
  // No further callback is wanted. The accepted browser connection is a socket of its own and
  // stays open for the answer.
  listener.close(ignored);

  // The browser is told what became of the log-in only once that is known.
  const std::uint64_t withdrawn = host->pending_logins().withdrawals(connector);
  // The count has to be read before this. A withdrawal before the removal makes the take fail, and
  // one after it changes the count, say from 2 to 3; reading the count afterwards would miss a
  // withdrawal that fell in between.
  auto pending = host->pending_logins().take_if_state(connector, own_state);
  // The log-in was replaced or withdrawn after the loop's last check, so the code is dropped
  // without being exchanged.
  if (!pending) {
    co_await answer_page(outcome->browser, kLoginWithdrawnPage);
    co_return;
  }
  // The entry is copied into the exchange because bind_login_token still needs it afterwards.
  auto exchanging = exchange_authorization_code(*pending, outcome->code, timing.exchange_timeout);
  auto token = co_await std::move(exchanging);
  if (!token) {
    kHubLog.warn("MCP OAuth 换 token 失败（" + connector + "）：" + mcp_error_display(token.error()));
    co_await answer_page(outcome->browser, kLoginNotStoredPage);
    // A newer log-in started during the exchange holds the row now, pending or already done.
    if (host->pending_logins().is_latest(connector, own_state))
      host->report_failure(connector, token.error());
    co_return;
  }
  // The connector was removed or pointed elsewhere during the exchange: whatever now has its name
  // is not what this token was issued for.
  if (host->pending_logins().withdrawals(connector) != withdrawn) {
    kOAuthLog.info("MCP OAuth 登录已撤回（" + connector + "），令牌未保存");
    co_await answer_page(outcome->browser, kLoginWithdrawnPage);
    co_return;
  }
  bind_login_token(*token, *pending);
  if (auto stored = host->put_token(connector, std::move(*token)); !stored) {
    kOAuthLog.warn("MCP OAuth 令牌保存失败（" + connector + "）：" + stored.error());
    co_await answer_page(outcome->browser, kLoginNotStoredPage);
  } else {
    co_await answer_page(outcome->browser, kLoginSuccessPage);
  }
  kHubLog.info("MCP OAuth 登录成功（" + connector + "），自动重连");
  co_await host->reconnect(connector);
}

std::string start_oauth_login(const asio::any_io_executor& executor, std::shared_ptr<OAuthLoginHost> host,
                              const std::string& connector, std::string client_id, std::string redirect_uri,
                              const AuthServerMeta& meta, const std::vector<std::string>& scopes,
                              tcp::acceptor listener, OAuthLoginTiming timing) {
  std::string state = oauth_state_new();
  PkcePair pkce = pkce_pair_new();
  // Built before the insertion, which moves the client id, redirect URI and verifier away. Only
  // the challenge goes into the URL; the verifier stays in the pending entry until the exchange.
  std::string url = oauth_authorize_url(meta, client_id, redirect_uri, state, scopes, pkce.code_challenge);
  host->pending_logins().insert(
      connector,
      PendingOAuthLogin{state, std::move(pkce.code_verifier), std::move(client_id), std::move(redirect_uri),
                        meta.token_endpoint, meta.resource, meta.server_url, meta.issuer});
  // The task outlives this call, so it owns what it uses: a copy of the connector name, a share of
  // the host, the state and the listener. Its outcome reaches the caller only through the host.
  base::spawn_detached(
      executor, "oauth log-in",
      complete_oauth_login(connector, std::move(state), std::move(host), std::move(listener), timing));
  return url;
}

// ---------------------------------------------------------------------------------------------
// Token answers.

std::int64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

std::int64_t unix_secs_at(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

std::expected<StoredToken, McpError> parse_token_response(unsigned status, std::string_view body,
                                                          std::int64_t now) {
  // Any status outside 200 to 299 is a refusal, reported by its number alone; the body is not
  // read.
  if (status < 200 || status > 299)
    return std::unexpected(McpError::auth_required("token 端点拒绝（HTTP " + std::to_string(status) + "）"));
  auto decoded = base::parse_json_text(body, base::decode_json_value);
  if (!decoded)
    return std::unexpected(McpError::http("error decoding response body: " + decoded.error().display()));
  const Json& value = *decoded;
  if (!value.is_object()) return std::unexpected(McpError::auth_required("授权服务响应缺少访问令牌"));
  const auto access = value.find("access_token");
  if (access == value.end() || !access->is_string())
    return std::unexpected(McpError::auth_required("授权服务响应缺少访问令牌"));
  StoredToken token;
  token.access_token = access->get<std::string>();
  // A refresh token is optional, and one that is not a string is passed over without failing the
  // log-in.
  if (const auto refresh = value.find("refresh_token"); refresh != value.end() && refresh->is_string())
    token.refresh_token = refresh->get<std::string>();
  if (const auto expires = value.find("expires_in"); expires != value.end()) {
    // is_number_integer is also true for unsigned values, hence the second test. A negative
    // lifetime is accepted and gives a time already past: at 1000, -5 gives 995.
    if (expires->is_number_integer() && !expires->is_number_unsigned()) {
      token.expires_at = add_seconds_saturating(now, expires->get<std::int64_t>());
    } else if (expires->is_number_unsigned() &&
               expires->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      // At 1000, a lifetime of 3600 gives 4600. The range test above keeps the cast from changing
      // the value; a larger number, a fraction or a string leaves expires_at as StoredToken sets
      // it up.
      token.expires_at =
          add_seconds_saturating(now, static_cast<std::int64_t>(expires->get<std::uint64_t>()));
    }
  }
  return token;
}

}  // namespace agent::mcp
