// web_search through the hub's search connector: which "open-websearch" counts, the status texts,
// the search tool's answers read into hits (against a scripted session), and the whole road over
// the SDK search server with the results page of the web tool as the fallback.
#include <signal.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/app/connectors/search_connector.hpp"
#include "agent/core/text_measure.hpp"
#include "fakes/scripted_mcp_session.hpp"
#include "hub_connect_rig.hpp"
#include "net/http_server.hpp"

namespace agent::app::hub_test {
namespace {

using base::Json;

// kDefaultSearchConnector as a std::string, because the hub calls and the JSON texts below want an
// owned name and one spelling.
const std::string kSearch(kDefaultSearchConnector);

// The text answer of a tool call; `is_error` adds "isError": true.
Json text_answer(const std::vector<std::string>& texts, bool is_error = false) {
  // Starting from Json::array() keeps the content an empty array, not null, when no texts are
  // given.
  Json content = Json::array();
  for (const auto& text : texts) content.push_back({{"type", "text"}, {"text", text}});
  Json answer{{"content", std::move(content)}};
  // The member is written just for error answers, so the ordinary cases also cover an answer
  // without "isError".
  if (is_error) answer["isError"] = true;
  return answer;
}

// Hits as "title|url|snippet" lines, or "failed: <message>", or "unavailable".
std::string shown(const SearchOutcome& outcome) {
  // Order matters here: std::get at the end throws unless the outcome holds hits, so both other
  // alternatives must be ruled out first.
  if (const auto* failed = std::get_if<SearchFailed>(&outcome)) return "failed: " + failed->message;
  if (std::holds_alternative<SearchUnavailable>(outcome)) return "unavailable";
  std::string out;
  // An outcome with no hits gives the empty string, which differs from "unavailable" and from each
  // "failed: ..." text. The empty-array cases below rely on that.
  for (const auto& hit : std::get<std::vector<SearchHit>>(outcome))
    out += hit.title + "|" + hit.url + "|" + hit.snippet + "\n";
  return out;
}

// The user's search connector with a scripted live session.
struct ScriptedSearchRig : ConnectRig {
  // Shared with the connector state, so a test can set the answer and read the recorded calls
  // while the hub holds the same session.
  std::shared_ptr<fakes::ScriptedSession> session = std::make_shared<fakes::ScriptedSession>();

