// The streamable HTTP adapter: its shared routines, and each exchange's request and answer
// classification against the scripted fake MCP server.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/mcp/http_adapter.hpp"
#include "agent/mcp/http_headers.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "mcp_rig.hpp"
#include "net/sse_lines.hpp"

namespace {

namespace asio = boost::asio;
using namespace agent::mcp;
using base::Json;
using mcp_test::run;
using Kind = StreamableHttpError::Kind;

// Checks the HTTP adapter on two levels: free functions fed with literal input, and POST, GET and
// DELETE exchanges with a fake server. For an exchange, a test first queues an answer with
// script(), under the RPC method for a POST or the verb for GET and DELETE, then runs the call and
// compares the outcome. What was sent is read back through requests_of(), whose last entry is the
// latest request. Answers that arrive as event streams are collected by drain() before their items
// are checked.
net::HttpHeaders headers_of(std::vector<std::pair<std::string, std::string>> fields) {
  net::HttpHeaders h;
  for (auto& [n, v] : fields) h.add(n, v);
  return h;
}

// The default id 1 matches the id in the scripted JSON-RPC answers below.
Json request_msg(const char* method, int id = 1) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", Json::object()}};
}
// The missing id is what makes this a notification in JSON-RPC; PostClassification relies on it,
// because the same HTTP answer can be fine for a notification and an error for a request.
Json notification_msg(const char* method) { return Json{{"jsonrpc", "2.0"}, {"method", method}}; }

