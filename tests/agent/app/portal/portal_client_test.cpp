// The portal client against the fake portal: URLs, headers, the envelope under each status rule,
// the bounded body reader (over-size bodies from raw scripted answers), the decide POST, and the
// session that a log-in reply gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/portal/data_auth_decide.hpp"
#include "agent/app/portal/portal_client.hpp"
#include "agent/app/portal/portal_login.hpp"
#include "agent/app/portal/portal_rig.hpp"
#include "base/json_writer.hpp"
#include "fakes/fake_chat_server.hpp"

namespace agent::app::portal_client_test {
namespace {

using base::Json;
using portal_rig::PortalRig;
namespace asio = boost::asio;

constexpr const char* kMe = "/api/auth/me";
constexpr const char* kLogin = "/api/auth/login";
// Scripted answers are queued under these paths, so each must match what is requested. The
// fixture's decide() passes no path: dataauth_post_json adds this one to the base URL itself, and
// a different spelling here would leave the queued answers unused.
constexpr const char* kDecide = "/api/dataauth/v1/decide";

// Runs each portal coroutine to its end on the rig's runtime and hands back the plain result, so a
// test body reads as ordinary sequential code. GoogleTest builds a new fixture for each test,
// which is why scripted answers and recorded requests do not carry over from one test to the next.
class PortalClient : public ::testing::Test {
 protected:
  PortalRig rig;

