// The workbench server's gate, route table and API routes over loopback, in front of a fake agent
// application.
#include <gtest/gtest.h>

#include "app/agent_host/workbench_gate.hpp"
#include "app/agent_host/workbench_routes.hpp"
#include "workbench_rig.hpp"

namespace workbench_test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class WorkbenchGate : public WorkbenchRig {};

TEST_F(WorkbenchGate, HostValuesOnEveryRoute) {
  write_file(ui_dir() / "index.html", "<p>");
  const std::pair<std::string, unsigned> cases[] = {
      {"127.0.0.1:51234", 200},   {"localhost", 200},         {"127.0.0.1", 200},
      {"localhost:8765", 200},    {"localhost.example", 403}, {"localhost.example:8765", 403},
      {"127.0.0.10:5", 403},      {"[::1]:51234", 403},       {"LOCALHOST", 403},
      {"10.0.0.5:8765", 403},     {"localhost:", 403},        {"localhost:80x", 403},
      {"localhost\xC3\xA9", 403},
  };
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host);
    const Reply api =
        http("POST", "/api", {{"Host", host}, {"Authorization", "Bearer tok"}}, R"({"cmd":"x"})");
    EXPECT_EQ(api.status, status);
    const Reply index = http("GET", "/", {{"Host", host}});
    EXPECT_EQ(index.status, status);
    if (status == 403) {
      EXPECT_EQ(api.body, "");
      EXPECT_EQ(index.body, "");
    }
  }
  // This goes over the raw socket because the request must carry no Host at all. "Connection:
  // close" matters, since raw() reads until the server closes the connection.
  const std::string no_host =
      raw("POST /api HTTP/1.1\r\nAuthorization: Bearer tok\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}");
  EXPECT_TRUE(no_host.starts_with("HTTP/1.1 403")) << no_host;
  // Four of the thirteen hosts are admitted and each sends one POST; the index requests are not
  // dispatched, and the request without a Host is refused.
  EXPECT_EQ(backend->requests.size(), 4u) << "only the admitted requests reach the dispatcher";
}

TEST_F(WorkbenchGate, TokenRulesInOrder) {
  // Values are compared as they are written: "to%6B" would decode to "tok" but is refused, as are
  // a second blank after "Bearer" and a lower-case "bearer". The token in a Referer must stand in
  // the query, not in the path. The last row shows that a wrong Authorization does not end the
  // check, because the cookie can still admit the request.
  const std::pair<Headers, unsigned> cases[] = {
      {{}, 403},
      {{{"Authorization", "Bearer tok"}}, 200},
      {{{"Authorization", "Bearer  tok"}}, 403},
      {{{"Authorization", "bearer tok"}}, 403},
      {{{"Authorization", "Bearer to"}}, 403},
      {{{"Authorization", "Bearer tokk"}}, 403},
      {{{"Referer", "http://127.0.0.1:1/?t=tok"}}, 200},
      {{{"Referer", "http://127.0.0.1:1/?a=1&t=tok&b=2"}}, 200},
      {{{"Referer", "http://127.0.0.1:1/?a=1&t=tok"}}, 200},
      {{{"Referer", "http://127.0.0.1:1/?t=to%6B"}}, 403},
      {{{"Referer", "http://127.0.0.1:1/?t=tokX"}}, 403},
      {{{"Referer", "http://127.0.0.1:1/t=tok"}}, 403},
      {{{"Cookie", "zelt=tok"}}, 200},
      {{{"Cookie", "a=1; zelt=tok; b=2"}}, 200},
      {{{"Cookie", "myzelt=tok"}}, 200},
      {{{"Cookie", "zelt=to"}}, 403},
      {{{"Cookie", "zelt=Tok"}}, 403},
      {{{"Authorization", "Bearer bad"}, {"Cookie", "zelt=tok"}}, 200},
  };
  for (const auto& [headers, status] : cases) {
    // The label names the last header, which in the row with two headers is the one that admits
    // the request.
    SCOPED_TRACE(headers.empty() ? "none" : headers.back().first + ": " + headers.back().second);
    EXPECT_EQ(http("POST", "/api", headers, "{}").status, status);
  }
  // The request's own query is never consulted.
  EXPECT_EQ(http("POST", "/api?t=tok", {}, "{}").status, 403u);
  EXPECT_EQ(http("GET", "/api/attachment?t=tok&session_id=s&path=p").status, 403u);
  EXPECT_EQ(http("POST", "/api/att/upload?t=tok&name=a.txt", {}, "x").status, 403u);
  EXPECT_EQ(http("GET", "/api/subscribe?t=tok").status, 403u);
  EXPECT_EQ(http("POST", "/api/stream?t=tok", {}, "{}").status, 403u);
}

