// The OAuth sign-in of HTTP MCP servers: metadata records and discovery, the authorisation URL,
// token answers, and whole log-ins through the loopback listener against the fake authorisation
// server and a fake MCP server that answers 401 until it sees the token.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/mcp/auth_metadata.hpp"
#include "agent/mcp/http_connection.hpp"
#include "agent/mcp/http_headers.hpp"
#include "agent/mcp/oauth_login.hpp"
#include "base/encoding.hpp"
#include "crypto/sha256.hpp"
#include "fakes/fake_auth_server.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "mcp_rig.hpp"
#include "net/url.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace agent::mcp;
using base::Json;
using mcp_test::run;
using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps order and duplicates, so comparing the result with a list pins how many parameters there
// are and their sequence.
std::vector<std::string> names_of(const Pairs& pairs) {
  std::vector<std::string> names;
  for (const auto& p : pairs) names.push_back(p.first);
  return names;
}

// Gives the first match. A missing name and an empty value both come back as an empty string, so
// presence has to be checked through `names_of`.
std::string value_of(const Pairs& pairs, const std::string& name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return {};
}

TEST(McpOAuthMetadata, RecordsDecode) {
  // Member order does not matter, the unknown `scopes_supported` is skipped, and a null
  // `registration_endpoint` reads as absent.
  auto full = decode_auth_server_meta(
      R"({"issuer":"x","token_endpoint":"https://a.example/token","authorization_endpoint":"https://a.example/auth",
          "scopes_supported":["a"],"registration_endpoint":null})");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->authorization_endpoint, "https://a.example/auth");
  EXPECT_FALSE(full->registration_endpoint);
  EXPECT_FALSE(full->resource);
  auto positional = decode_auth_server_meta(R"(["http://127.0.0.1:9/a","http://localhost/t"])");
  ASSERT_TRUE(positional) << positional.error().display();
  EXPECT_EQ(positional->token_endpoint, "http://localhost/t");

  struct Bad {
    const char* text;
    const char* error;
  };
  // The one-element array is reported against 3 elements, although two elements were enough above:
  // the third is optional, the second is not. `[1,2]` has enough elements and fails on their type
  // instead.
  const std::vector<Bad> bad{
      {R"({"authorization_endpoint":"https://a/x"})", "missing field `token_endpoint`"},
      {R"({"token_endpoint":"https://a/x"})", "missing field `authorization_endpoint`"},
      {R"(["https://a/x"])", "invalid length 1, expected struct AuthServerMeta with 3 elements"},
      {R"([1,2])", "invalid type"},
      {R"("x")", "expected struct AuthServerMeta"},
      {R"({"authorization_endpoint":"https://a/x","token_endpoint":"https://a/t"} x)", "trailing characters"},
      // No secret over plain HTTP, and no endpoint that is not a URL.
      {R"({"authorization_endpoint":"http://auth.example/a","token_endpoint":"https://a/t"})",
       "invalid value"},
      {R"({"authorization_endpoint":"https://a/x","token_endpoint":"http://10.0.0.1/t"})", "invalid value"},
      {R"({"authorization_endpoint":"not a url","token_endpoint":"https://a/t"})", "invalid value"},
  };
  for (const auto& b : bad) {
    auto got = decode_auth_server_meta(b.text);
    // Must be an ASSERT: the next line reads `error()`, which a successful decode does not have.
    ASSERT_FALSE(got) << b.text;
    EXPECT_THAT(got.error().message, ::testing::HasSubstr(b.error)) << b.text;
  }

  auto resource =
      decode_protected_resource_meta(R"({"resource":"https://m/mcp","authorization_servers":["https://i"]})");
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->resource, "https://m/mcp");
  EXPECT_EQ(resource->authorization_servers, std::vector<std::string>{"https://i"});
  // An empty array is a valid record with nothing set, equal to a default-constructed one. An
  // explicit null for `authorization_servers` is refused, unlike the null `registration_endpoint`
  // above.
  auto empty = decode_protected_resource_meta("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ProtectedResourceMeta{});
  EXPECT_FALSE(decode_protected_resource_meta(R"({"authorization_servers":null})"));
}

TEST(McpOAuthMetadata, CandidateUrls) {
  using V = std::vector<std::string>;
  // With a path in the issuer there are three candidates, in the order they are listed. The
  // trailing slash is dropped, `tenant1` goes behind the well-known part in the first two and in
  // front of it in the last.
  EXPECT_EQ(auth_server_metadata_urls("https://auth.example/tenant1/"),
            (V{"https://auth.example/.well-known/oauth-authorization-server/tenant1",
               "https://auth.example/.well-known/openid-configuration/tenant1",
               "https://auth.example/tenant1/.well-known/openid-configuration"}));
  // Without a path the two openid forms would be the same URL, so only two candidates remain. A
  // port other than the default stays in the URL.
  EXPECT_EQ(auth_server_metadata_urls("https://auth.example:8443"),
            (V{"https://auth.example:8443/.well-known/oauth-authorization-server",
               "https://auth.example:8443/.well-known/openid-configuration"}));
  // Port 443 is the https default and disappears, and a lone `/` counts as no path.
  EXPECT_EQ(auth_server_metadata_urls("https://auth.example:443/"),
            (V{"https://auth.example/.well-known/oauth-authorization-server",
               "https://auth.example/.well-known/openid-configuration"}));
  EXPECT_TRUE(auth_server_metadata_urls("not a url").empty());
}

TEST(McpOAuth, AuthorizeUrlStateAndPkce) {
  // Filled by position, so reordering the fields of `AuthServerMeta` would silently change what
  // this test feeds in. The endpoint brings its own query and fragment on purpose.
  AuthServerMeta meta{"https://auth.example/authorize?a=1#frag",
                      "https://auth.example/token",
                      std::nullopt,
                      "https://m.example/mcp",
                      "https://m.example/mcp",
                      "https://auth.example"};
  const std::string url =
      oauth_authorize_url(meta, "client 1", "http://127.0.0.1:43210/callback", "st", {"read", "write"}, "ch");
  // The existing `a=1` stays in front, the new parameters follow it, and `#frag` remains at the
  // very end. Values are form-encoded: the space in `client 1` and the one joining the two scopes
  // become `+`, while `:` and `/` become `%3A` and `%2F`.
  EXPECT_EQ(
      url,
      "https://auth.example/"
      "authorize?a=1&response_type=code&client_id=client+1&redirect_uri=http%3A%2F%2F127.0.0."
      "1%3A43210%2Fcallback&state=st&code_challenge=ch&code_challenge_method=S256&scope=read+write&resource="
      "https%3A%2F%2Fm.example%2Fmcp#frag");
  // With no resource and no scopes, both parameters are left out altogether instead of being sent
  // empty.
  meta.resource.reset();
  meta.authorization_endpoint = "https://auth.example/authorize";
  EXPECT_EQ(oauth_authorize_url(meta, "c", "r", "s", {}, "ch"),
            "https://auth.example/"
            "authorize?response_type=code&client_id=c&redirect_uri=r&state=s&code_challenge=ch&"
            "code_challenge_method=S256");
  // The function returns a plain string and has no way to report an error, so an endpoint that
  // does not parse yields an `about:blank` address that still carries the query.
  meta.authorization_endpoint = "nonsense";
  EXPECT_TRUE(
      oauth_authorize_url(meta, "c", "r", "s", {}, "ch").starts_with("about:blank?response_type=code"));

  const std::string a = oauth_state_new();
  const std::string b = oauth_state_new();
  EXPECT_NE(a, b);
  // The state has the shape of two random (version 4) UUIDs written as 32 hex digits each, without
  // dashes. The version digit 4 sits at index 12, and in the second half at 32 + 12 = 44; index 16
  // holds the variant digit, one of 8, 9, a or b.
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a[12], '4');
  EXPECT_EQ(a[44], '4');
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos);
  const PkcePair pair = pkce_pair_new();
  // 43 is the length of 32 bytes in base64url without padding: 256 bits at 6 bits per character,
  // rounded up. The SHA-256 digest is also 32 bytes, hence the same length for the challenge.
  EXPECT_EQ(pair.code_verifier.size(), 43u);
  EXPECT_EQ(pair.code_challenge.size(), 43u);
  EXPECT_EQ(pair.code_verifier.find_first_of("=+/"), std::string::npos);
  // The S256 method hashes the verifier's characters as they are sent, not the bytes they encode.
  // Hashing the decoded bytes would give a challenge that no server could match.
  const auto digest = crypto::sha256(base::as_bytes(std::string_view(pair.code_verifier)));
  EXPECT_EQ(pair.code_challenge, base::base64url_encode(base::ByteView(digest.data(), digest.size())));
  EXPECT_NE(pkce_pair_new().code_verifier, pair.code_verifier);
}

TEST(McpOAuth, TokenAnswers) {
  // The clock is passed in as a fixed number, so expiry times can be compared exactly: 3600
  // seconds from here is 1'700'003'600.
  constexpr std::int64_t kNow = 1'700'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // A set `error` means the answer must be refused with exactly that text. An empty `expires_at`
  // means the token is accepted but its expiry is unknown.
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::string> error;
    std::optional<std::int64_t> expires_at;
    std::string refresh;
  };
  // Only the access token is essential. A lifetime that is a string, a fraction or too large for
  // 64 signed bits leaves the expiry unset, and a refresh token of the wrong type becomes empty. A
  // negative lifetime is taken as it is, so -10 gives a moment already past. 9223372036854775807
  // still fits and is capped at the maximum; one more does not fit and is dropped.
  const std::vector<Case> cases{
      {400, "{}", "需要登录：token 端点拒绝（HTTP 400）", {}, ""},
      {200, R"({"access_token":"a","expires_in":3600})", {}, kNow + 3600, ""},
      {200, R"({"access_token":"a","expires_in":"3600","refresh_token":"r"})", {}, {}, "r"},
      {200, R"({"access_token":"a","expires_in":1.5,"refresh_token":7})", {}, {}, ""},
      {200, R"({"access_token":"a","expires_in":-10})", {}, kNow - 10, ""},
      // Added saturating instead of wrapping.
      {200, R"({"access_token":"a","expires_in":9223372036854775807})", {}, kMax, ""},
      {200, R"({"access_token":"a","expires_in":9223372036854775808})", {}, {}, ""},
      {200, R"({"token":"a"})", "需要登录：授权服务响应缺少访问令牌", {}, ""},
      {200, R"(["a"])", "需要登录：授权服务响应缺少访问令牌", {}, ""},
      {200, R"({"access_token":5})", "需要登录：授权服务响应缺少访问令牌", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parse_token_response(c.status, c.body, kNow);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(mcp_error_display(got.error()), *c.error);
      // `got` holds an error here, so the token checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->access_token, "a");
    EXPECT_EQ(got->expires_at, c.expires_at);
    EXPECT_EQ(got->refresh_token, c.refresh);
    // The parser sees only the server's answer and cannot know the client. The stored token of a
    // whole log-in does carry `client-1`, so the id is added after parsing.
    EXPECT_EQ(got->client_id, "");
  }
  // A body that is no JSON at all is an HTTP-level error even with status 200.
  auto not_json = parse_token_response(200, "<html>", kNow);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, McpErrorKind::Http);
}

TEST(McpOAuth, CallbackRequestLine) {
  // `parsed` is false when the line has no usable target. A parsed line may still leave all three
  // fields empty, which is how an unrelated request looks.
  struct Case {
    std::string line;
    bool parsed;
    std::optional<std::string> code, state, error;
  };
  // A repeated parameter takes its last value: of `code=a&code=b%2B+c` the second counts, and it
  // decodes to `b+ c` since `%2B` is a plus and `+` a space. Error and description are joined with
  // a colon, a description alone stands for itself, and an empty `error=` counts as no error, so
  // the code beside it is still used.
  const std::vector<Case> cases{
      {"GET /callback?code=c1&state=s1 HTTP/1.1", true, "c1", "s1", {}},
      {"GET /callback?code=a&code=b%2B+c&state=s HTTP/1.1", true, "b+ c", "s", {}},
      {"GET /callback?error=access_denied&error_description=User+cancelled HTTP/1.1",
       true,
       {},
       {},
       "access_denied: User cancelled"},
      {"GET /callback?error_description=only HTTP/1.1", true, {}, {}, "only"},
      {"GET /callback?error=&code=c&state=s HTTP/1.1", true, "c", "s", {}},
      {"GET /favicon.ico HTTP/1.1", true, {}, {}, {}},
      {"GET", false, {}, {}, {}},
      {"GET :99999/callback?code=c&state=s HTTP/1.1", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_callback_request_line(c.line);
    ASSERT_EQ(got.has_value(), c.parsed);
    if (!got) continue;
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->state, c.state);
    EXPECT_EQ(got->error, c.error);
  }
  // Lengths in bytes, not characters. Editing either page so that its length changes means
  // changing the number here too.
  EXPECT_EQ(std::string_view(kLoginSuccessPage).size(), 150u);
  EXPECT_EQ(std::string_view(kLoginFailurePage).size(), 157u);
}

// ---------------------------------------------------------------------------------------------
// Whole log-ins.

class MemoryHost : public OAuthLoginHost {
 public:
  // The token store works on a real file below `dir`, which lets a test look at the permissions of
  // that file.
  MemoryHost(std::filesystem::path dir, std::shared_ptr<net::HttpClient> client, std::string url)
      : store_(dir), client_(std::move(client)), url_(std::move(url)) {}

  // Hands out the one table that both the log-in task and the test look at, so a test sees an
  // entry appear and vanish.
  PendingLoginTable& pending_logins() override { return table_; }
  std::expected<void, std::string> put_token(const std::string& connector, StoredToken token) override {
    return store_.put(connector, std::move(token));
  }
  // Takes the token from the store rather than from the caller, so a session that connects proves
  // the token had been written before. Without a stored token it connects with no Authorization
  // header, and the refusal is kept as the result. The name is taken by value because a coroutine
  // may outlive its caller's string.
  asio::awaitable<void> reconnect(std::string connector) override {
    Pairs configured;
    if (auto token = store_.get(connector))
      configured.emplace_back("Authorization", "Bearer " + token->access_token);
    auto headers = build_custom_headers(configured);
    auto session = co_await connect_http_with_retry(10s, client_, url_, *headers);
    // Taken only after the `co_await`: a mutex held across a suspension could block the test
    // thread for the whole connection attempt, and the coroutine might resume on another thread
    // than the one that locked it.
    std::lock_guard held(lock_);
    session_ = std::move(session);
  }
  void report_failure(const std::string& connector, const McpError& error) override {
    std::lock_guard held(lock_);
    // Connector name, a space, then the displayed error; the tests compare this whole string.
    failures_.push_back(connector + " " + mcp_error_display(error));
  }

  // Has three states: no value until a reconnect has ended, then either a session or the error it
  // ended with. Tests therefore wait for `has_value()` first and check the inner result
  // afterwards. The copy is made under the lock, since the test thread polls while the runtime
  // writes.
  std::optional<McpResult<std::shared_ptr<McpSession>>> session() {
    std::lock_guard held(lock_);
    return session_;
  }
  std::vector<std::string> failures() {
    std::lock_guard held(lock_);
    return failures_;
  }
  TokenStore& store() { return store_; }

 private:
  PendingLoginTable table_;
  TokenStore store_;
  std::shared_ptr<net::HttpClient> client_;
  std::string url_;
  // Guards `session_` and `failures_` only.
  std::mutex lock_;
  std::optional<McpResult<std::shared_ptr<McpSession>>> session_;
  std::vector<std::string> failures_;
};

class McpOAuthFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lays the trail that discovery follows. The refusal's challenge names the protected-resource
    // document, that document names the issuer, and the issuer is the fake authorisation server.
    // The fakes are members and already exist here, so their addresses are known.
    mcp.require_bearer(auth.access_token(), "Bearer resource_metadata=\"" + mcp.origin() +
                                                "/.well-known/oauth-protected-resource/mcp\"");
    mcp.set_resource_metadata(
        Json{{"resource", mcp.url()}, {"authorization_servers", Json::array({auth.issuer()})}}.dump());
  }

  // Starts a log-in of connector "notes"; gives the authorisation URL and the listener's port.
  std::pair<std::string, std::uint16_t> start(OAuthLoginTiming timing = {}) {
    auto meta = run(rt, discover_auth_server_metadata(client, mcp.url()));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(meta) << mcp_error_display(meta.error());
    // The listener has to exist before the URL is built, because its port becomes part of the
    // redirect URI. The port is read out before the listener is moved into the log-in.
    auto listener = start_loopback_redirect(rt.executor());
    EXPECT_TRUE(listener);
    const std::uint16_t port = listener->local_endpoint().port();
    std::string url = start_oauth_login(rt.executor(), host, "notes", "client-1", loopback_redirect_uri(port),
                                        *meta, {"read", "write"}, std::move(*listener), timing);
    return {url, port};
  }
  // Plays the browser with a client of its own, apart from the one the log-in and the MCP session
  // use. A failed request marks the test as failed and gives an empty response, so callers need no
  // check.
  net::HttpClientResponse browse(const std::string& url) {
    net::HttpClientRequest request;
    request.url = url;
    request.timeout = 10s;
    auto got = run(rt, browser.send(std::move(request)));
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : net::HttpClientResponse{};
  }
  // Follows the authorisation URL like a browser: the redirect to the loopback listener.
  net::HttpClientResponse follow(const std::string& url) {
    // The client hands back the 302 itself instead of following it, which is why the second
    // request is made by hand.
    auto redirect = browse(url);
    EXPECT_EQ(redirect.status, 302u);
    return browse(std::string(redirect.headers.find("location").value_or("")));
  }
  template <class Pred>
  bool eventually(Pred pred, Duration limit = 10s) {
    // Measured on the steady clock, so a change of the system time cannot shorten or stretch the
    // wait. The last call after the loop catches a condition that came true during the final
    // sleep.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  // Declaration order matters. Members are built from top to bottom and destroyed in reverse, so
  // the runtime exists before the fakes and clients that take its executor and is destroyed after
  // them, and the directory and server exist before `host` asks for their path and URL.
  mcp_test::LogCapture log;
  base::Runtime rt;
  test_support::TempDir dir;
  fakes::FakeAuthServer auth{rt.executor()};
  fakes::FakeMcpHttpServer mcp{rt.executor()};
  std::shared_ptr<net::HttpClient> client = std::make_shared<net::HttpClient>(rt.executor());
  net::HttpClient browser{rt.executor()};
  std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>(dir.path(), client, mcp.url());
};

TEST_F(McpOAuthFlow, LoginStoresTheTokenAndReconnectsWithIt) {
  // The starting point: without a token the server refuses, and the refusal is recognised as a
  // need to log in rather than as a general failure.
  auto refused = run(rt, connect_http_with_retry(10s, client, mcp.url(), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, McpErrorKind::AuthRequired);

  auto [url, port] = start();
  // Everything after the first `?`, decoded into pairs in the order they were sent, so the check
  // below also pins that order.
  const auto query = net::form_urldecode(url.substr(url.find('?') + 1));
  EXPECT_EQ(names_of(query),
            (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "state", "code_challenge",
                                      "code_challenge_method", "scope", "resource"}));
  EXPECT_TRUE(url.starts_with(auth.issuer() + "/authorize?"));
  EXPECT_EQ(value_of(query, "redirect_uri"), loopback_redirect_uri(port));
  EXPECT_EQ(value_of(query, "scope"), "read write");
  EXPECT_EQ(value_of(query, "resource"), mcp.url());

  // A browser's icon request first: nothing was kept for it, and the wait goes on.
  auto icon = browse("http://127.0.0.1:" + std::to_string(port) + "/favicon.ico");
  EXPECT_EQ(icon.body, kLoginNotStoredPage);
  // The entry is still pending, so the unrelated request has not used up the log-in.
  EXPECT_TRUE(host->pending_logins().find("notes"));

  auto page = follow(url);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, kLoginSuccessPage);
  // The browser may have its page before the reconnect has finished, so the session is polled for.
  ASSERT_TRUE(eventually([&] { return host->session().has_value(); }));
  auto session = *host->session();
  ASSERT_TRUE(session) << mcp_error_display(session.error());
  // The server answers only with the right bearer token, so a working call shows that the new
  // token was really sent.
  auto tools = run(rt, (*session)->list_tools_paged());
  EXPECT_TRUE(tools);
  run(rt, (*session)->close());

  // No refusal and exactly one request: the code was exchanged once, and the fake accepted the
  // verifier and the other fields that came with it.
  EXPECT_TRUE(auth.token_refusals().empty());
  ASSERT_EQ(auth.token_requests().size(), 1u);
  EXPECT_EQ(names_of(auth.token_requests()[0]),
            (std::vector<std::string>{"grant_type", "code", "client_id", "redirect_uri", "code_verifier",
                                      "resource"}));
  auto token = host->store().get("notes");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token, auth.access_token());
  EXPECT_EQ(token->refresh_token, "ref-1");
  // Client and resource are stored beside the tokens, although the token answer is not where the
  // client id comes from.
  EXPECT_EQ(token->client_id, "client-1");
  EXPECT_EQ(token->resource, mcp.url());
  ASSERT_TRUE(token->expires_at);
  struct stat st {};
  ASSERT_EQ(::stat(host->store().path().c_str(), &st), 0);
  // The mask keeps only the permission bits and drops the file type. 0600 leaves the tokens
  // readable and writable for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(host->pending_logins().find("notes"));
  EXPECT_THAT(log.text(), ::testing::HasSubstr("agent::app::mcp_hub: MCP OAuth 登录成功（notes），自动重连"));
}

// A protected-resource document that names no authorization server ends nothing: the next
// candidate (the document at the origin's root) is read, and its issuer answers.
TEST_F(McpOAuthFlow, AnEmptyServerListPassesOnToTheNextDocument) {
  // Replaces the document at this one path. The one from `SetUp` still names the issuer, so the
  // issuer check below can only pass if discovery went on past the empty list.
  mcp.set_resource_metadata_at(
      "/.well-known/oauth-protected-resource/mcp",
      Json{{"resource", mcp.url()}, {"authorization_servers", Json::array()}}.dump());
  auto meta = run(rt, discover_auth_server_metadata(client, mcp.url()));
  ASSERT_TRUE(meta) << mcp_error_display(meta.error());
  EXPECT_EQ(meta->issuer, auth.issuer());
  EXPECT_EQ(meta->resource, mcp.url());
}

// Callbacks that do not carry the log-in's state, as a page that guessed the port sends them: each
// is answered and logged, the log-in keeps waiting, and the real redirect then completes it.
class SecurityOAuthCallback : public McpOAuthFlow {};

TEST_F(SecurityOAuthCallback, ForeignCallbacksAreIgnoredAndTheLoginCompletes) {
  const struct {
    const char* query;
    const char* page;
    bool warned;  // else it counts as a useless request, like a site icon
  } forged[] = {
      {"code=c1&state=forged", kLoginNotStoredPage, true},
      {"code=c1", kLoginNotStoredPage, false},
      {"error=access_denied", kLoginFailurePage, true},
      {"error=access_denied&state=forged", kLoginFailurePage, true},
      {"error=server_error&error_description=x&code=c1&state=", kLoginFailurePage, true},
  };
  auto [url, port] = start();
  // Copied before the first forged request, so that each round can check that the very same log-in
  // is still pending.
  const std::string state = host->pending_logins().find("notes")->state;
  std::size_t warnings = 0;
  for (const auto& f : forged) {
    auto page = browse("http://127.0.0.1:" + std::to_string(port) + "/callback?" + f.query);
    EXPECT_EQ(page.body, f.page) << f.query;
    // Logged once the callback has been judged; the log-in is still the same one.
    if (f.warned) ++warnings;
    const std::string warning =
        "agent::app::mcp_hub: MCP OAuth 回调 state 不匹配（notes），已拒绝（防 CSRF）";
    // The count has to match exactly, not merely be reached, so an extra warning fails too. It is
    // polled because the page can reach the browser before the log line is written.
    ASSERT_TRUE(eventually([&] {
      const std::string text = log.text();
      std::size_t count = 0;
      for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++count;
      return count == warnings;
    })) << f.query;
    EXPECT_TRUE(host->pending_logins().is_current("notes", state)) << f.query;
  }
  // None of the forged requests left a trace: no failure reported, no code sent to the token
  // endpoint, nothing stored.
  EXPECT_TRUE(host->failures().empty());
  EXPECT_TRUE(auth.token_requests().empty());
  EXPECT_FALSE(host->store().get("notes"));

  auto page = follow(url);
  EXPECT_EQ(page.body, kLoginSuccessPage);
  ASSERT_TRUE(eventually([&] { return host->store().get("notes").has_value(); }));
  ASSERT_TRUE(eventually([&] { return host->session().has_value(); }));
  if (auto s = *host->session()) run(rt, (*s)->close());
  // Still one request in total, the one from the real redirect.
  EXPECT_EQ(auth.token_requests().size(), 1u);
  EXPECT_TRUE(host->failures().empty());
}

TEST_F(McpOAuthFlow, DeniedAuthorisationShowsTheFailurePage) {
  // Has to be set before the authorisation URL is visited, since it decides how the fake answers
  // that visit.
  auth.deny_next();
  auto [url, port] = start();
  auto page = follow(url);
  EXPECT_EQ(page.body, kLoginFailurePage);
  ASSERT_TRUE(eventually([&] { return !host->failures().empty(); }));
  // Unlike the forged `access_denied` callbacks, this one comes through the authorisation server's
  // own redirect, so it ends the log-in, is reported and clears the pending entry.
  EXPECT_EQ(host->failures()[0], "notes 需要登录：授权被拒绝或失败：access_denied");
  EXPECT_FALSE(host->pending_logins().find("notes"));
  // A refusal brings no code, so there is nothing to exchange.
  EXPECT_TRUE(auth.token_requests().empty());
  EXPECT_THAT(log.text(), ::testing::HasSubstr("授权被拒绝或失败：access_denied"));
  (void)port;
}

TEST_F(McpOAuthFlow, DeadlineEndsTheWaitAndIsReported) {
  OAuthLoginTiming timing;
  // Shortened so that the test need not wait long. The reported text does not follow this value:
  // it reads 5 分钟 although the wait was 300 ms.
  timing.wait_limit = 300ms;
  auto [url, port] = start(timing);
  ASSERT_TRUE(eventually([&] { return !host->failures().empty(); }));
  EXPECT_EQ(host->failures()[0], "notes 需要登录：登录回调已超时：5 分钟");
  EXPECT_FALSE(host->pending_logins().find("notes"));
  EXPECT_THAT(log.text(), ::testing::HasSubstr("登录回调已超时：5 分钟"));
  (void)url;
  (void)port;
}

// Gives a connected blocking socket that the caller must close, or -1 when nobody listens. Raw
// sockets are used because the tests below need to choose where a request is cut, or to see a
// connection refused.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(McpOAuthFlow, RequestLineSplitOverReadsStillCompletes) {
  auto [url, port] = start();
  // Take a code the way the browser would, without delivering the redirect.
  auto redirect = browse(url);
  const std::string location(redirect.headers.find("location").value_or(""));
  // Cuts off scheme, host and port, since a request line carries only path and query.
  const std::string target = location.substr(location.find("/callback"));
  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string line = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Three characters into `state=`, so the first write ends in `sta`. The listener then holds a
  // line with no end and a parameter name cut in two.
  const std::size_t half = line.find("state=") + 3;
  ASSERT_EQ(::write(fd, line.data(), half), static_cast<ssize_t>(half));
  // Gives the listener time to read the first part alone. Without the pause both writes could
  // arrive in a single read and the split would go untested.
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(::write(fd, line.data() + half, line.size() - half), static_cast<ssize_t>(line.size() - half));
  std::string answer;
  char buffer[512];
  // Reads until the peer closes the connection, so the answer is complete only because the
  // listener closes after sending it.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(fd);
  // The answer also holds the status line and headers, so only its end is compared with the page.
  EXPECT_TRUE(answer.ends_with(kLoginSuccessPage));
  ASSERT_TRUE(eventually([&] { return host->store().get("notes").has_value(); }));
  ASSERT_TRUE(eventually([&] { return host->session().has_value(); }));
  if (auto s = *host->session()) run(rt, (*s)->close());
}

TEST_F(McpOAuthFlow, NewerLoginEndsTheOlderWait) {
  auto [first_url, first_port] = start();
  // Must be read before the second log-in starts, because that one takes over the entry under the
  // same connector name.
  const std::string first_state = host->pending_logins().find("notes")->state;
  auto [second_url, second_port] = start();
  const std::string second_state = host->pending_logins().find("notes")->state;
  ASSERT_NE(first_state, second_state);
  // The older task leaves without touching the newer entry, and its listener closes.
  ASSERT_TRUE(eventually([&] {
    // A refused connection is the sign that the old listener has gone. The older task ends in its
    // own time, so this is tried repeatedly, and each attempt that still connects closes its
    // socket again.
    const int fd = connect_loopback(first_port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  EXPECT_TRUE(host->pending_logins().is_current("notes", second_state));
  // Being replaced is not a failure, so nothing is reported for the older log-in.
  EXPECT_TRUE(host->failures().empty());
  auto page = follow(second_url);
  EXPECT_EQ(page.body, kLoginSuccessPage);
  ASSERT_TRUE(eventually([&] { return host->session().has_value(); }));
  if (auto s = *host->session()) run(rt, (*s)->close());
  (void)first_url;
}

}  // namespace