  // The body is taken by value and moved into the coroutine. Tests that only look at the reply
  // leave it as an empty object.
  PortalResult<Json> post(const std::string& path, Json body = Json::object()) {
    return rig.run(portal_post_json(rig.client, std::move(body), rig.portal->base_url(), path));
  }
  PortalResult<Json> get(const std::string& path, const std::string& token = "t") {
    return rig.run(portal_get_json(rig.client, rig.portal->base_url(), path, token));
  }
  // Takes the endpoint by value, so a test can pass the same settings again after changing one
  // field. The body is an empty object: only the headers, the URL and the handling of the reply
  // are under test here.
  PortalResult<Json> decide(ServiceEndpoint settings) {
    return rig.run(dataauth_post_json(rig.client, std::move(settings), Json::object()));
  }
};

// An error prints as <error> without quotes. A payload that is a JSON string is written with its
// quotes, so no written payload can be mistaken for an error.
std::string dump(const PortalResult<Json>& result) {
  return result ? base::write_json_value(*result) : std::string("<error>");
}

// One reply is read under three rules. With an error status, the POST still prefers the service's
// own message if it is not blank, the GET turns a failed envelope into the status error, and
// decide gives the status error without regard to the body. With status 200 all three agree.
TEST_F(PortalClient, EnvelopeUnderTheStatusRules) {
  struct Case {
    unsigned status;
    const char* body;
    const char* content_type;
    PortalResult<Json> post;  // portal_post_json
    PortalResult<Json> get;   // portal_get_json
    PortalResult<Json> decide;
  };
  // The text "null" becomes a successful result holding JSON null, which is what an envelope with
  // code 0 and no data gives. It does not stand for an absent result.
  const auto ok = [](const char* text) { return PortalResult<Json>(Json::parse(text)); };
  const auto err = [](PortalError e) { return PortalResult<Json>(std::unexpected(std::move(e))); };
  // Rows to read closely: a code of 2.5 is not an integer, so the reply is no envelope and comes
  // back whole. For a POST under 401, a missing msg takes the default text and stays a service
  // error, while a msg of blanks falls back to the status. Under 500, {"detail":"x"} has no code,
  // so POST and GET both accept it and only decide refuses it.
  const Case cases[] = {
      {200, R"({"code":0,"data":{"a":1}})", "application/json", ok(R"({"a":1})"), ok(R"({"a":1})"),
       ok(R"({"a":1})")},
      {200, R"({"code":0})", "application/json", ok("null"), ok("null"), ok("null")},
      {200, R"({"access_token":"x"})", "application/json", ok(R"({"access_token":"x"})"),
       ok(R"({"access_token":"x"})"), ok(R"({"access_token":"x"})")},
      {200, R"({"code":40101,"msg":"密码错误"})", "application/json",
       err(PortalError::service("密码错误", 40101)), err(PortalError::service("密码错误", 40101)),
       err(PortalError::service("密码错误", 40101))},
      {200, R"({"code":5})", "application/json", err(PortalError::service("未知错误", 5)),
       err(PortalError::service("未知错误", 5)), err(PortalError::service("未知错误", 5))},
      {200, R"({"code":2.5,"msg":"x"})", "application/json", ok(R"({"code":2.5,"msg":"x"})"),
       ok(R"({"code":2.5,"msg":"x"})"), ok(R"({"code":2.5,"msg":"x"})")},
      {500, R"({"code":1,"msg":"  "})", "application/json", err(PortalError::status_code(500)),
       err(PortalError::status_code(500)), err(PortalError::status_code(500))},
      {500, R"({"code":1,"msg":"坏了"})", "application/json", err(PortalError::service("坏了", 1)),
       err(PortalError::status_code(500)), err(PortalError::status_code(500))},
      {500, R"({"detail":"x"})", "application/json", ok(R"({"detail":"x"})"), ok(R"({"detail":"x"})"),
       err(PortalError::status_code(500))},
      {401, R"({"code":401})", "application/json", err(PortalError::service("未知错误", 401)),
       err(PortalError::status_code(401)), err(PortalError::status_code(401))},
      {403, R"({"code":403,"msg":"forbidden"})", "application/json",
       err(PortalError::service("forbidden", 403)), err(PortalError::status_code(403)),
       err(PortalError::status_code(403))},
      {200, R"({"code":1001,"msg":"  "})", "application/json", err(PortalError::service("  ", 1001)),
       err(PortalError::service("  ", 1001)), err(PortalError::service("  ", 1001))},
      {401, R"({"code":1001,"msg":"  "})", "application/json", err(PortalError::status_code(401)),
       err(PortalError::status_code(401)), err(PortalError::status_code(401))},
      {401, R"({"code":1001,"msg":"令牌过期"})", "application/json",
       err(PortalError::service("令牌过期", 1001)), err(PortalError::status_code(401)),
       err(PortalError::status_code(401))},
      {502, "<html>bad gateway</html>", "text/html",
       err(PortalError::decode("expected value at line 1 column 1")),
       err(PortalError::decode("expected value at line 1 column 1")), err(PortalError::status_code(502))},
      {200, "{} {}", "application/json", err(PortalError::decode("trailing characters at line 1 column 4")),
       err(PortalError::decode("trailing characters at line 1 column 4")),
       err(PortalError::decode("trailing characters at line 1 column 4"))},
      {200, "{\"a\":1} \r\n\t", "application/json", ok(R"({"a":1})"), ok(R"({"a":1})"), ok(R"({"a":1})")},
  };
  for (const auto& c : cases) {
    // The same reply is queued once for each path, because each of the three calls below uses up
    // one. A call added to this loop needs its own queued answer.
    rig.portal->answer_next(kLogin, c.status, c.body, c.content_type);
    rig.portal->answer_next(kMe, c.status, c.body, c.content_type);
    rig.portal->answer_next(kDecide, c.status, c.body, c.content_type);
    // The second post() in the message runs only if the comparison fails, as GoogleTest evaluates
    // streamed operands just for a failure. By then the scripted answer has been used, so the
    // printed text belongs to another request.
    EXPECT_EQ(post(kLogin), c.post) << c.status << " " << c.body << " " << dump(post(kLogin));
    EXPECT_EQ(get(kMe), c.get) << c.status << " " << c.body;
    EXPECT_EQ(decide(dataauth_settings_from_base_url(rig.portal->base_url())), c.decide)
        << c.status << " " << c.body;
  }
}

// Sends four requests first and then checks what the fake recorded. The indexes below follow the
// order of the calls: log-in, user record, decide without a key, decide with a key.
TEST_F(PortalClient, RequestShapesAndUrls) {
  rig.portal->answer_next(kLogin, 200, R"({"code":0})");
  ASSERT_TRUE(post(kLogin, Json::parse(R"({"username":"ann","n":1})")));
  rig.portal->answer_next(kMe, 200, R"({"code":0})");
  ASSERT_TRUE(get(kMe, "tok-1"));
  ServiceEndpoint settings = dataauth_settings_from_base_url(rig.portal->base_url() + "/");
  settings.tenant = "t1";
  settings.user = "svc";
  ASSERT_TRUE(decide(settings));
  // The same endpoint is sent again with only the key added, so the two decide requests differ in
  // nothing but x-api-key. An unset key must leave the header out altogether, not send it empty.
  settings.api_key = "k-9";
  ASSERT_TRUE(decide(settings));

  const auto requests = rig.portal->requests();
  // ASSERT rather than EXPECT: with fewer requests the indexing below would run past the end of
  // the vector.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"username":"ann","n":1})");
  EXPECT_EQ(requests[0].headers.find("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.find("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.find("user-agent"), "zel-agent-app/0.1");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].headers.find("authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].headers.find("accept"), "application/json");
  EXPECT_EQ(requests[2].path, kDecide);  // the trailing slash of the base URL is gone
  EXPECT_EQ(requests[2].headers.find("x-tenant"), "t1");
  EXPECT_EQ(requests[2].headers.find("x-user"), "svc");
  EXPECT_EQ(requests[2].headers.find("content-type"), "application/json");
  EXPECT_FALSE(requests[2].headers.find("x-api-key"));
  EXPECT_EQ(requests[3].headers.find("x-api-key"), "k-9");
}

// portal_get_json puts base URL and path together without tidying either, unlike
// dataauth_settings_from_base_url, which drops trailing slashes. With the prefix /portal, a base
// ending in a slash asks for /portal//api/auth/me.
TEST_F(PortalClient, BaseUrlIsJoinedAsItStands) {
  fakes::FakePortalServer prefixed(rig.io.get_executor(), "/portal");
  prefixed.answer_next(kMe, 200, R"({"code":0,"data":"prefixed"})");
  EXPECT_EQ(dump(rig.run(portal_get_json(rig.client, prefixed.base_url(), kMe, "t"))), R"("prefixed")");
  // A trailing slash doubles the one of the path: that path is not the portal's.
  const auto doubled = rig.run(portal_get_json(rig.client, prefixed.base_url() + "/", kMe, "t"));
  ASSERT_FALSE(doubled);
  // The wrong path shows up as a Decode error and not as a status error: the GET rule parses the
  // body whatever the status, and this reply is not JSON.
  EXPECT_EQ(doubled.error().kind, PortalError::Kind::Decode);
  // Still one request: the fake does not record the one for the doubled slash.
  EXPECT_EQ(prefixed.requests().size(), 1u);
}

TEST_F(PortalClient, UnreachablePortalIsTransport) {
  // Relies on nothing listening on port 1 of the loopback address. The connection then fails
  // before there is any reply, so neither a status nor a body can decide the error kind.
  const auto got = rig.run(portal_post_json(rig.client, Json::object(), "http://127.0.0.1:1", kLogin));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, PortalError::Kind::Transport);
  EXPECT_FALSE(got.error().message.empty());
}

// The limit is enforced twice: once on the Content-Length header, before the body counts, and once
// on the bytes as they arrive. The two refusals carry different texts, which is how the test tells
// them apart.
TEST_F(PortalClient, BodyLimitByDeclaredLengthAndWhileReading) {
  // No time-out: 32 MiB through a debug build on a loaded machine may take a while.
  net::HttpClientOptions options = app_http_client_options();
  options.timeout = std::chrono::milliseconds(0);
  const auto client = std::make_shared<net::HttpClient>(rig.io.get_executor(), options);
  auto raw = rig.run(fakes::FakeChatServer::start());
  const std::string base = raw->base_url();
  // The two quotes count towards the body, so limit - 2 letters make a JSON text of exactly
  // kPortalBodyLimit bytes.
  const std::string limit_string = "\"" + std::string(kPortalBodyLimit - 2, 'a') + "\"";
  // Declares 33554433 bytes, one more than 32 MiB (33554432), but sends only two. The refusal must
  // therefore come from the header. Its text says 32MB over a limit of 32MB because the size is
  // shown in whole megabytes, rounded down.
  raw->answer(fakes::ScriptedAnswer()
                  .bytes(fakes::http_head(200, {{"Content-Length", "33554433"}}, fakes::BodyFraming::None))
                  .bytes("{}"));
  // The added space makes this body one byte too long. It is harmless white space to a JSON
  // parser, so only the byte count can refuse it.
  raw->answer(fakes::ScriptedAnswer().bytes(fakes::http_head(200)).bytes(limit_string + " "));
  // Exactly the limit, announced as such.
  raw->answer(fakes::ScriptedAnswer().bytes(fakes::http_whole(200, "application/json", limit_string)));

  // The raw server hands out its answers in the order they were queued, whatever the path, so
  // these three calls must keep the order of the scripts above.
  const auto declared = rig.run(portal_post_json(client, Json::object(), base, "/a"));
  EXPECT_EQ(declared,
            PortalResult<Json>(std::unexpected(PortalError::transport("响应体 32MB 超过 32MB 上限"))));
  const auto streamed = rig.run(portal_get_json(client, base, "/b", "t"));
  EXPECT_EQ(streamed, PortalResult<Json>(std::unexpected(PortalError::transport("响应体超过 32MB 上限"))));
  const auto exact = rig.run(portal_get_json(client, base, "/c", "t"));
  ASSERT_TRUE(exact);
  // The parsed string is two characters shorter than the body, since the quotes are gone.
  EXPECT_EQ(exact->get_ref<const std::string&>().size(), kPortalBodyLimit - 2);
  raw->stop();
}

// Builds a session from the log-in reply plus the user record fetched with its token. Fields of
// the reply win over the record, and a record that cannot be had does not fail the log-in.
TEST_F(PortalClient, IdentityFromLogInReply) {
  rig.portal->add_account(
      {"ann", "pw", R"({"user_id":42,"username":"Ann","roles":["a",1,"b"],"must_change_password":true})"});
  struct Case {
    const char* reply;
    PortalResult<AuthSession> session;
    std::size_t me_requests;
  };
  // What the record alone gives: the numeric id 42 as text, and the roles without the entry 1,
  // which is not a string.
  AuthSession ann;
  ann.user_id = "42";
  ann.username = "Ann";
  ann.roles = {"a", "b"};
  ann.access_token = "tok-ann";
  AuthSession from_reply = ann;
  // A refresh token of 7 is accepted as text, a negative expiry is kept as it is, and the
  // fractional refresh_expires_at of 1.5 is dropped. The explicit false in the reply overrides the
  // true in the user record.
  from_reply.refresh_token = "7";
  from_reply.access_expires_at = -5;
  from_reply.must_change_password = false;
  // Here the reply has no flag, so the record's true stands. Both expiry values are left unset:
  // "9" is a string, and 18446744073709551615 does not fit a signed 64-bit integer.
  AuthSession record_flag = ann;
  record_flag.must_change_password = true;
  // With the record refused, the session keeps the typed name, an empty user id and the token from
  // the reply. The flag still comes from the reply, where 1 counts as true.
  AuthSession nobody;
  nobody.username = "typed";
  nobody.access_token = "stale";
  nobody.must_change_password = true;
  // Without a string access_token there is nothing to ask for the record with, so the error comes
  // before any request, hence the 0 in those rows. The number 12 is refused here although
  // refresh_token takes a number.
  const auto missing =
      PortalResult<AuthSession>(std::unexpected(PortalError::decode("认证响应缺少 access_token")));
  const Case cases[] = {
      {R"({"access_token":"tok-ann","refresh_token":7,"access_expires_at":-5,"refresh_expires_at":1.5,"must_change_password":false})",
       from_reply, 1},
      {R"({"access_token":"tok-ann","access_expires_at":"9","refresh_expires_at":18446744073709551615})",
       record_flag, 1},
      {R"({"access_token":"stale","must_change_password":1})", nobody, 1},  // "/api/auth/me" answers 401
      {R"({"refresh_token":"r"})", missing, 0},
      {R"({"access_token":12})", missing, 0},
      {R"("tok")", missing, 0},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    const auto got =
        rig.run(fetch_portal_identity(rig.client, "typed", rig.portal->base_url(), Json::parse(c.reply)));
    EXPECT_EQ(got, c.session) << c.reply;
    const std::size_t now = rig.portal->requests_to(kMe).size();
    // The fake's log keeps growing through the loop, so the difference from the last count gives
    // the requests of this row alone.
    EXPECT_EQ(now - before, c.me_requests) << c.reply;
    before = now;
  }
}

}  // namespace
}  // namespace agent::app::portal_client_test

