// The vision step: reading an action out of the model's reply text, the request body byte for
// byte, and the exchange against a scripted OpenAI-compatible server (tests/fakes): the endpoint
// URL, the bearer key, status lines, non-JSON replies, the reasoning fallback, a redirect that is
// not followed and a reply over the size limit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <variant>

#include "agent/browser/vision_step.hpp"
#include "base/json_writer.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_vision_server.hpp"

namespace vision_step_test {

using agent::Json;

// The action in one line, or the failure's text.
std::string shown(const base::Result<agent::VisionAction>& action) {
  // The prefix keeps a failure apart from an action whose own text happens to read the same.
  if (!action) return "error: " + action.error().message;
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        // Each instantiation keeps just the branch of its own type, so a new alternative of the
        // variant needs a branch here to have something to return. Coordinates go through Json
        // because it prints a double with its fraction: 12 comes out as "12.0", whereas the
        // integer ms prints as "800".
        if constexpr (std::is_same_v<A, agent::VisionClick>)
          return "click " + Json(a.x).dump() + " " + Json(a.y).dump();
        if constexpr (std::is_same_v<A, agent::VisionType>) return "type " + a.text;
        if constexpr (std::is_same_v<A, agent::VisionKey>) return "key " + a.key;
        if constexpr (std::is_same_v<A, agent::VisionScroll>) return "scroll " + Json(a.dy).dump();
        if constexpr (std::is_same_v<A, agent::VisionWait>) return "wait " + std::to_string(a.ms);
        if constexpr (std::is_same_v<A, agent::VisionDone>) return "done " + a.answer;
      },
      *action);
}

// The scan takes the first balanced braces and skips those inside strings, escaped quotes
// included, so "x} y" does not end the object early. In "pick {a} then {...}" the first balanced
// piece is {a}, which is not JSON, and the valid object after it is not tried. The action's name
// is lower-cased but not trimmed: "CLICK" works, " click" is unknown, and "SWIPE" is reported as
// "swipe".
TEST(VisionParseAction, FirstBalancedObjectAndItsDefaults) {
  // Defaults differ by field. A missing key becomes Enter, but an empty one stays empty; a missing
  // or non-numeric x or y is an error, so "100" as a string is not converted. For ms a
  // non-negative integer literal is needed: 500.0 and 5e2 parse as floating point and fall back to
  // 800, as -1 does. The last literal is split after \xAA because the "e" that follows is a hex
  // digit and would be read into the escape.
  const struct {
    const char* reply;
    const char* expected;
  } cases[] = {
      {"```json\n{\"action\":\"click\",\"x\":12,\"y\":34.5}\n```", "click 12.0 34.5"},
      {R"({"action":"type","text":"a"} {"action":"done","answer":"b"})", "type a"},
      {R"(ok {"action":"type","text":"x} y"})", "type x} y"},
      {R"({"action":"type","text":"say \"}\" now"})", "type say \"}\" now"},
      {R"(pick {a} then {"action":"done"})", "error: 回复中未找到 JSON 动作"},
      {R"({"action":"click","x":1)", "error: 回复中未找到 JSON 动作"},
      {"no object here", "error: 回复中未找到 JSON 动作"},
      {"", "error: 回复中未找到 JSON 动作"},
      {R"({"action":"CLICK","x":1e2,"y":-3})", "click 100.0 -3.0"},
      {R"({"action":"click","x":"100","y":2})", "error: click 缺 x/y"},
      {R"({"action":"click","x":1})", "error: click 缺 x/y"},
      {R"({"action":"key"})", "key Enter"},
      {R"({"action":"key","key":""})", "key "},
      {R"({"action":"Key","key":"Escape"})", "key Escape"},
      {R"({"action":"scroll"})", "scroll 400.0"},
      {R"({"action":"scroll","dy":-250})", "scroll -250.0"},
      {R"({"action":"wait"})", "wait 800"},
      {R"({"action":"wait","ms":1500})", "wait 1500"},
      {R"({"action":"wait","ms":500.5})", "wait 800"},
      {R"({"action":"wait","ms":500.0})", "wait 800"},
      {R"({"action":"wait","ms":5e2})", "wait 800"},
      {R"({"action":"wait","ms":-1})", "wait 800"},
      {R"({"action":"type"})", "type "},
      {R"({"action":"done","answer":"标题已变"})", "done 标题已变"},
      {R"({"action":"done"})", "done "},
      {R"({"x":1})", "error: 未知动作："},
      {R"({"action":5})", "error: 未知动作："},
      {R"({"action":" click","x":1,"y":2})", "error: 未知动作： click"},
      {R"({"action":"SWIPE"})", "error: 未知动作：swipe"},
      // Full Unicode lower-casing: the Kelvin sign becomes a plain "k".
      {"{\"action\":\"\xE2\x84\xAA"
       "ey\"}",
       "key Enter"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(agent::vision_parse_action(c.reply)), c.expected) << c.reply;
}