TEST(McpHttpAdapter, AuthChallengeScopeAndStatuses) {
  // An empty kind means that the status is no error at all. For scope, nullopt (none found) and ""
  // (present but empty) are different results.
  struct Case {
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Kind> kind;
    std::string text;
    std::optional<std::string> scope;
  };
  // The rows fix the scope parsing: the parameter name matches in any case while the value keeps
  // its own, an unquoted value stops at a comma or semicolon ("a;b" gives "a"), and a quote left
  // open gives no scope. A challenge with non-ASCII bytes is reported as empty text, yet the 401
  // still counts as a log-in demand.
  const std::vector<Case> cases{
      {401, {}, Kind::AuthRequired, "", std::nullopt},
      {401, {{"WWW-Authenticate", "Bearer realm=\"x\xc3\xa9\""}}, Kind::AuthRequired, "", std::nullopt},
      {401, {{"WWW-Authenticate", "Bearer realm=\"a\""}}, Kind::AuthRequired, "Bearer realm=\"a\"", std::nullopt},
      {403, {{"WWW-Authenticate", "Bearer error=\"insufficient_scope\", Scope=\"Read Write\""}},
       Kind::InsufficientScope, "Bearer error=\"insufficient_scope\", Scope=\"Read Write\"", "Read Write"},
      {403, {{"WWW-Authenticate", "Bearer scope=files:Read,x=1"}}, Kind::InsufficientScope,
       "Bearer scope=files:Read,x=1", "files:Read"},
      {403, {{"WWW-Authenticate", "Bearer scope=a;b"}}, Kind::InsufficientScope, "Bearer scope=a;b", "a"},
      {403, {{"WWW-Authenticate", "Bearer scope=\"\""}}, Kind::InsufficientScope, "Bearer scope=\"\"", ""},
      {403, {{"WWW-Authenticate", "Bearer scope=\"open"}}, Kind::InsufficientScope, "Bearer scope=\"open",
       std::nullopt},
      {403, {{"WWW-Authenticate", "Bearer realm=x"}}, Kind::InsufficientScope, "Bearer realm=x", std::nullopt},
      {307, {}, Kind::Client, "", std::nullopt},
      {200, {}, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto e = parse_auth_challenge(c.status, headers_of(c.headers));
    // Both sides must agree on presence before either is dereferenced; in the 200 row both are
    // empty and the loop moves on.
    ASSERT_EQ(e.has_value(), c.kind.has_value());
    if (!e) continue;
    EXPECT_EQ(e->kind, *c.kind);
    EXPECT_EQ(e->www_authenticate, c.text);
    EXPECT_EQ(e->scope, c.scope);
    // The table has no column for the nested client error, so the redirect's status is compared
    // here.
    if (c.status == 307) {
      EXPECT_EQ(e->client, HttpAdapterError::redirect(307));
    }
  }
}

TEST(McpHttpAdapter, ErrorTextsAndExcerpts) {
  // The second source repeats the first and the third is empty, so one cause is left after the
  // outer text.
  const std::vector<std::string> sources{"connection refused", "connection refused", ""};
  EXPECT_EQ(error_chain_text("error sending request", sources).text, "error sending request：connection refused");
  // The detail brings its own leading "：", so an empty detail leaves just "HTTP 404" with no
  // dangling colon.
  EXPECT_EQ(http_adapter_error_text(HttpAdapterError::status_error(500, "：upstream unavailable")),
            "HTTP 500：upstream unavailable");
  EXPECT_EQ(http_adapter_error_text(HttpAdapterError::status_error(404, "")), "HTTP 404");
  // A body of nothing but whitespace yields an empty excerpt, without the colon that other
  // excerpts start with.
  EXPECT_EQ(error_body_excerpt(" \n\t "), "");
  // U+3000, the ideographic space, counts as whitespace: together with the plain space after it,
  // it collapses to one space, and the trailing newline is trimmed.
  EXPECT_EQ(error_body_excerpt("Not\u3000 Found\n"), "：Not Found");
  std::string long_body;
  // Each newline becomes one space, so the text is still well over the limit of 200 characters.
  // The cut falls after 66 groups of "ab " (198 characters) plus "ab", which makes 200, and then
  // the ellipsis follows.
  for (int i = 0; i < 100; ++i) long_body += "ab\n";  // 300 characters
  const std::string excerpt = error_body_excerpt(long_body);
  std::string expected = "：";
  for (int i = 0; i < 66; ++i) expected += "ab ";
  expected += "ab…";
  EXPECT_EQ(excerpt, expected);
  // Characters, not bytes.
  EXPECT_EQ(error_body_excerpt(std::string(201, 'x')).size(), std::string("：").size() + 200 + 3);
  EXPECT_EQ(sse_body_error_text({SseBodyError::Kind::TooLarge, {}, 16777216}), "SSE 单事件超过 16777216 字节上限");
}

TEST(McpHttpAdapter, DiscoverRejectionBecomesAnErrorAnswer) {
  // An id other than the helper's default shows that the answer's id is taken from the probe.
  const Json probe = request_msg("server/discover", 7);
  // "Not Found" is no JSON-RPC message, so an error is made up from the method name and the
  // status, with code -32600.
  auto plain = discover_rejected_to_rpc_error(probe, false, 404, "Not Found");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["id"], 7);
  EXPECT_EQ((*plain)["error"]["code"], -32600);
  EXPECT_EQ((*plain)["error"]["message"], "server/discover rejected with HTTP 404");
  // Here the body holds a JSON-RPC error of its own: it is passed on whole, data included, and
  // only its null id is replaced by the probe's 7.
  auto rpc = discover_rejected_to_rpc_error(
      probe, false, 400, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request","data":1},"id":null})");
  ASSERT_TRUE(rpc);
  EXPECT_EQ((*rpc)["id"], 7);
  EXPECT_EQ((*rpc)["error"], (Json{{"code", -32000}, {"message", "Bad Request"}, {"data", 1}}));
  // These four calls differ from the converted ones in the flag, the status (401, then 500) or the
  // method. Each must return nothing, which leaves the answer to the ordinary error handling.
  EXPECT_FALSE(discover_rejected_to_rpc_error(probe, true, 404, ""));
  EXPECT_FALSE(discover_rejected_to_rpc_error(probe, false, 401, ""));
  EXPECT_FALSE(discover_rejected_to_rpc_error(probe, false, 500, ""));
  EXPECT_FALSE(discover_rejected_to_rpc_error(request_msg("initialize"), false, 404, ""));
  // Anything but whitespace after the JSON value spoils the message; the next line shows that
  // trailing spaces, line ends and tabs do not.
  EXPECT_FALSE(decode_server_message(R"({"jsonrpc":"2.0","id":1,"result":{}} x)"));
  EXPECT_TRUE(decode_server_message("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}} \r\n\t"));
}