namespace agent::app::portal_client_test {
namespace {

// The log-in's body holds the password: a 307 or 308 to another origin re-posted it there (the
// application's client follows redirects); now such a redirect fails and the other origin gets
// nothing. On the portal's own origin a redirect is still followed, the body kept for 307/308. The
// GET that carries the user's token is held to the same rule.
TEST_F(PortalClient, ALogInIsRedirectedOnlyOnThePortalsOwnOrigin) {
  // A second fake portal is a different origin, and its request log shows whether anything was
  // sent there.
  fakes::FakePortalServer elsewhere(rig.io.get_executor());
  const Json login = Json::parse(R"({"username":"ann","password":"secret"})");
  for (const unsigned status : {307u, 308u, 302u}) {
    SCOPED_TRACE(status);
    // Each pass queues one redirect and uses it up with one post, which adds three entries to the
    // portal's own log for the count further down.
    rig.portal->redirect_next(kLogin, status, elsewhere.base_url() + kLogin);
    const auto refused = post(kLogin, login);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PortalError::transport(std::string(kPortalForeignRedirectText)));
  }
  // The signed-in user's GET, which carries the token, follows the same rule.
  rig.portal->redirect_next(kMe, 302, elsewhere.base_url() + kMe);
  EXPECT_EQ(get(kMe, "tok-ann").error(), PortalError::transport(std::string(kPortalForeignRedirectText)));
  EXPECT_TRUE(elsewhere.requests().empty());

