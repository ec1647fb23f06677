// web_fetch and web_search against a scripted HTTP server on 127.0.0.1 (tests/fakes): redirects,
// the guard at every hop, the body cap, charsets, and the search stages with their notes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/web/html_text.hpp"
#include "agent/web/web_fetch_tool.hpp"
#include "agent/web/web_search_tool.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_chat_server.hpp"

namespace {

using agent::Json;
using fakes::http_head;
using fakes::http_whole;
using fakes::ScriptedAnswer;

// Gives each test a fresh scripted server and a runtime to drive it. A test queues answers, calls
// a tool and then inspects the recorded requests. Answers are used up in the order they were
// queued, so a call that made fewer or more requests than planned would shift the ones after it.
class WebToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = run(fakes::FakeChatServer::start()); }
  void TearDown() override { server_->stop(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // The coroutine runs on the runtime's threads while the test thread waits in get, which also
    // rethrows an exception from the task. Calling this from one of those threads could block the
    // work it waits for.
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  // A tool reports its own failures as an output with ok set to false. A call without any output
  // is a test failure, and the empty output returned then lets the test go on.
  agent::ToolOutput call(agent::Tool& tool, Json args) {
    auto result = run(tool.call(std::move(args), agent::ToolContext{}));
    EXPECT_TRUE(result.has_value());
    return result ? *result : agent::ToolOutput{};
  }
  std::string origin() const {
    std::string base = server_->base_url();
    return base.substr(0, base.size() - 3);  // without "/v1"
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(origin().substr(17))); }
  static std::string error_of(const agent::ToolOutput& out) {
    // The placeholder for a successful output makes an unexpected success show up as a readable
    // mismatch.
    return out.ok ? std::string("(ok)") : out.value.at("error").get<std::string>();
  }
  void redirect(const std::string& location) {
    server_->answer(ScriptedAnswer().bytes(http_whole(302, "text/plain", "", {{"Location", location}})));
  }

  // Members are destroyed in reverse order, so the server handle declared below is released before
  // the runtime it was started on.
  base::Runtime runtime_{base::Runtime::Options{.io_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<fakes::FakeChatServer> server_;
};

TEST_F(WebToolsTest, FetchArgumentsAndGuard) {
  agent::WebFetchTool open(true);
  agent::WebFetchTool strict(false);
  // A url of the wrong type and a missing one give the same error.
  EXPECT_EQ(error_of(call(open, Json{{"url", 5}})), "web_fetch: 'url' 必填");
  EXPECT_EQ(error_of(call(open, Json::object())), "web_fetch: 'url' 必填");
  EXPECT_EQ(error_of(call(open, Json{{"url", "file:///etc/hosts"}})),
            "web_fetch: 仅支持 http/https（收到 file）");
  EXPECT_EQ(error_of(call(open, Json{{"url", "ftp://a/"}})), "web_fetch: 仅支持 http/https（收到 ftp）");
  // The test server itself sits on a loopback address, so a plain strict tool refuses it. Other
  // strict tests need a judge that exempts it.
  EXPECT_EQ(error_of(call(strict, Json{{"url", origin() + "/"}})), "web_fetch: 拒绝访问内网地址：127.0.0.1");
  EXPECT_EQ(error_of(call(open, Json{{"url", "http://169.254.169.254/"}})),
            "web_fetch: 拒绝访问内网地址：169.254.169.254");
  // The refusals happen before any connection: even the URL that points at this server left no
  // request behind.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(WebToolsTest, FetchPageWithBudgetsAndStatus) {
  agent::WebFetchTool tool(true);
  const std::string page = "<!DOCTYPE html><html><head><title>T &amp; U</title></head><body><p>" +
                           std::string(300, 'x') + "</p></body></html>";
  // Out-of-range integers are pulled to the limits, 0 up to 200 and 1000000 down to 200000.
  // Negative, fractional and text values count as absent and give the default of 8000. With a text
  // of 300 characters, just the first row gets clipped.
  const struct {
    Json max_chars;
    std::size_t budget;
  } budgets[] = {{0, 200}, {1000000, 200000}, {-5, 8000}, {12.5, 8000}, {"500", 8000}};
  for (const auto& b : budgets) {
    // An HTTP error status is still a successful fetch: the page is returned along with its 404.
    server_->answer(ScriptedAnswer().bytes(http_whole(404, "text/html; charset=utf-8", page)));
    auto out = call(tool, Json{{"url", origin() + "/p"}, {"max_chars", b.max_chars}});
    ASSERT_TRUE(out.ok) << out.value.dump();
    EXPECT_EQ(out.value["status"], 404);
    EXPECT_EQ(out.value["title"], "T & U");
    // The count describes the whole text before clipping, so it stays 300 when the budget is 200.
    EXPECT_EQ(out.value["chars"], 300);
    EXPECT_EQ(out.value["text"], agent::clip_chars(std::string(300, 'x'), b.budget));
    EXPECT_EQ(out.value["content_type"], "text/html; charset=utf-8");
    EXPECT_EQ(out.value["body_truncated"], false);
    EXPECT_EQ(out.value["url"], origin() + "/p");
  }
  auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("User-Agent"), agent::kAgentUserAgent);
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_FALSE(requests[0].has_header("Accept-Encoding"));

  // Which bodies count as HTML.
  server_->answer(ScriptedAnswer().bytes(http_whole(200, "text/plain", " \n<!DOCTYPE html><p>a</p>")));
  // The declared type is plain text, but a body that opens with a doctype after leading blanks is
  // treated as HTML.
  EXPECT_EQ(call(tool, Json{{"url", origin() + "/"}}).value["text"], "a");
  server_->answer(ScriptedAnswer().bytes(http_whole(200, "text/HTML", "<b>raw</b>")));
  // Here the upper-case type isn't recognised and the body has no doctype, so the tags stay in the
  // text.
  EXPECT_EQ(call(tool, Json{{"url", origin() + "/"}}).value["text"], "<b>raw</b>");
  server_->answer(ScriptedAnswer().bytes(http_whole(200, "application/json", "{\"k\":\"中文\"}")));
  auto json_out = call(tool, Json{{"url", origin() + "/"}});
  EXPECT_EQ(json_out.value["text"], "{\"k\":\"中文\"}");
  EXPECT_EQ(json_out.value["title"], "");
  // Characters are counted, not bytes: eight ASCII characters and two Chinese ones make 10, though
  // the body has 14 bytes.
  EXPECT_EQ(json_out.value["chars"], 10);
}

TEST_F(WebToolsTest, FetchFollowsFourRedirectsAndStopsAtFive) {
  agent::WebFetchTool tool(true);
  // Each Location is resolved against the URL of the hop before it, not the first one: "e?q=1"
  // arrives from /d and leads to /e?q=1.
  redirect("../b/c");                                        // from /a/x to /b/c
  redirect("//127.0.0.1:" + std::to_string(port()) + "/d");  // scheme-relative
  redirect("e?q=1");
  redirect(origin() + "/f");
  server_->answer(ScriptedAnswer().bytes(http_whole(200, "text/plain", "done")));
  auto out = call(tool, Json{{"url", origin() + "/a/x"}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value["text"], "done");
  // The output keeps the URL that was asked for, even though the text came from /f.
  EXPECT_EQ(out.value["url"], origin() + "/a/x");
  std::vector<std::string> targets;
  for (const auto& r : server_->requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/a/x", "/b/c", "/d", "/e?q=1", "/f"}));

  // One redirect more than above. The fifth one ends the call with an error in place of another
  // request, and all five answers are used up, so the next call starts with its own.
  for (int i = 0; i < 5; ++i) redirect("/r" + std::to_string(i));
  EXPECT_EQ(error_of(call(tool, Json{{"url", origin() + "/"}})), "web_fetch: 重定向超过 5 跳，已停止");

  // A redirect without a Location is the final response.
  server_->answer(ScriptedAnswer().bytes(http_whole(302, "text/plain", "moved")));
  auto no_location = call(tool, Json{{"url", origin() + "/"}});
  ASSERT_TRUE(no_location.ok);
  EXPECT_EQ(no_location.value["status"], 302);
  EXPECT_EQ(no_location.value["text"], "moved");

  // The unclosed bracket makes the Location unparsable. The error quotes it as received and adds
  // the parser's cause.
  redirect("http://[::1/");
  EXPECT_EQ(error_of(call(tool, Json{{"url", origin() + "/"}})),
            "web_fetch: 非法重定向 Location http://[::1/: invalid IPv6 address");
}

TEST_F(WebToolsTest, StrictModeJudgesEveryHopAndPinsNames) {
  const std::uint16_t own_port = port();
  auto judge = [own_port](const agent::NetAddress& a, std::uint16_t p) {
    // The exemption covers one address on one port, so loopback on any other port remains
    // internal. That lets the same address serve as an allowed first hop and as a refused redirect
    // target.
    if (!a.v6 && a.ipv4 == 0x7F000001 && p == own_port) return false;  // this server counts as public
    return agent::is_internal_address(a);
  };
  auto resolver = [](std::string host,
                     std::uint16_t) -> boost::asio::awaitable<base::Result<std::vector<agent::NetAddress>>> {
    if (host == "site.test") co_return std::vector{agent::NetAddress::from_v4(0x7F000001)};
    co_return base::fail("no such host");
  };
  agent::WebFetchTool tool(agent::NetGuard(false, resolver, judge, [](const net::Url&) { return false; }));

  // A name resolved by the guard reaches the checked address without a second lookup.
  server_->answer(ScriptedAnswer().bytes(http_whole(200, "text/plain", "pinned")));
  // The .test domain is reserved and not expected to exist in public DNS. The request arrives
  // because the connection uses the address that the guard pinned.
  auto out = call(tool, Json{{"url", "http://site.test:" + std::to_string(own_port) + "/"}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value["text"], "pinned");

  // The first hop passes the judge; the redirect goes to the same address one port higher, which
  // isn't exempt. This shows that the guard runs again for each Location.
  redirect("http://127.0.0.1:" + std::to_string(own_port + 1) + "/");
  EXPECT_EQ(error_of(call(tool, Json{{"url", origin() + "/"}})), "web_fetch: 拒绝访问内网地址：127.0.0.1");
  redirect("http://site.test:1/");
  EXPECT_EQ(error_of(call(tool, Json{{"url", origin() + "/"}})), "web_fetch: 拒绝访问内网地址：site.test");
}

TEST_F(WebToolsTest, FetchBodyCap) {
  agent::WebFetchTool tool(true);
  // The declared length is one byte over the cap of 10485760 (10 * 1024 * 1024), and the server
  // then hangs without sending a body. The refusal must come from the header alone, or the call
  // would wait.
  server_->answer(ScriptedAnswer()
                      .bytes(http_head(200, {{"Content-Length", "10485761"}}, fakes::BodyFraming::None))
                      .hang());
  EXPECT_EQ(error_of(call(tool, Json{{"url", origin() + "/"}})),
            "web_fetch: 响应体 10485761 字节超过 10MB 上限");

  // Without a declared length the size is unknown up front, so 20 MiB of chunks are cut at the cap
  // and flagged, not refused.
  ScriptedAnswer chunked;
  chunked.bytes(http_head(200, {{"Content-Type", "text/plain"}}, fakes::BodyFraming::Chunked));
  const std::string mib(1 << 20, 'a');
  for (int i = 0; i < 20; ++i) chunked.bytes(fakes::http_chunk(mib));
  chunked.bytes(std::string(fakes::kLastChunk));
  server_->answer(chunked);
  // A small max_chars keeps the returned text short, while "chars" still counts everything that
  // was read.
  auto big = call(tool, Json{{"url", origin() + "/"}, {"max_chars", 200}});
  ASSERT_TRUE(big.ok) << big.value.dump();
  EXPECT_EQ(big.value["body_truncated"], true);
  EXPECT_LE(big.value["chars"].get<std::size_t>(), 10485760u);
  // The count may fall up to three characters short of the cap, but not go past it.
  EXPECT_GE(big.value["chars"].get<std::size_t>(), 10485760u - 3);

  // A body that ends when the connection closes marks the exact border: 10485760 bytes are
  // complete, one more byte sets the flag, and both report the same count because the extra byte
  // is dropped.
  for (std::size_t size : {std::size_t{10485760}, std::size_t{10485761}}) {
    server_->answer(ScriptedAnswer()
                        .bytes(http_head(200, {{"Content-Type", "text/plain"}}, fakes::BodyFraming::Close))
                        .bytes(std::string(size, 'b')));
    auto out = call(tool, Json{{"url", origin() + "/"}, {"max_chars", 200}});
    ASSERT_TRUE(out.ok) << out.value.dump();
    EXPECT_EQ(out.value["body_truncated"], size > 10485760) << size;
    EXPECT_EQ(out.value["chars"], 10485760u) << size;
  }
}

TEST_F(WebToolsTest, FetchDecodesDeclaredCharsets) {
  agent::WebFetchTool tool(true);
  const std::string gbk_text = "\xD6\xD0\xCE\xC4\xC4\xDA\xC8\xDD";  // 中文内容
  const std::string gbk_title = "\xB1\xEA\xCC\xE2";                 // 标题
  // The header names no charset, so the meta tag inside the page decides. Title and text must both
  // be decoded with it.
  server_->answer(ScriptedAnswer().bytes(
      http_whole(200, "text/html",
                 "<html><head><meta charset=\"gbk\"><title>" + gbk_title + "</title></head><p>" + gbk_text)));
  auto meta = call(tool, Json{{"url", origin() + "/"}});
  EXPECT_EQ(meta.value["title"], "标题");
  EXPECT_EQ(meta.value["text"], "中文内容");
  server_->answer(ScriptedAnswer().bytes(http_whole(200, "text/plain; charset=GB2312", gbk_text)));
  EXPECT_EQ(call(tool, Json{{"url", origin() + "/"}}).value["text"], "中文内容");
  server_->answer(ScriptedAnswer().bytes(http_whole(200, "text/plain; charset=big5", "\xA4\xA4\xA4\xE5")));
  EXPECT_EQ(call(tool, Json{{"url", origin() + "/"}}).value["text"], "中文");
  // An unknown charset label isn't an error: the body is read as UTF-8, and the invalid byte at
  // the end becomes U+FFFD.
  server_->answer(ScriptedAnswer().bytes(http_whole(200, "text/plain; charset=x-unknown", "中文\xFF")));
  EXPECT_EQ(call(tool, Json{{"url", origin() + "/"}}).value["text"], "中文\uFFFD");
}

// Stands in for the first search stage. It returns the same outcome on each call and records what
// was asked, so a test can check the query and count that the tool passed on.
class FakeBackend : public agent::WebSearchBackend {
 public:
  explicit FakeBackend(agent::SearchOutcome outcome) : outcome_(std::move(outcome)) {}
  boost::asio::awaitable<agent::SearchOutcome> search(std::string query, std::uint64_t count) override {
    asked.emplace_back(std::move(query), count);
    co_return outcome_;
  }
  std::vector<std::pair<std::string, std::uint64_t>> asked;

 private:
  agent::SearchOutcome outcome_;
};

// Builds one result entry in the markup that bing_result_links looks for. The arguments go in
// unescaped, so callers write any entities themselves.
std::string block(const std::string& href, const std::string& title, const std::string& rest = "") {
  return "<li class=\"b_algo\"><h2><a href=\"" + href + "\">" + title + "</a></h2>" + rest + "</li>";
}

TEST_F(WebToolsTest, SearchStagesAndNotes) {
  std::vector<agent::SearchHit> hits;
  // Eight hits are more than the default of six, so the tool has to trim what the backend returns.
  for (int i = 0; i < 8; ++i)
    hits.push_back({"t" + std::to_string(i), "https://e/" + std::to_string(i), "s"});
  auto with_hits = std::make_shared<FakeBackend>(hits);
  // The last argument replaces the address of the results page, so the Bing stage talks to the
  // scripted server.
  agent::WebSearchTool tool(with_hits, agent::NetGuard(true), origin());
  auto out = call(tool, Json{{"query", "q"}});
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value["engine"], "open-websearch");
  EXPECT_EQ(out.value["count"], 6);
  // The comparison includes key order, so the JSON type must keep insertion order; sorted keys
  // would put "snippet" first.
  EXPECT_EQ(out.value["results"][0].dump(), R"({"title":"t0","url":"https://e/0","snippet":"s"})");
  EXPECT_EQ(with_hits->asked[0], (std::pair<std::string, std::uint64_t>{"q", 6}));
  // Zero is a valid limit and gives an empty list, while a negative one falls back to six. Neither
  // starts the Bing stage, because the backend did have hits.
  EXPECT_EQ(call(tool, Json{{"query", "q"}, {"max_results", 0}}).value["count"], 0);
  EXPECT_EQ(call(tool, Json{{"query", "q"}, {"max_results", -3}}).value["count"], 6);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(error_of(call(tool, Json{{"query", 3}})), "web_search: 'query' 必填");

  // Each way the first stage can come up empty leaves its own note, which goes in front of a later
  // Bing error. Without a backend there is nothing to explain, so the note is empty.
  const struct {
    std::shared_ptr<agent::WebSearchBackend> backend;
    std::string note;
  } stages[] = {
      {std::make_shared<FakeBackend>(std::vector<agent::SearchHit>{}), "open-websearch 返回空结果；"},
      {std::make_shared<FakeBackend>(agent::SearchFailed{"连接器「open-websearch」无活动连接"}),
       "open-websearch 调用失败（连接器「open-websearch」无活动连接）；"},
      {std::make_shared<FakeBackend>(agent::SearchUnavailable{}), "open-websearch 未安装或未连接；"},
      {nullptr, ""},
  };
  for (const auto& stage : stages) {
    agent::WebSearchTool fallback(stage.backend, agent::NetGuard(true), origin());
    server_->answer(ScriptedAnswer().bytes(http_whole(200, "text/html", "<html>blocked</html>")));
    EXPECT_EQ(error_of(call(fallback, Json{{"query", "a b&c/天"}})),
              "web_search: " + stage.note + "Bing 检索失败（结果页无可解析结果（页面结构变化或被拦截））");
    // The same tool now finds a page with one usable result. The trouble in the first stage then
    // no longer makes the call fail.
    server_->answer(ScriptedAnswer().bytes(http_whole(200, "text/html", block("https://x/", "X"))));
    auto found = call(fallback, Json{{"query", "q"}});
    ASSERT_TRUE(found.ok) << found.value.dump();
    EXPECT_EQ(found.value["engine"], "bing");
  }
  auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  // The query is form-encoded: a blank becomes "+", "&" and "/" are escaped, and the Chinese
  // character turns into its three UTF-8 bytes.
  EXPECT_EQ(requests[0].target, "/search?q=a+b%26c%2F%E5%A4%A9");
  EXPECT_EQ(requests[0].header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_TRUE(requests[0].header("User-Agent").starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));

  // The results page is reached through redirects, each passing the guard.
  redirect("http://169.254.169.254/search");
  // The guard allows private access, yet the metadata endpoint is still refused when a redirect
  // leads there. The guard's message ends up inside the Bing error.
  agent::WebSearchTool redirected(nullptr, agent::NetGuard(true), origin());
  EXPECT_EQ(error_of(call(redirected, Json{{"query", "q"}})),
            "web_search: Bing 检索失败（请求失败 拒绝访问内网地址：169.254.169.254）");
}

// A results page whose host name does not resolve says 请求失败 once, with the resolver's cause.
TEST_F(WebToolsTest, SearchOfAnUnresolvedHostSaysItsFailureOnce) {
  auto resolver = [](std::string,
                     std::uint16_t) -> boost::asio::awaitable<base::Result<std::vector<agent::NetAddress>>> {
    co_return base::fail("无法解析主机名 nohost.test");
  };
  // This judge accepts every address, so the failure can come from the resolver alone.
  auto judge = [](const agent::NetAddress&, std::uint16_t) { return false; };
  // Both modes look the name up before connecting, so both must report the resolver's cause in the
  // same words.
  for (const bool allow_private : {true, false}) {
    agent::WebSearchTool tool(
        nullptr, agent::NetGuard(allow_private, resolver, judge, [](const net::Url&) { return false; }),
        "http://nohost.test:1");
    EXPECT_EQ(error_of(call(tool, Json{{"query", "q"}})),
              "web_search: Bing 检索失败（请求失败 无法解析主机名 nohost.test）")
        << allow_private;
  }
}

TEST_F(WebToolsTest, SearchReadsAHandmadeResultsPage) {
  // "https://target.example/a?b=1" in URL-safe base64.
  const std::string wrapped = "aHR0cHM6Ly90YXJnZXQuZXhhbXBsZS9hP2I9MQ";
  // The entries mix usable and skipped links. In a wrapped link the real target is the base64 text
  // after "a1" in the u parameter, whether its ampersands are plain or written as entities.
  // Relative and empty links and the entry with a single-quoted class are left out, and a link
  // starting with "//" gets https.
  const std::string page =
      "<html><body><ol>" +
      block("https://www.bing.com/ck/a?!&&p=1&u=a1" + wrapped + "&ntb=1", "First <b>hit</b>",
            "<div><p class=\"s\">One &amp; only</p></div>") +
      block("https://www.bing.com/ck/a?p=2&amp;u=a1" + wrapped + "&amp;ntb=1", "Second", "<p>two</p>") +
      block("//cdn.example/x", "Third &lt;b&gt;") + block("/relative", "<img src=\"i.png\">") +
      block("", "Empty link") + "<LI CLASS=\"B_ALGO extra\"><H2><A HREF=\"https://up/\">Upper</A></H2></LI>" +
      "<li class='b_algo'><h2><a href=\"https://single/\">Single</a></h2></li>" +
      block("https://www.bing.com/ck/a?u=a1" + wrapped.substr(0, 10) + "+", "Bad base64") +
      "</ol></body></html>";
  const auto hits = agent::bing_result_links(page);
  // The first two entries share a target and both stay, so duplicates are not merged. Entities are
  // decoded after tags are stripped, which leaves "<b>" in the third title. A target that can't be
  // decoded, here because "+" isn't in the URL-safe alphabet, keeps its wrapped link.
  const std::vector<agent::SearchHit> expected = {
      {"First hit", "https://target.example/a?b=1", "One & only"},
      {"Second", "https://target.example/a?b=1", "two"},
      {"Third <b>", "https://cdn.example/x", ""},
      {"Upper", "https://up/", ""},
      {"Bad base64", "https://www.bing.com/ck/a?u=a1" + wrapped.substr(0, 10) + "+", ""},
  };
  EXPECT_EQ(hits, expected);
  // Input cut off in the middle of an entry's opening tag yields no hits.
  EXPECT_TRUE(agent::bing_result_links("<li class=\"b_al").empty());

  server_->answer(ScriptedAnswer().bytes(http_whole(200, "text/html", page)));
  agent::WebSearchTool tool(nullptr, agent::NetGuard(true), origin());
  // The page holds five usable hits, so the limit of two also applies to results from the Bing
  // stage.
  auto out = call(tool, Json{{"query", "q"}, {"max_results", 2}});
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value["count"], 2);
  EXPECT_EQ(out.value["results"][1]["url"], "https://target.example/a?b=1");
}

TEST_F(WebToolsTest, ToolSpecs) {
  const auto fetch = agent::web_fetch_schema();
  EXPECT_EQ(fetch.name, "web_fetch");
  EXPECT_EQ(fetch.traits.capability, "net:fetch");
  EXPECT_TRUE(fetch.traits.read_only);
  EXPECT_TRUE(fetch.traits.open_world);
  EXPECT_FALSE(fetch.traits.high_risk);
  // The schema is compared as serialised text, so a changed description, default or key order
  // fails here as well as a changed field.
  EXPECT_EQ(
      fetch.parameters.dump(),
      R"({"type":"object","properties":{"url":{"type":"string","description":"要抓取的网页 URL（http/https，可为内网/本机地址）"},"max_chars":{"type":"integer","default":8000,"description":"返回正文最多字符数"}},"required":["url"]})");
  const auto search = agent::web_search_schema();
  EXPECT_EQ(search.name, "web_search");
  EXPECT_EQ(search.traits.capability, "net:search");
  EXPECT_EQ(
      search.parameters.dump(),
      R"({"type":"object","properties":{"query":{"type":"string","description":"搜索关键词"},"max_results":{"type":"integer","default":6,"description":"最多返回结果条数"}},"required":["query"]})");
}

}  // namespace