TEST_F(WorkbenchGate, WithoutATokenOnlyOwnPagesMayPost) {
  // start() stops the server that SetUp made and binds a new one to a port the system picks, so
  // the origins below can be built only after this call.
  start({.token = ""});
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::pair<Headers, unsigned> cases[] = {
      {{}, 200},
      {{{"Origin", own}}, 200},
      {{{"Origin", "http://localhost:" + std::to_string(port)}}, 200},
      {{{"Origin", "quorvel://localhost"}}, 200},
      {{{"Origin", "https://example.com"}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", own}, {"Content-Type", "application/x-www-form-urlencoded"}}, 200},
  };
  for (const auto& [headers, status] : cases) {
    SCOPED_TRACE(headers.empty() ? "none" : headers.front().second);
    const Reply reply = http("POST", "/api", headers, R"({"cmd":"list_sessions"})");
    EXPECT_EQ(reply.status, status);
  }
  EXPECT_EQ(http("POST", "/api/stream", {{"Origin", "https://example.com"}}, "{}").status, 403u);
  // A foreign Origin is refused on a plain GET of the index too, not just on posts.
  EXPECT_EQ(http("GET", "/", {{"Origin", "https://example.com"}}).status, 403u);
  // Five rows expect 200; the refused ones never got as far as the dispatcher.
  EXPECT_EQ(backend->requests.size(), 5u);

  // With a token, another page's request passes as the rules say, with the open cross-origin answer.
  start({});
  const Reply foreign =
      http("POST", "/api", {{"Origin", "https://example.com"}, {"Authorization", "Bearer tok"}}, "{}");
  EXPECT_EQ(foreign.status, 200u);
  EXPECT_EQ(foreign.header("access-control-allow-origin"), "*");
}

// These cases call the gate's functions directly, so the headers arrive exactly as built, without
// the HTTP layer tidying them first.
TEST(WorkbenchGateRules, EmptyTokenAdmitsAndOnlyFirstHeadersCount) {
  net::HttpHeaders none;
  EXPECT_TRUE(app::agent_host::check_workbench_token("", none, 1));
  // The matching value comes second and does not help: the first Authorization header alone is
  // looked at. The two Host headers below follow the same rule.
  net::HttpHeaders two;
  two.add("Authorization", "Bearer nope");
  two.add("Authorization", "Bearer tok");
  EXPECT_FALSE(app::agent_host::check_workbench_token("tok", two, 1));
  net::HttpHeaders hosts;
  hosts.add("Host", "evil.example");
  hosts.add("Host", "localhost");
  EXPECT_FALSE(app::agent_host::is_local_host(hosts));
  net::HttpHeaders spaced;  // the HTTP layer trims a trailing space before a route sees it
  spaced.add("Authorization", "Bearer tok ");
  EXPECT_FALSE(app::agent_host::check_workbench_token("tok", spaced, 1));
  net::HttpHeaders tab;
  tab.add("Cookie", "a=\t; zelt=tok");
  EXPECT_TRUE(app::agent_host::check_workbench_token("tok", tab, 1));
  // A tab in the cookie above does no harm, but the two non-ASCII bytes here make the whole header
  // unusable, although it contains the right token.
  net::HttpHeaders high;
  high.add("Cookie", "a=\xC3\xA9; zelt=tok");
  EXPECT_FALSE(app::agent_host::check_workbench_token("tok", high, 1));
}

class WorkbenchRoutes : public WorkbenchRig {};

TEST_F(WorkbenchRoutes, TableLayersAndHead) {
  EXPECT_EQ(http("GET", "/api", {{"Authorization", "Bearer tok"}}).status, 405u);
  // This request carries no token and still gets 404 rather than 403, so an unmatched path is
  // answered before any token is asked for.
  const Reply unknown = http("GET", "/api/nothing");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "");
  EXPECT_EQ(http("DELETE", "/").status, 405u);
  // The cross-origin headers appear even on this 404, which shows that the layer wraps the whole
  // table and not just the routes that match.
  EXPECT_EQ(unknown.header("access-control-allow-origin"), "*");
  EXPECT_EQ(unknown.header("vary"), "origin, access-control-request-method, access-control-request-headers");

  // A preflight is the layer's, even from a Host the gate would refuse; the POST is not.
  const Reply preflight = http("OPTIONS", "/api",
                               {{"Host", "evil.example"},
                                {"Origin", "https://example.com"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "authorization"}});
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
  // Browsers do not accept a wildcard origin for requests with credentials, so allowing them next
  // to the "*" above would have no use.
  EXPECT_FALSE(preflight.has("access-control-allow-credentials"));
  EXPECT_TRUE(backend->requests.empty());
  EXPECT_EQ(http("POST", "/api", {{"Host", "evil.example"}, {"Authorization", "Bearer tok"}}, "{}").status,
            403u);

  write_file(ui_dir() / "index.html", "<html>");
  const Reply get = http("GET", "/");
  // The raw socket shows the answer byte by byte, so the test can see that nothing follows the
  // head.
  const std::string head = raw("HEAD /?t=tok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // A HEAD answer must announce the length that the GET would have. It is compared with the body
  // the GET returned, not with the size of the file written above.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(get.body.size()) + "\r\n"), std::string::npos)
      << head;
  // The cookie set here is the one that the token rules accept, so a page opened with its token in
  // the address can make its later requests without repeating it.
  EXPECT_NE(head.find("set-cookie: zelt=tok; Path=/; HttpOnly; SameSite=Strict\r\n"), std::string::npos)
      << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body follows the head";
}

class WorkbenchApi : public WorkbenchRig {};

TEST_F(WorkbenchApi, BodyGoesThroughUnchangedAndFailuresAreTheirOwn) {
  const Headers bearer = {{"Authorization", "Bearer tok"}};
  // The fake's default answer returns the request text as a JSON string, so the reply shows
  // exactly what reached the dispatcher; an empty body arrives as an empty string and is not
  // refused on the way.
  const Reply empty = http("POST", "/api", bearer, "");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.header("content-type"), "application/json");
  EXPECT_EQ(empty.body, R"({"ok":true,"data":""})");
  // The uneven spacing is deliberate: parsing the body and writing it out again would lose it, and
  // the comparison below would fail.
  const std::string text = "{ \"cmd\" : \"list_sessions\", \"x\":\"é\" }";
  EXPECT_EQ(http("POST", "/api", bearer, text).body, R"({"ok":true,"data":)" + Json(text).dump() + "}");
  ASSERT_EQ(backend->requests.size(), 2u);
  EXPECT_EQ(backend->requests[1], text);

  // From here the dispatcher itself fails. The client still gets status 200, and the failure shows
  // only in the JSON, behind the prefix "task failed: ".
  backend->answer = [](const std::string&) {
    return base::Result<std::string>(base::fail("panicked at 'boom'"));
  };
  const Reply failed = http("POST", "/api", bearer, "{}");
  EXPECT_EQ(failed.status, 200u);
  EXPECT_EQ(failed.header("content-type"), "application/json");
  EXPECT_EQ(failed.body, R"({"ok":false,"error":"task failed: panicked at 'boom'"})");

  // The gate answers on the head, before the body is read; an admitted body that is not UTF-8 gets
  // the reader's answer.
  const std::string not_utf8 = "{\"a\":\"\xFF\"}";
  EXPECT_EQ(http("POST", "/api", {{"Host", "evil.example"}}, not_utf8).status, 403u);
  const Reply bad = http("POST", "/api", bearer, not_utf8);
  EXPECT_EQ(bad.status, 400u);
  // The six bytes {"a":" take indexes 0 to 5, so the invalid byte is at index 6.
  EXPECT_EQ(bad.body, "Request body didn't contain valid UTF-8: invalid utf-8 sequence from index 6");
  // The three are the empty body, the spaced text and the failed call; neither of the requests
  // with invalid UTF-8 was dispatched.
  EXPECT_EQ(backend->requests.size(), 3u);
}

class WorkbenchStream : public WorkbenchRig {};

TEST_F(WorkbenchStream, BodiesThatParseAndThatDoNot) {
  // A missing or repeated field, a null list, a wrong type and text after the closing brace all
  // fail. An unknown field and a trailing newline are accepted, and an array is read by position:
  // session first, then text.
  const std::pair<std::string, bool> cases[] = {
      {"{}", false},
      {R"({"session_id":"s"})", false},
      {R"({"session_id":"s","text":"hi"} x)", false},
      {R"({"session_id":"s","text":"hi","text":"again"})", false},
      {R"({"session_id":"s","text":"hi","images":null})", false},
      {R"({"session_id":1,"text":"hi"})", false},
      {"not json", false},
      {R"({"session_id":"s","text":"hi"})", true},
      {"{\"session_id\":\"s\",\"text\":\"hi\",\"extra\":1}\n", true},
      {R"(["s","hi"])", true},
  };
  std::size_t started = 0;
  for (const auto& [body, parses] : cases) {
    SCOPED_TRACE(body);
    Stream stream = open("POST", "/api/stream", body);
    // The status is 200 even for a body that does not parse, because the error travels inside the
    // stream as its single event.
    EXPECT_EQ(stream.status, 200u);
    EXPECT_EQ(std::string(stream.headers.find("content-type").value_or("")), "text/event-stream");
    EXPECT_EQ(std::string(stream.headers.find("cache-control").value_or("")), "no-cache");
    read_to_end(stream);
    if (parses) {
      ++started;
      EXPECT_EQ(stream.body,
                "data: {\"kind\":\"text_delta\",\"text\":\"he\"}\n\n"
                "data: {\"kind\":\"text_delta\",\"text\":\"llo\"}\n\n"
                "data: {\"kind\":\"stream_done\"}\n\n");
    } else {
      EXPECT_EQ(stream.body, "data: {\"kind\":\"stream_error\",\"message\":\"invalid request json\"}\n\n");
    }
  }
  // The sends are recorded on the runtime's thread, so the test takes the same lock to read them.
  std::lock_guard lock(backend->seen_lock);
  // This must stop the test on a mismatch, since the lines below index the first entry. That entry
  // came from a body without images or files, and both are expected to be empty lists.
  ASSERT_EQ(backend->sends.size(), started);
  EXPECT_EQ(backend->sends[0].session_id, "s");
  EXPECT_EQ(backend->sends[0].text, "hi");
  EXPECT_TRUE(backend->sends[0].images.empty());
  EXPECT_TRUE(backend->sends[0].files.empty());
}

// The server's state keeps a silent stream alive every fifteen seconds unless it is given another
// time; the stream is tested with a short one.
TEST_F(WorkbenchStream, ASilentTurnGetsTheKeepAliveCommentAfterFifteenSeconds) {
  EXPECT_EQ(app::agent_host::WorkbenchServerState{}.keep_alive, std::chrono::seconds(15));
  Settings settings;
  settings.keep_alive = std::chrono::milliseconds(600);
  start(settings);
  // The backend is configured after start(), which creates a new one; anything set earlier would
  // be lost.
  backend->hold = true;
  // With no values before the hold the stream stays silent, so the first bytes can only be the
  // keep-alive. A line that begins with a colon is a comment in an event stream, and clients
  // ignore it.
  backend->before_hold.clear();
  const auto began = std::chrono::steady_clock::now();
  Stream stream = open("POST", "/api/stream", R"({"session_id":"s","text":"slow"})");
  ASSERT_TRUE(read_until(stream, ":\n\n"));
  // Not before the time it is given, and by that time rather than the default's.
  const auto waited = std::chrono::steady_clock::now() - began;
  // The clock was started before the request was sent, so the time measured includes the
  // connection's setup and cannot fall short of the interval.
  EXPECT_GE(waited, settings.keep_alive);
  EXPECT_LT(waited, app::agent_host::kEventStreamKeepAlive);
  EXPECT_EQ(stream.body, ":\n\n");
  backend->release();
  read_to_end(stream);
  EXPECT_TRUE(stream.body.ends_with("data: {\"kind\":\"stream_done\"}\n\n")) << stream.body;
}

TEST_F(WorkbenchStream, AClientThatLeavesDoesNotStopTheSend) {
  backend->hold = true;
  // The future is taken before the request starts, and is fulfilled once the send has pushed its
  // last value.
  auto finished = backend->send_finished.get_future();
  {
    Stream stream = open("POST", "/api/stream", R"({"session_id":"s","text":"bye"})");
    // Waiting for the first value makes sure that the send is really under way, and held, when the
    // client leaves.
    ASSERT_TRUE(read_until(stream, "\"he\""));
  }  // the connection goes away mid-turn
  backend->release();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(90)), std::future_status::ready);  // a hang guard
  // The value tells whether the reader was gone at the last push. It is not asserted; what counts
  // is that the send reached its end.
  finished.get();
  // The server goes on serving.
  EXPECT_EQ(http("POST", "/api", {{"Authorization", "Bearer tok"}}, "{}").status, 200u);
}