  // The redirect is queued before the final answer on the same path: the first POST takes the 308
  // and the followed one takes the reply. Swapped, the call would end without following anything.
  rig.portal->redirect_next(kLogin, 308, kLogin);  // a path on the same origin
  rig.portal->answer_next(kLogin, 200, R"({"code":0,"data":{"ok":1}})");
  EXPECT_EQ(dump(post(kLogin, login)), R"({"ok":1})");
  const auto sent = rig.portal->requests_to(kLogin);
  // Three refused log-ins, the redirected one and the one that followed it make five. The last
  // entry shows that a 308 keeps both method and body.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].method, "POST");
  EXPECT_EQ(sent[4].body, base::write_json_value(login));
}

// The Location is resolved against the URL it came from, then scheme, host and port are compared.
// The result is the absolute URL to follow, or nullopt to refuse.
TEST(PortalRedirectTarget, OnlyTheSameSchemeHostAndPort) {
  const std::string from = "https://portal.example/api/auth/login";
  // "next" replaces the last path segment. An explicit :443 equals the https default and is
  // dropped from the result. A leading // keeps the scheme but names a new host. The host is
  // compared whole, so portal.example.evil.example does not pass for its first part, and a
  // Location that cannot be parsed is refused.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/api/auth/login2", "https://portal.example/api/auth/login2"},
      {"next", "https://portal.example/api/auth/next"},
      {"https://portal.example:443/x", "https://portal.example/x"},
      {"http://portal.example/api/auth/login", std::nullopt},  // https to http
      {"https://portal.example:8443/x", std::nullopt},
      {"https://evil.example/api/auth/login", std::nullopt},
      {"//evil.example/x", std::nullopt},
      {"https://portal.example.evil.example/x", std::nullopt},
      {"http://[::1", std::nullopt},
  };
  for (const auto& [location, target] : cases)
    EXPECT_EQ(portal_redirect_target(from, location), target) << location;
}

}  // namespace
}  // namespace agent::app::portal_client_test