  ScriptedSearchRig() {
    // The user entry has to exist for the search to count the connector. Its connected status and
    // session are then written by hand through live(), not by connect_connector().
    EXPECT_TRUE(hub->add_user_connector(kSearch, stdio_entry("npx", {"open-websearch"})));
    live(ConnectorStatus::Connected, session);
  }
  // Sets status and client together in one state update. An empty status stands for a connector
  // whose status is not known, and a null client for one without a live session.
  void live(std::optional<ConnectorStatus> status, std::shared_ptr<mcp::McpSession> client) {
    hub->update_connector_state(kSearch, [&](ConnectorState& state) {
      state.status = status;
      state.client = std::move(client);
    });
  }
  SearchOutcome search(std::string query, std::uint64_t max_results) {
    // Runs the coroutine to its end on the rig's runtime, so the caller gets a finished outcome
    // and can read session->calls right after it.
    return run(parse_websearch_results(hub, std::move(query), max_results));
  }
};

// An answer is judged in steps: a failed call, then the error flag, then whether the joined text
// parses as JSON, then whether it holds an array. An entry needs a string title and a string url,
// otherwise it is skipped without failing the rest. The first of the snippet members that is
// present decides even if it is not a string: "description":7 beside "snippet":"s" gives an empty
// snippet.
TEST(SearchConnector, AnswersBecomeHitsOrFailures) {
  // The sentence has 90 characters, or 128 bytes in UTF-8, so it exceeds the limit of 80 used in
  // its case, and the quoted part of the failure text must come out shortened.
  const std::string sentence =
      "抱歉，搜索服务暂时不可用，请稍后再试。Sorry, the search service is unavailable right now, please "
      "retry "
      "later.";
  const struct {
    const char* what;
    mcp::McpResult<Json> answer;
    std::string expected;
  } cases[] = {
      {"results array", text_answer({R"({"results":[{"title":"A","url":"https://a/","description":"d"}]})"}),
       "A|https://a/|d\n"},
      {"bare array", text_answer({R"([{"title":"B","url":"https://b/","snippet":"s"}])"}),
       "B|https://b/|s\n"},
      {"blank lines around an empty array", text_answer({"\n\n  []\n\n"}), ""},
      {"texts joined by a line break", text_answer({"[", "]"}), ""},
      {"first present snippet member decides",
       text_answer(
           {R"([{"title":"N","url":"u1","description":7,"snippet":"s"},{"title":"C","url":"u2","content":"c"},
                      {"title":"no url"},{"title":5,"url":"u3"},"text",{"title":"E","url":"u4"}])"}),
       "N|u1|\nC|u2|c\nE|u4|\n"},
      {"error answer, even when it reads as JSON", text_answer({"[]"}, true), "failed: []"},
      {"results not an array", text_answer({R"({"results":{}})"}),
       "failed: open-websearch 结果缺少 results 数组"},
      {"a number", text_answer({"42"}), "failed: open-websearch 结果缺少 results 数组"},
      {"a sentence", text_answer({sentence}),
       "failed: open-websearch 结果不可解析：" + std::string(first_chars(sentence, 80))},
      {"failed call", std::unexpected(mcp::McpError::timeout()),
       "failed: " + mcp::mcp_error_display(mcp::McpError::timeout())},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, so no answer or connector state carries over to the next one.
    ScriptedSearchRig rig;
    rig.session->answer = c.answer;
    EXPECT_EQ(shown(rig.search("q", 5)), c.expected) << c.what;
  }
}

// The limit sent is held between 1 and 20: 0 becomes 1, 7 and 20 pass unchanged, 50 becomes 20.
// The query goes out as it came, non-ASCII text included.
TEST(SearchConnector, SendsTheQueryWithTheClampedLimit) {
  ScriptedSearchRig rig;
  rig.session->answer = text_answer({"[]"});
  for (std::uint64_t max : {0u, 7u, 20u, 50u}) rig.search("天气 today", max);
  std::vector<std::string> sent;
  // Tool name and arguments are joined into one text, so the comparison also fixes the key order
  // of the arguments and the number of calls.
  for (const auto& [tool, arguments] : rig.session->calls) sent.push_back(tool + " " + arguments.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{R"(search {"query":"天气 today","limit":1})",
                                            R"(search {"query":"天气 today","limit":7})",
                                            R"(search {"query":"天气 today","limit":20})",
                                            R"(search {"query":"天气 today","limit":20})"}));
}

// Each refusal must happen before the session is touched, which the empty call list proves. The
// Connecting row carries a usable client on purpose: the status alone must stop the call. The last
// row is the reverse, connected but with no client.
TEST(SearchConnector, OnlyAnEnabledUserConnectorThatIsConnectedIsCalled) {
  ScriptedSearchRig rig;
  const std::string prefix = "failed: 连接器「open-websearch」";
  const struct {
    std::optional<ConnectorStatus> status;
    bool with_client;
    std::string expected;
  } states[] = {
      {ConnectorStatus::Connecting, true, prefix + "未连接（连接中）"},
      {ConnectorStatus::Disabled, false, prefix + "未连接（未启用）"},
      {ConnectorStatus::Failed, false, prefix + "未连接（连接失败）"},
      {ConnectorStatus::NeedsAuth, false, prefix + "未连接（需要登录授权）"},
      {std::nullopt, false, prefix + "未连接（未知）"},
      {ConnectorStatus::Connected, false, prefix + "无活动连接"},
  };
  for (const auto& s : states) {
    // Overwrites the state left by the previous row, so the rows can share one rig.
    rig.live(s.status, s.with_client ? rig.session : nullptr);
    EXPECT_EQ(shown(rig.search("q", 3)), s.expected);
  }
  // With the live record gone but the user entry still there, the result is a failure with its own
  // text, not "unavailable".
  rig.hub->drop_live_record(kSearch);
  EXPECT_EQ(shown(rig.search("q", 3)), prefix + "不存在");
  // The same session was offered in the Connecting row, so a call that slipped through would show
  // up here.
  EXPECT_TRUE(rig.session->calls.empty());

  // A connected search connector of the workspace layer does not count; nor does a disabled user
  // entry over it.
  rig.live(ConnectorStatus::Connected, rig.session);
  // The user entry must go first, so that the workspace entry of the same name is the one in
  // effect.
  ASSERT_TRUE(rig.hub->remove_user_connector(kSearch));
  rig.hub->set_workspace_connectors({HubRig::ws(kSearch, stdio_entry("npx"), "/ws")});
  rig.live(ConnectorStatus::Connected, rig.session);
  EXPECT_EQ(shown(rig.search("q", 3)), "unavailable");
  // The last argument makes the entry disabled. The outcome stays "unavailable", so the workspace
  // entry underneath does not step in.
  ASSERT_TRUE(rig.hub->add_user_connector(kSearch, stdio_entry("npx", {}, {}, false)));
  EXPECT_EQ(shown(rig.search("q", 3)), "unavailable");
  EXPECT_TRUE(rig.session->calls.empty());
}

// A results page on 127.0.0.1 for the web tool's own search, counting its requests.
struct ResultsPage {
  std::shared_ptr<net::HttpServer> server;
  // Held by shared pointer because the request handler keeps its own copy and counts on the
  // server's executor while the test reads the value; hence also the atomic.
  std::shared_ptr<std::atomic<int>> requests = std::make_shared<std::atomic<int>>(0);

  explicit ResultsPage(const base::Executor& executor) {
    net::Router router;
    router.add("GET", "/search",
               [requests = requests](net::HttpRequest) -> boost::asio::awaitable<net::HttpResponse> {
                 ++*requests;
                 co_return net::HttpResponse::text(
                     200, R"(<li class="b_algo"><h2><a href="https://fallback.test/">Fallback</a></h2></li>)",
                     "text/html; charset=utf-8");
               });
    // Port 0 lets the system pick a free port; origin() later reads the real one from the bound
    // server.
    auto bound = net::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(router));
    EXPECT_TRUE(bound);
    server = *bound;
    boost::asio::co_spawn(executor, server->serve(), boost::asio::detached);
  }
  // Ends the detached serve() coroutine. In the test the page is declared after the rig, so it is
  // destroyed first, while the rig's runtime still exists.
  ~ResultsPage() { server->abort(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->address().port); }
};

TEST(SearchConnector, WebSearchTakesTheSearchServersHitsAndFallsBackToTheResultsPage) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  ConnectRig rig;
  ResultsPage page(rig.runtime.executor());
  ASSERT_TRUE(rig.hub->add_user_connector(
      kSearch, stdio_entry(node_program(), {(npm_fixtures() / "search_fixture.mjs").string()})));
  rig.run(connect_connector(rig.hub, kSearch));
  ASSERT_EQ(rig.hub->connector_state(kSearch)->status, ConnectorStatus::Connected)
      << rig.hub->connector_state(kSearch)->error.value_or("");

  // The tool gets both roads: the connector of the hub, and the local page as the origin for its
  // own search. The "engine" member of a result tells which one answered.
  WebSearchTool tool(std::make_shared<SearchConnector>(rig.hub), NetGuard(true), page.origin());
  const auto search = [&](std::string query) {
    auto result = rig.run(tool.call(Json{{"query", query}, {"max_results", 3}}, ToolContext{}));
    EXPECT_TRUE(result);
    return result ? result->value : Json();
  };
  const Json found = search("tilvaron");
  EXPECT_EQ(found["engine"], "open-websearch");
  ASSERT_EQ(found["count"], 3);
  EXPECT_EQ(found["results"][0].dump(),
            R"({"title":"tilvaron 1","url":"https://example.test/1","snippet":"hit 1 of 3"})");
  // No request reached the page, so its search is not started alongside the connector's but only
  // in its place.
  EXPECT_EQ(*page.requests, 0);

  // The server's error answer, a disabled connector and a dead server: the results page answers.
  const Json refused = search("fail");
  EXPECT_EQ(refused["engine"], "bing");
  EXPECT_EQ(refused["results"][0]["url"], "https://fallback.test/");
  ASSERT_TRUE(rig.hub->set_connector_enabled(kSearch, false));
  EXPECT_EQ(search("tilvaron")["engine"], "bing");
  ASSERT_TRUE(rig.hub->set_connector_enabled(kSearch, true));
  // Enabling the connector again is enough: with no explicit connect here, the very next search
  // reaches the server.
  EXPECT_EQ(search("tilvaron")["engine"], "open-websearch");

  const int pid = server_pid_of(*rig.hub, kSearch);
  ASSERT_GT(pid, 0);
  // A negative pid signals the whole process group with that id, so the call succeeds only if the
  // server leads a group of its own; children in that group die too.
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  // The hub notices the death asynchronously, so the test waits for the status before it searches
  // again.
  ASSERT_TRUE(rig.wait_status(kSearch, "failed"));
  EXPECT_EQ(search("tilvaron")["engine"], "bing");
  // One request each for the refused query, the disabled connector and the killed server. The two
  // searches answered by the connector added none.
  EXPECT_EQ(*page.requests, 3);
}

}  // namespace
}  // namespace agent::app::hub_test