TEST(McpHttpAdapter, EventParserKeepsIdsOfEmptyEvents) {
  net::SseEventParser parser;
  std::vector<net::SseEvent> events;
  auto keep = [&](net::SseEvent e) { events.push_back(std::move(e)); };
  // The chunk ends inside the field name "data", so the parser has to hold "da" until the next
  // feed completes the line. It also mixes LF and CRLF line ends and puts a comment line between
  // the events.
  parser.feed("id: 1\ndata:\n\n: comment\nevent: note\nid: 2\nretry: 250\ndata: a\r\nda", keep);
  parser.feed("ta: b\n\n", keep);
  ASSERT_EQ(events.size(), 2u);
  // An event with empty data is still handed out, because its id may be the one a later reconnect
  // has to resume from.
  EXPECT_EQ(events[0].id, "1");
  EXPECT_EQ(events[0].data, "");
  EXPECT_EQ(events[1].type, "note");
  // Two data lines in one event are joined by a newline.
  EXPECT_EQ(events[1].data, "a\nb");
  EXPECT_EQ(events[1].id, "2");
  EXPECT_EQ(events[1].retry_ms, 250u);
}

TEST(McpHttpAdapter, CustomHeaders) {
  // Names are trimmed and compared without regard to case, so the second key replaces "one" with
  // "two". Reserved and blank names are skipped without an error, and the tab in the last value
  // does not make the build fail.
  auto built = build_custom_headers({{" X-Api-Key ", "one"},
                                     {"x-api-key", "two"},
                                     {"MCP-Param-Region", "eu"},
                                     {"Accept", "x"},
                                     {"   ", "skipped"},
                                     {"Authorization", "Bearer t"},
                                     {"X-Tab", "a\tb"}});
  ASSERT_TRUE(built);
  // Seven entries go in: one merges with an earlier one and three are skipped, which leaves three.
  EXPECT_EQ(built->fields().size(), 3u);
  EXPECT_EQ(built->find("x-api-key"), "two");
  EXPECT_EQ(built->find("authorization"), "Bearer t");
  EXPECT_FALSE(built->find("accept"));
  // Unlike a reserved name, a line break in a value fails the whole build. The message names the
  // header but does not repeat the value.
  auto bad_value = build_custom_headers({{"X-A", "a\nb"}});
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(mcp_error_display(bad_value.error()), "配置错误: 请求头「X-A」的值含非法字符（换行、控制字符等）");
  // An inner space is not trimmed away, so this name is refused.
  auto bad_name = build_custom_headers({{"X A", "v"}});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(mcp_error_display(bad_name.error()), "配置错误: 请求头名「X A」不合法");
}