class WorkbenchSubscribe : public WorkbenchRig {};

TEST_F(WorkbenchSubscribe, EverySubscriberGetsEveryMessageInOrderUntilTheBusCloses) {
  // Both streams are open before the first publish, and open() returns only when the response head
  // has arrived or the stream has ended.
  Stream first = open("GET", "/api/subscribe");
  Stream second = open("GET", "/api/subscribe");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(std::string(first.headers.find("content-type").value_or("")), "text/event-stream");
  backend->publish("s1", 1);
  // An event with an empty session id is delivered like the others.
  backend->publish("", 2);
  backend->publish("s2", 3);
  for (Stream* stream : {&first, &second}) {
    ASSERT_TRUE(read_until(*stream, "\"m3\""));
    // A message that is missing fails the comparisons too: find() then gives npos, the largest
    // value, which cannot be less than the position after it.
    const std::size_t one = stream->body.find("\"m1\"");
    const std::size_t two = stream->body.find("\"m2\"");
    const std::size_t three = stream->body.find("\"m3\"");
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_TRUE(
        stream->body.starts_with("data: {\"session_id\":\"s1\",\"parent\":null,\"event\":{\"seq\":1,"))
        << stream->body;
    // An absent topic leaves its key out altogether, while an absent parent is written as null.
    EXPECT_EQ(stream->body.find("\"topic\""), std::string::npos);
  }
  // Dropping the bus is what ends the streams; without it read_to_end would wait until step()
  // throws after a minute of silence.
  backend->close_bus();
  read_to_end(first);
  read_to_end(second);
  EXPECT_TRUE(first.body.ends_with("}}\n\n")) << first.body;
}