TEST(VisionRequest, BodyIsExactCompactJson) {
  agent::VisionConfig config{"http://x/v1", "sk", "vis-model"};
  const std::string prompt =
      "你是电脑操作助手。根据网页截图 + "
      "可交互元素表，为达成用户目标决定**下一步单个动作**。坐标以截图左上角为原点、"
      "单位像素。**点击时优先用元素表里给的中心坐标**"
      "；元素表没有的才从图上估坐标。若上一步提示「无明显变化」，换个"
      "位置或判断是否已完成，别重复同一次点击。只输出一个 "
      "JSON，不要多余文字。可选动作：{\"action\":\"click\",\"x\":"
      "数,\"y\":数} 点击；{\"action\":\"type\",\"text\":\"...\"} 在当前焦点输入；{\"action\":\"key\",\"key\":"
      "\"Enter\"} 按键；{\"action\":\"scroll\",\"dy\":数} 滚动(正=向下)；{\"action\":\"wait\",\"ms\":数} "
      "等待；"
      "{\"action\":\"done\",\"answer\":\"...\"} 目标达成并给结论。";
  EXPECT_EQ(prompt, agent::kVisionSystemPrompt);
  // The size is in bytes of UTF-8, where each of the Chinese characters takes three.
  EXPECT_EQ(prompt.size(), 724u);

  // The context is inserted as given and a line feed is added after it, so "CTX\n" leaves a blank
  // line while "c" below does not. An empty history is written out as a word instead of leaving
  // the field bare.
  const std::string none = agent::vision_user_text("找按钮", {}, "CTX\n", 1280, 900);
  EXPECT_EQ(none, "目标：找按钮\n视口：1280x900 像素。\nCTX\n\n已执行：（无）\n请给下一步 JSON 动作。");
  const std::string two = agent::vision_user_text("g", {"click(1,2)", "type(ab)"}, "c", 1280, 900);
  EXPECT_EQ(two, "目标：g\n视口：1280x900 像素。\nc\n已执行：click(1,2) → type(ab)\n请给下一步 JSON 动作。");

  const Json body =
      agent::vision_request_body(config, "iVBORw0=", "g", {"click(1,2)", "type(ab)"}, "c", 1280, 900);
  // In JSON the prompt's quotation marks are escaped; nothing else of it is.
  std::string json_prompt;
  for (char c : prompt) {
    if (c == '"') json_prompt += '\\';
    json_prompt += c;
  }
  const std::string expected =
      R"({"model":"vis-model","temperature":0,"max_tokens":1200,"messages":[{"role":"system","content":")" +
      json_prompt +
      R"("},{"role":"user","content":[{"type":"text","text":"目标：g\n视口：1280x900 像素。\nc\n已执行：)"
      R"(click(1,2) → type(ab)\n请给下一步 JSON 动作。"},{"type":"image_url","image_url":{"url":)"
      R"("data:image/png;base64,iVBORw0="}}]}]})";
  EXPECT_EQ(base::write_json_value(body), expected);
}

TEST(VisionRequest, EndpointHasOneSlashBeforeChatCompletions) {
  // All trailing slashes are dropped before the path is joined on, so the base with three gives
  // the same URL as the one with none.
  for (const char* base : {"http://h/v1", "http://h/v1/", "http://h/v1///"})
    EXPECT_EQ(agent::vision_endpoint(base), "http://h/v1/chat/completions") << base;
}

// Runs the client against a fake server in the same process, both on one runtime. The members'
// order matters: runtime_ is declared first, so it is destroyed after server_, which was started
// on its executor.
class VisionExchangeTest : public ::testing::Test {
 protected:
  // A new server for each test means that its script and its list of requests start out empty,
  // which the exact request counts below rely on.
  void SetUp() override { server_ = fakes::FakeVisionServer::start(runtime_.executor()); }
  void TearDown() override { server_->stop(); }

  base::Result<agent::VisionAction> ask(const std::string& base_url, std::string key = "sk-vision") {
    auto client = agent::vision_client_new({base_url, std::move(key), "vis-model"}, runtime_.executor());
    // The lambda captures nothing and takes the client by value, so the coroutine's frame owns the
    // client for as long as the exchange is suspended.
    auto task = [](agent::VisionClient c) -> boost::asio::awaitable<base::Result<agent::VisionAction>> {
      co_return co_await agent::vision_next_action(c, "iVBORw0=", "goal", {}, "ctx", 1280, 900);
    };
    // The get blocks the test's own thread while the runtime's threads drive the exchange. Called
    // from one of those threads, it would hold up a thread the exchange may need.
    return boost::asio::co_spawn(runtime_.executor(), task(std::move(client)), boost::asio::use_future).get();
  }

  base::Runtime runtime_{base::Runtime::Options{.io_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<fakes::FakeVisionServer> server_;
};

// The script is used up in order, one reply for each ask. In the second, the content is only white
// space, so the action is read from the reasoning; in the third, both hold an action and the
// content wins.
TEST_F(VisionExchangeTest, RepliesStatusesAndReasoning) {
  server_->script({
      fakes::VisionReply::answer(R"({"action":"scroll","dy":120})"),
      fakes::VisionReply::answer(" \n\t", R"({"action":"done","answer":"in reasoning"})"),
      fakes::VisionReply::answer(R"({"action":"key","key":"Tab"})", R"({"action":"done"})"),
      fakes::VisionReply::raw(401, "application/json", R"({"error": {"message": "bad key", "code": 401}})"),
      fakes::VisionReply::raw(502, "text/html", "<html><body>Bad Gateway</body></html>"),
      fakes::VisionReply::raw(200, "application/json", R"({"id":"x"})"),
  });
  EXPECT_EQ(shown(ask(server_->base_url() + "//")), "scroll 120.0");
  EXPECT_EQ(shown(ask(server_->base_url())), "done in reasoning");
  EXPECT_EQ(shown(ask(server_->base_url())), "key Tab");
  // The server sent this body with spaces after the colons; the message shows it parsed and
  // written again in compact form.
  EXPECT_EQ(shown(ask(server_->base_url())),
            R"(error: 视觉 HTTP 401 Unauthorized: {"error":{"message":"bad key","code":401}})");
  // The body is parsed before the status is judged, so an HTML page sent with 502 is reported as a
  // parse failure and not as an HTTP error.
  const std::string html = shown(ask(server_->base_url()));
  EXPECT_TRUE(html.starts_with("error: 视觉响应解析失败：")) << html;
  EXPECT_EQ(shown(ask(server_->base_url())), "error: 回复中未找到 JSON 动作");

  const auto requests = server_->requests();
  // Six asks give six requests, so neither the 401 nor the 502 is tried again.
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.authorization, "Bearer sk-vision");
    EXPECT_EQ(request.content_type, "application/json");
  }
  // Sent compact, exactly as built.
  const Json built =
      agent::vision_request_body({"", "", "vis-model"}, "iVBORw0=", "goal", {}, "ctx", 1280, 900);
  // The body was built here with an empty URL and key and still matches, since of the config it
  // carries the model's name alone.
  EXPECT_EQ(requests[0].body, base::write_json_value(built));
}

// A provider without a key (a local model server) is asked with no authorisation header at all,
// as the chat client asks it, not with an empty bearer.
TEST_F(VisionExchangeTest, AnEmptyKeySendsNoAuthorisation) {
  server_->script({fakes::VisionReply::answer(R"({"action":"done","answer":"ok"})")});
  EXPECT_EQ(shown(ask(server_->base_url(), "")), "done ok");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].authorization, "");
}