TEST(McpHttpAdapter, TransportErrorTexts) {
  struct Case {
    StreamableHttpError error;
    std::string display;
  };
  // content_type stays unset here and is shown as 缺失; the copy below differs only in having a
  // type.
  StreamableHttpError no_type = StreamableHttpError::of_kind(Kind::UnexpectedContentType);
  StreamableHttpError html = no_type;
  html.content_type = "text/html";
  StreamableHttpError blank_auth = StreamableHttpError::of_kind(Kind::AuthRequired);
  // A challenge of blanks is treated like a missing one and gives the general log-in text.
  blank_auth.www_authenticate = "  ";
  // A missing scope is shown to the user as a log-in demand too, with the challenge quoted.
  StreamableHttpError auth = StreamableHttpError::of_kind(Kind::InsufficientScope);
  auth.www_authenticate = "Bearer scope=\"a\"";
  // The hint about the /mcp endpoint belongs to 404 and 405, the statuses a wrong URL tends to
  // give; the 500 row must come out without it.
  const std::vector<Case> cases{
      {StreamableHttpError::of(HttpAdapterError::status_error(404, "：Not Found")),
       "HTTP 错误（HTTP 404：Not Found——该地址不接受 Streamable HTTP 请求，请改用服务器的 /mcp 端点）"},
      {StreamableHttpError::of(HttpAdapterError::status_error(405, "")),
       "HTTP 错误（HTTP 405——该地址不接受 Streamable HTTP 请求，请改用服务器的 /mcp 端点）"},
      {StreamableHttpError::of(HttpAdapterError::status_error(500, "：boom")), "HTTP 错误（HTTP 500：boom）"},
      {StreamableHttpError::of(HttpAdapterError::redirect(302)), "远端重定向 302（已按治理策略拒绝跟随）"},
      {StreamableHttpError::of(HttpAdapterError::transport("error sending request：connection refused")),
       "HTTP 错误（error sending request：connection refused）"},
      {no_type, "协议错误: 服务端返回了非 MCP 响应（Content-Type：缺失）——请核对 URL 是否指向 MCP 端点"},
      {html, "协议错误: 服务端返回了非 MCP 响应（Content-Type：text/html）——请核对 URL 是否指向 MCP 端点"},
      {blank_auth, "需要登录：服务端要求登录"},
      {auth, "需要登录：服务端要求鉴权：Bearer scope=\"a\""},
      {StreamableHttpError::of_kind(Kind::SessionExpired), "HTTP 错误（会话已失效：HTTP 404，自动重建未成功，请重连）"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_error_display(http_error_to_mcp_error(c.error)), c.display);
}

// ---------------------------------------------------------------------------------------------
// Against the fake server.

class McpHttpAdapterServer : public ::testing::Test {
 protected:
  // Declared first because the server and the adapter are built from its executor; members are
  // destroyed in reverse order, so it also outlives them.
  base::Runtime rt;
  fakes::FakeMcpHttpServer server{rt.executor()};
  HttpAdapter adapter{std::make_shared<net::HttpClient>(rt.executor())};

  // With the defaults, a bare post(message) carries no session id and no extra headers, like the
  // first contact with a server.
  HttpOutcome<PostAnswer> post(const Json& message, std::optional<std::string> session = std::nullopt,
                               HeaderMap headers = {}, std::uint64_t limit = kMaxEventBytes) {
    return run(rt, post_streamable_http(adapter, server.url(), message, std::move(session), std::nullopt, headers,
                                        limit));
  }
  std::vector<EventItem> drain(EventStream& stream) {
    return run(rt, drain_stream(stream));
  }
  // Gathers items until End or Idle, neither of which is stored. An Error is stored together with
  // the one item that follows it, so a caller can check what the stream does after failing. The
  // stream is taken by reference and must stay alive until the coroutine is done.
  static asio::awaitable<std::vector<EventItem>> drain_stream(EventStream& stream) {
    std::vector<EventItem> items;
    for (;;) {
      EventItem item = co_await stream.next(std::chrono::seconds(10));
      if (item.kind == EventItem::Kind::End || item.kind == EventItem::Kind::Idle) break;
      items.push_back(std::move(item));
      if (items.back().kind == EventItem::Kind::Error) {
        // Whatever comes next is kept, even an End, which the loop itself would have dropped.
        items.push_back(co_await stream.next(std::chrono::seconds(1)));
        break;
      }
    }
    co_return items;
  }
};

// Takes the response by value, so the caller's original keeps its type; used to give a body a
// label that does not fit it.
net::HttpResponse with_type(net::HttpResponse r, const char* type) {
  r.headers.set("Content-Type", type);
  return r;
}

TEST_F(McpHttpAdapterServer, PostRequestHeadersAndAnswers) {
  HeaderMap headers;
  headers.set("X-Api-Key", "k");
  // No session is passed, and the fake's answer to initialize assigns "s-1", which must come back
  // in the outcome.
  auto init = post(request_msg("initialize"), std::nullopt, headers);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->kind, PostAnswer::Kind::Message);
  EXPECT_EQ(init->session_id, "s-1");
  auto sent = server.requests_of("POST").back();
  EXPECT_EQ(sent.headers.find("accept"), "text/event-stream, application/json");
  EXPECT_EQ(sent.headers.find("content-type"), "application/json");
  EXPECT_EQ(sent.headers.find("x-api-key"), "k");
  // None of these three may be invented by the adapter: no session or version exists yet, and no
  // authorization was given.
  EXPECT_FALSE(sent.headers.find("mcp-session-id"));
  EXPECT_FALSE(sent.headers.find("authorization"));
  EXPECT_FALSE(sent.headers.find("mcp-protocol-version"));

  // The probe refused with 400 and a JSON-RPC error under id null: an error under the probe's id.
  auto probe = post(request_msg("server/discover", 9));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->message["id"], 9);
  // The code comes from the fake's own JSON-RPC error; a refusal without one would have produced
  // -32600.
  EXPECT_EQ(probe->message["error"]["code"], -32000);

  auto call = post(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
                        {"params", Json{{"name", "echo"}, {"arguments", Json{{"message", "hi"}}}}}},
                   "s-1");
  ASSERT_TRUE(call);
  // Checked with ASSERT because the stream pointer is dereferenced next.
  ASSERT_EQ(call->kind, PostAnswer::Kind::Stream);
  auto items = drain(*call->stream);
  ASSERT_FALSE(items.empty());
  // In a stream, the JSON-RPC answer travels as the data of an event, so it has to be parsed out
  // of there.
  EXPECT_EQ(Json::parse(items[0].event.data)["result"]["content"][0]["text"], "Echo: hi");
  EXPECT_EQ(server.requests_of("POST").back().headers.find("mcp-session-id"), "s-1");
}