TEST(WorkbenchSubscribeForwarder, SkipsWhatItMissedWithANoticeAndEndsWithTheBus) {
  base::Runtime runtime{base::Runtime::Options{1, 1}};
  std::optional<agent::app::BusSender> bus;
  // The bus holds two messages. Five are sent before anything is read, so 1 to 3 are lost and 4
  // and 5 remain.
  bus.emplace(runtime.executor(), 2);
  agent::app::BusReceiver receiver = bus->subscribe();
  for (std::uint64_t seq = 1; seq <= 5; ++seq) {
    agent::app::BusEvent message;
    message.session_id = "s";
    message.topic = seq == 5 ? std::optional<std::string>("titles") : std::nullopt;
    message.event.seq = seq;
    message.event.kind = agent::EventKind(agent::EventKind::Note{"n" + std::to_string(seq)});
    bus->send(std::move(message));
  }
  bus.reset();  // the last sender goes: the forwarder ends once it has read what is held
  auto [events, subscriber] = base::make_queue<std::string>(runtime.executor());
  asio::co_spawn(runtime.executor(),
                 app::agent_host::forward_bus_to_subscriber(std::move(receiver), std::move(events)),
                 asio::use_future)
      .get();
  // The get() above has waited for the forwarder to finish, so the queue is complete and
  // try_next() need not wait for more.
  std::vector<std::string> got;
  while (auto event = subscriber.try_next()) got.push_back(std::move(*event));
  ASSERT_EQ(got.size(), 3u) << "the three it fell behind by are skipped, with one notice";
  // The notice comes ahead of the surviving events, so a subscriber learns of the gap before it
  // reads event 4.
  EXPECT_EQ(got[0], "data: {\"kind\":\"session_resync\"}\n\n");
  EXPECT_TRUE(got[1].starts_with("data: {\"session_id\":\"s\",\"parent\":null,\"event\":{\"seq\":4,"))
      << got[1];
  EXPECT_TRUE(got[2].starts_with("data: {\"session_id\":\"s\",\"parent\":null,\"topic\":\"titles\","))
      << got[2];
  EXPECT_TRUE(got[2].ends_with("}}\n\n")) << got[2];
}

}  // namespace
}  // namespace workbench_test