TEST_F(VisionExchangeTest, RedirectsAreAnswersAndLargeRepliesAreRefused) {
  // The redirect's target has a valid answer ready, so a client that followed would return "done"
  // and leave a request behind here.
  auto elsewhere = fakes::FakeVisionServer::start(runtime_.executor());
  elsewhere->script({fakes::VisionReply::answer(R"({"action":"done"})")});
  // A 307 keeps the method and the body, so following it would post the screenshot a second time.
  auto moved = fakes::VisionReply::raw(307, "application/json", R"({"moved":true})");
  moved.headers.push_back({"Location", elsewhere->base_url() + "/chat/completions"});
  // The second body is a valid JSON string of the limit plus two bytes for its quotes, so its size
  // is the one reason to refuse it.
  server_->script({moved, fakes::VisionReply::raw(200, "application/json",
                                                  "\"" + std::string(agent::kVisionReplyLimit, 'a') + "\"")});
  EXPECT_EQ(shown(ask(server_->base_url())), R"(error: 视觉 HTTP 307 Temporary Redirect: {"moved":true})");
  EXPECT_TRUE(elsewhere->requests().empty()) << "the key and the screenshot went to the redirect's host";
  EXPECT_EQ(shown(ask(server_->base_url())), "error: 视觉响应解析失败：响应体超过 16 MiB 上限");
  // TearDown stops server_ alone, so this second server is stopped by hand.
  elsewhere->stop();

  // Nothing listens there any more.
  const std::string gone = shown(ask("http://127.0.0.1:1/v1"));
  // A connection that fails comes back as an error value; an exception would have come out of the
  // get in ask.
  EXPECT_TRUE(gone.starts_with("error: 视觉请求失败：")) << gone;
}

}  // namespace vision_step_test