TEST_F(McpHttpAdapterServer, PostClassification) {
  const Json req = request_msg("tools/list");
  const Json note = notification_msg("notifications/progress");
  // Labelled as JSON, but "ok" does not parse. A notification needs no answer, so this is accepted
  // for one; for a request it is an error, checked after the loop.
  auto json_ok = with_type(net::HttpResponse::text(200, "ok"), "application/json");
  auto error_500 = net::HttpResponse::json(500, R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"x"}})");
  auto session_bad = net::HttpResponse::json(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // A session id with non-ASCII bytes is dropped while the answer itself stays valid; the empty id
  // below is kept as an empty string.
  session_bad.headers.set("Mcp-Session-Id", "caf\xc3\xa9");
  auto session_empty = net::HttpResponse::json(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  session_empty.headers.set("Mcp-Session-Id", "");
  auto redirect = net::HttpResponse::text(307, "moved");
  // The redirect must be reported, not followed, so nothing has to be listening at this location.
  redirect.headers.set("Location", "http://127.0.0.1:1/elsewhere");
  std::string long_body;
  // 300 letters without whitespace, so the expected excerpt is exactly the first 200 and an
  // ellipsis.
  for (int i = 0; i < 300; ++i) long_body += static_cast<char>('a' + i % 26);

  // A row fills either answer or error; a set error means that the call has to fail.
  struct Case {
    const char* name;
    net::HttpResponse response;
    Json message;
    std::optional<std::string> session;
    std::optional<PostAnswer::Kind> answer;
    std::optional<StreamableHttpError> error;
  };
  StreamableHttpError no_type = StreamableHttpError::of_kind(Kind::UnexpectedContentType);
  StreamableHttpError html_type = no_type;
  html_type.content_type = "text/html; charset=utf-8";
  std::vector<Case> cases;
  // A 202 settles the matter before the body is looked at, even though the message was a request.
  cases.push_back({"202 with a body", net::HttpResponse::json(202, "{}"), req, {}, PostAnswer::Kind::Accepted, {}});
  cases.push_back({"204", net::HttpResponse::empty(204), req, {}, PostAnswer::Kind::Accepted, {}});
  cases.push_back({"length 0 to a notification", net::HttpResponse::empty(200), note, {}, PostAnswer::Kind::Accepted, {}});
  // The empty 200 accepted for a notification fails for a request, which is owed an answer; the
  // error has no content type because none was sent.
  cases.push_back({"length 0 to a request", net::HttpResponse::empty(200), req, {}, {}, no_type});
  cases.push_back({"text/html", net::HttpResponse::text(200, "<p>", "text/html; charset=utf-8"), req, {}, {}, html_type});
  cases.push_back({"ok to a notification", json_ok, note, {}, PostAnswer::Kind::Accepted, {}});
  cases.push_back({"404 without session", net::HttpResponse::text(404, "Not Found"), req, {}, {},
                   StreamableHttpError::of(HttpAdapterError::status_error(404, "：Not Found"))});
  // The response equals that of the row before last's 404 case in status and body; only the
  // session id sent along turns it into an expired session, and the excerpt is gone from the
  // error.
  cases.push_back({"404 with session", net::HttpResponse::text(404, "Not Found"), req, "s-9", {},
                   StreamableHttpError::of_kind(Kind::SessionExpired)});
  cases.push_back({"405", net::HttpResponse::text(405, ""), req, {}, {},
                   StreamableHttpError::of(HttpAdapterError::status_error(405, ""))});
  // A JSON-RPC error in the body outranks the status 500, so the caller receives it as an ordinary
  // message.
  cases.push_back({"500 JSON-RPC", error_500, req, {}, PostAnswer::Kind::Message, {}});
  cases.push_back({"500 long", net::HttpResponse::text(500, long_body), req, {}, {},
                   StreamableHttpError::of(HttpAdapterError::status_error(500, "：" + long_body.substr(0, 200) + "…"))});
  cases.push_back({"307", redirect, req, {}, {}, StreamableHttpError::of(HttpAdapterError::redirect(307))});
  cases.push_back({"bad session id", session_bad, req, {}, PostAnswer::Kind::Message, {}});
  cases.push_back({"empty session id", session_empty, req, {}, PostAnswer::Kind::Message, {}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued under the message's own method, so the post that follows picks it up. The response is
    // moved out, which is why the loop takes its rows by non-const reference.
    server.script(c.message["method"].get<std::string>(), std::move(c.response));
    auto got = post(c.message, c.session);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got) << streamable_http_error_text(got.error());
    EXPECT_EQ(got->kind, *c.answer);
    // Two rows have a further check that is selected by name, so these strings must stay equal to
    // the names in the table.
    if (std::string(c.name) == "bad session id") {
      EXPECT_FALSE(got->session_id);
    }
    if (std::string(c.name) == "empty session id") {
      EXPECT_EQ(got->session_id, "");
    }
  }
  // The table row took a copy of json_ok, so it is still intact here.
  server.script("tools/list", json_ok);
  auto bad = post(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::UnexpectedServerResponse);
  // The part between the brackets is not compared, so only the fixed beginning and the excerpt of
  // the body at the end are pinned.
  EXPECT_TRUE(bad.error().text.starts_with("响应不是合法的 JSON-RPC 消息（")) << bad.error().text;
  EXPECT_TRUE(bad.error().text.ends_with("）：ok")) << bad.error().text;
}

TEST_F(McpHttpAdapterServer, OversizedEventIsCut) {
  // The line is counted with its field name and line end: 6 bytes of "data: ", the payload and 1
  // newline, so a payload of limit - 7 makes exactly the limit and limit - 6 makes one more.
  const std::string fits = "data: " + std::string(kMaxEventBytes - 7, 'x') + "\n";  // exactly the limit
  const std::string over = "data: " + std::string(kMaxEventBytes - 6, 'y') + "\n";  // one byte more
  std::vector<std::string> chunks;
  // Pieces of 1 MiB force the count to run across chunks: the first line fills 16 of them, the
  // second needs a 17th that holds only its newline.
  auto split = [&](const std::string& text) {
    for (std::size_t at = 0; at < text.size(); at += 1 << 20) chunks.push_back(text.substr(at, 1 << 20));
  };
  split(fits);
  // The blank line closes the first event. It does not count towards the limit, and the count has
  // to start again afterwards, or the second event would fail far too early.
  chunks.push_back("\n");
  split(over);
  // Would be a complete event of its own; its absence from the items shows that the stream stops
  // at the error instead of skipping ahead.
  chunks.push_back("\ndata: after\n\n");
  server.script("tools/list", fakes::sse_response(std::move(chunks)));
  auto got = post(request_msg("tools/list"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->kind, PostAnswer::Kind::Stream);
  auto items = drain(*got->stream);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, EventItem::Kind::Event);
  // The data is the payload alone, without the 6 bytes of field name and the newline.
  EXPECT_EQ(items[0].event.data.size(), kMaxEventBytes - 7);
  ASSERT_EQ(items[1].kind, EventItem::Kind::Error);
  EXPECT_EQ(sse_body_error_text(items[1].error), "SSE 单事件超过 16777216 字节上限");
  EXPECT_EQ(items[2].kind, EventItem::Kind::End);
}

TEST_F(McpHttpAdapterServer, EventStreamGetAndSessionDelete) {
  auto get = [&](std::optional<std::string> session, std::optional<std::string> last, HeaderMap headers = {}) {
    return run(rt, get_event_stream(adapter, server.url(), std::move(session), std::move(last), std::nullopt,
                                    headers, kMaxEventBytes));
  };
  auto del = [&](std::string session) {
    return run(rt, delete_http_session(adapter, server.url(), std::move(session), std::nullopt, {}));
  };
  // No queued stream: 405, the no-event-stream error; a DELETE answered 405 succeeds.
  auto none = get(std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::NoEventStream);
  const auto plain = server.requests_of("GET").back();
  EXPECT_FALSE(plain.headers.find("mcp-session-id"));
  EXPECT_FALSE(plain.headers.find("last-event-id"));
  EXPECT_FALSE(plain.headers.find("authorization"));
  // A server may answer 405 when it does not let clients end sessions, so this counts as success.
  server.script("DELETE", net::HttpResponse::empty(405));
  EXPECT_TRUE(del("s-1"));
  EXPECT_EQ(server.requests_of("DELETE").back().headers.find("mcp-session-id"), "s-1");
  EXPECT_FALSE(server.requests_of("DELETE").back().headers.find("content-type"));
  server.script("DELETE", net::HttpResponse::text(500, "x"));
  auto failed = del("s-1");
  ASSERT_FALSE(failed);
  // The body "x" is left out of the error, whereas a failed POST quotes an excerpt.
  EXPECT_EQ(failed.error(), StreamableHttpError::of(HttpAdapterError::status_error(500, "")));

  struct Case {
    net::HttpResponse response;
    std::optional<StreamableHttpError> error;
  };
  StreamableHttpError html = StreamableHttpError::of_kind(Kind::UnexpectedContentType);
  html.content_type = "text/html";
  StreamableHttpError untyped = StreamableHttpError::of_kind(Kind::UnexpectedContentType);
  auto challenge = net::HttpResponse::text(401, "");
  challenge.headers.set("WWW-Authenticate", "Bearer realm=\"r\"");
  StreamableHttpError auth = StreamableHttpError::of_kind(Kind::AuthRequired);
  auth.www_authenticate = "Bearer realm=\"r\"";
  std::vector<Case> cases;
  // Parameters after the media type do not matter, and a GET answer labelled application/json is
  // still read as an event stream.
  cases.push_back({with_type(fakes::sse_response({"data: {}\n\n"}), "text/event-stream; charset=utf-8"), {}});
  cases.push_back({with_type(fakes::sse_response({"data: {}\n\n"}), "application/json"), {}});
  cases.push_back({net::HttpResponse::text(200, "<p>", "text/html"), html});
  cases.push_back({net::HttpResponse::empty(200), untyped});
  cases.push_back({net::HttpResponse::text(500, "body"), StreamableHttpError::of(HttpAdapterError::status_error(500, ""))});
  // A 404 stays a plain status error here although a session id is sent; the same situation on a
  // POST means an expired session.
  cases.push_back({net::HttpResponse::text(404, "body"), StreamableHttpError::of(HttpAdapterError::status_error(404, ""))});
  cases.push_back({challenge, auth});
  cases.push_back({net::HttpResponse::text(302, ""), StreamableHttpError::of(HttpAdapterError::redirect(302))});
  // The request headers are checked before the outcome, so they are pinned for the failing rows as
  // well.
  for (auto& c : cases) {
    server.script("GET", std::move(c.response));
    HeaderMap headers;
    headers.set("mcp-protocol-version", "2025-11-25");
    auto got = get("s-1", "e-7", headers);
    const auto sent = server.requests_of("GET").back();
    EXPECT_EQ(sent.headers.find("last-event-id"), "e-7");
    EXPECT_EQ(sent.headers.find("mcp-session-id"), "s-1");
    EXPECT_EQ(sent.headers.find("mcp-protocol-version"), "2025-11-25");
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got);
      // The first dereference gives the pointer held by the outcome, the second the stream itself.
      auto items = drain(**got);
      ASSERT_FALSE(items.empty());
      EXPECT_EQ(items[0].event.data, "{}");
    }
  }
}

TEST_F(McpHttpAdapterServer, RefusedConnectionIsATransportError) {
  // Uses an adapter of its own and an address other than the fake's, on a port where no listener
  // is expected.
  HttpAdapter lost{std::make_shared<net::HttpClient>(rt.executor())};
  auto got = run(rt, post_streamable_http(lost, "http://127.0.0.1:1/mcp", request_msg("initialize"), std::nullopt,
                                          std::nullopt, {}, kMaxEventBytes));
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().kind, Kind::Client);
  EXPECT_EQ(got.error().client.kind, HttpAdapterError::Kind::Transport);
  // The cause after the prefix depends on the system, so only the beginning is compared.
  EXPECT_TRUE(mcp_error_display(http_error_to_mcp_error(got.error())).starts_with("HTTP 错误（error sending request"));
}

}  // namespace
