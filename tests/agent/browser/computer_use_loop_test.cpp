// The step loop against a scripted DevTools server and a scripted vision server (tests/fakes):
// the set-up calls, every input event with its exact parameters, the step texts, the hints in the
// contexts, absorbed failures, strict mode's Fetch guard and the errors that end a run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/browser/computer_use_loop.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_vision_server.hpp"
#include "fakes/fake_ws_server.hpp"

namespace computer_use_loop_test {

using agent::Json;
using fakes::VisionReply;

const std::string kUpgraded = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

// One reply per command, in the order the loop sends them.
class CdpScript {
 public:
  CdpScript& result(Json result) { return reply(Json{{"id", ++id_}, {"result", std::move(result)}}); }
  CdpScript& error(std::string message) {
    return reply(Json{{"id", ++id_}, {"error", Json{{"code", -32000}, {"message", message}}}});
  }
  CdpScript& value(Json v) { return result(Json{{"result", Json{{"value", std::move(v)}}}}); }
  // An event the browser sends at once, before it reads the next command.
  CdpScript& event(Json message) {
    steps_.push_back({false, std::move(message)});
    return *this;
  }
  // A command that gets no reply (one the event hook sent).
  CdpScript& absorb() {
    ++id_;
    steps_.push_back({true, nullptr});
    return *this;
  }
  CdpScript& set_up() {
    result(Json{{"targetInfos", Json::array({Json{{"type", "page"}, {"targetId", "P"}}})}});
    result(Json{{"sessionId", "S"}});
    return result(Json::object()).result(Json::object());
  }
  CdpScript& navigate_and_settle(const std::string& fingerprint) {
    return result(Json{{"frameId", "F"}}).value("complete").value(fingerprint);
  }
  // Screenshot, element table and page line of one step.
  CdpScript& look(const std::string& elements = "") {
    return result(Json{{"data", "iVBORw0KGgo="}}).value(elements).value("about:blank | t");
  }
  CdpScript& settle(const std::string& fingerprint) { return value("complete").value(fingerprint); }

  void load(fakes::FakeWsServer& server) const {
    server.send(kUpgraded);
    for (const auto& [awaits, message] : steps_) {
      if (awaits) server.await_frame();
      if (!message.is_null()) server.send(fakes::ws_server_frame(1, message.dump()));
    }
  }

 private:
  CdpScript& reply(Json message) {
    steps_.push_back({true, std::move(message)});
    return *this;
  }
  std::int64_t id_ = 0;
  std::vector<std::pair<bool, Json>> steps_;  // read one command first?, then send
};

class ComputerUseLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cdp_ = fakes::FakeWsServer::start(runtime_.executor());
    vision_ = fakes::FakeVisionServer::start(runtime_.executor());
  }
  void TearDown() override {
    cdp_->stop();
    vision_->stop();
  }

  base::Result<agent::ComputerUseOutcome> run_loop(std::uint64_t max_steps, bool allow_private = true) {
    auto client = agent::vision_client_new({vision_->base_url(), "k", "m"}, runtime_.executor());
    agent::ComputerUseTiming quick{std::chrono::milliseconds(1), std::chrono::milliseconds(20),
                                   std::chrono::milliseconds(1)};
    auto task = [](std::string ws, agent::VisionClient c, std::uint64_t steps, bool allow,
                   agent::ComputerUseTiming timing)
        -> boost::asio::awaitable<std::shared_ptr<base::Result<agent::ComputerUseOutcome>>> {
      co_return std::make_shared<base::Result<agent::ComputerUseOutcome>>(
          co_await agent::computer_use_loop(ws, "http://page.test/", "the goal", steps, c, allow, timing));
    };
    auto boxed = boost::asio::co_spawn(runtime_.executor(),
                                       task(cdp_->url(), std::move(client), max_steps, allow_private, quick),
                                       boost::asio::use_future)
                     .get();
    return std::move(*boxed);
  }
  // The commands the loop sent, as written.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& frame : cdp_->frames())
      if (frame.opcode == 1) out.push_back(frame.payload);
    return out;
  }
  std::vector<std::string> contexts() const {
    std::vector<std::string> out;
    for (const auto& request : vision_->requests()) out.push_back(request.user_text());
    return out;
  }

  base::Runtime runtime_{base::Runtime::Options{.io_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<fakes::FakeWsServer> cdp_;
  std::shared_ptr<fakes::FakeVisionServer> vision_;
};

TEST_F(ComputerUseLoopTest, EveryActionSendsItsEventsAndStepText) {
  vision_->script({
      VisionReply::answer(R"({"action":"type","text":"abcdefghijklmnopqrstuvwxyz0123"})"),
      VisionReply::answer(R"({"action":"key","key":"Enter"})"),
      VisionReply::answer(R"({"action":"key","key":"Escape"})"),
      VisionReply::answer(R"({"action":"scroll","dy":400})"),
      VisionReply::answer(R"({"action":"click","x":100.5,"y":200})"),
      VisionReply::answer(R"({"action":"wait","ms":45000})"),
      VisionReply::answer(R"({"action":"done","answer":"finished"})"),
  });
  CdpScript script;
  script.set_up().navigate_and_settle("fp0");
  script.look().result(Json::object()).settle("fp1");                         // type: changed
  script.look().result(Json::object()).result(Json::object()).settle("fp1");  // Enter: unchanged 1
  script.look().error("boom");                                                // Escape: key-down fails
  script.look().result(Json::object()).settle("fp1");                         // scroll: unchanged 2
  script.look().value(Json::array({110, 210.25})).result(Json::object()).result(Json::object()).settle("fp2");
  script.look().settle("fp2");               // wait: unchanged 1
  script.look("#0 button 'Go' @(160,220)");  // done
  script.load(*cdp_);

  const auto began = std::chrono::steady_clock::now();
  auto outcome = run_loop(8);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The 45 s wait slept the (shortened) cap.
  // Well below the 45 s asked, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(40));
  const std::string failure = R"(CDP Input.dispatchKeyEvent: {"code":-32000,"message":"boom"})";
  EXPECT_EQ(outcome->actions,
            (std::vector<std::string>{"type(abcdefghijklmnopqrst)", "key(Enter)", "失败:" + failure,
                                      "scroll(400)", "click(110,210)", "wait(45000)", "done"}));
  EXPECT_EQ(outcome->answer, "finished");
  EXPECT_TRUE(outcome->done);

  const auto commands = sent();
  ASSERT_EQ(commands.size(), 46u);
  EXPECT_EQ(commands[0], R"({"id":1,"method":"Target.getTargets","params":{}})");
  EXPECT_EQ(commands[2], R"({"id":3,"method":"Emulation.setDeviceMetricsOverride","params":{"width":1280,)"
                         R"("height":900,"deviceScaleFactor":1,"mobile":false},"sessionId":"S"})");
  EXPECT_EQ(commands[3], R"({"id":4,"method":"Page.enable","params":{},"sessionId":"S"})");
  EXPECT_EQ(commands[4],
            R"({"id":5,"method":"Page.navigate","params":{"url":"http://page.test/"},"sessionId":"S"})");
  EXPECT_EQ(commands[5],
            R"({"id":6,"method":"Runtime.evaluate","params":{"expression":"document.readyState",)"
            R"("returnByValue":true},"sessionId":"S"})");
  EXPECT_EQ(commands[7],
            R"({"id":8,"method":"Page.captureScreenshot","params":{"format":"png"},"sessionId":"S"})");
  EXPECT_EQ(commands[10], R"({"id":11,"method":"Input.insertText","params":{"text":)"
                          R"("abcdefghijklmnopqrstuvwxyz0123"},"sessionId":"S"})");
  EXPECT_EQ(commands[16],
            R"({"id":17,"method":"Input.dispatchKeyEvent","params":{"type":"keyDown","key":"Enter",)"
            R"("code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"text":"\r"},)"
            R"("sessionId":"S"})");
  EXPECT_EQ(commands[17],
            R"({"id":18,"method":"Input.dispatchKeyEvent","params":{"type":"keyUp","key":"Enter",)"
            R"("code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13},"sessionId":"S"})");
  // The failed key-down is not followed by its key-up, nor by the settle: the next screenshot.
  EXPECT_EQ(commands[23],
            R"({"id":24,"method":"Input.dispatchKeyEvent","params":{"type":"keyDown",)"
            R"("key":"Escape","code":"Escape","windowsVirtualKeyCode":0,"nativeVirtualKeyCode":0,)"
            R"("text":""},"sessionId":"S"})");
  EXPECT_NE(commands[24].find("Page.captureScreenshot"), std::string::npos);
  EXPECT_EQ(commands[27], R"({"id":28,"method":"Input.dispatchMouseEvent","params":{"type":"mouseWheel",)"
                          R"("x":640.0,"y":450.0,"deltaX":0,"deltaY":400.0},"sessionId":"S"})");
  EXPECT_NE(commands[33].find("elementFromPoint(100.5,200)"), std::string::npos) << commands[33];
  EXPECT_EQ(commands[34],
            R"({"id":35,"method":"Input.dispatchMouseEvent","params":{"type":"mousePressed",)"
            R"("x":110.0,"y":210.25,"button":"left","buttons":1,"clickCount":1},"sessionId":"S"})");
  EXPECT_EQ(commands[35],
            R"({"id":36,"method":"Input.dispatchMouseEvent","params":{"type":"mouseReleased",)"
            R"("x":110.0,"y":210.25,"button":"left","buttons":1,"clickCount":1},"sessionId":"S"})");

  const auto seen = contexts();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(
      seen[0],
      "目标：the goal\n视口：1280x900 像素。\n当前页面：about:blank | t\n可交互元素(编号 标签 @中心坐标)：\n"
      "（未探测到）\n\n已执行：（无）\n请给下一步 JSON 动作。");
  auto hint_of = [](const std::string& text) {
    const std::size_t end = text.rfind("\n已执行：");
    const std::size_t start = text.rfind('\n', end - 1);
    return text.substr(start + 1, end - start - 1);
  };
  EXPECT_EQ(hint_of(seen[1]), "");
  EXPECT_EQ(hint_of(seen[2]), agent::kUnchangedOnceHint);
  EXPECT_EQ(hint_of(seen[3]), "上一步失败：" + failure);
  EXPECT_EQ(hint_of(seen[4]), agent::kUnchangedAgainHint);
  EXPECT_EQ(hint_of(seen[5]), "");
  EXPECT_EQ(hint_of(seen[6]), agent::kUnchangedOnceHint);
  EXPECT_NE(seen[6].find("\n#0 button 'Go' @(160,220)\n"), std::string::npos);
  EXPECT_NE(seen[6].find("已执行：type(abcdefghijklmnopqrst) → key(Enter) → 失败:"), std::string::npos);
}

TEST_F(ComputerUseLoopTest, StrictModeAnswersPausedRequestsAndErrorsEndTheRun) {
  vision_->script({VisionReply::answer("I would rather not.")});
  CdpScript script;
  script.set_up();
  script.result(Json::object());  // Fetch.enable
  script.event(Json{{"method", "Fetch.requestPaused"},
                    {"params", Json{{"requestId", "R1"}, {"request", Json{{"url", "http://10.0.0.1/x"}}}}},
                    {"sessionId", "S"}});
  script.result(Json{{"frameId", "F"}}).absorb().value("complete").value("fp0").look();
  script.load(*cdp_);
  auto outcome = run_loop(3, false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "回复中未找到 JSON 动作");
  const auto commands = sent();
  ASSERT_GE(commands.size(), 6u);
  EXPECT_EQ(commands[4],
            R"({"id":5,"method":"Fetch.enable","params":{"patterns":[{"requestStage":"Request"}]},)"
            R"("sessionId":"S"})");
  // The paused request to an internal address is failed by the guard, under its own id.
  EXPECT_EQ(commands[5],
            R"({"id":6,"method":"Page.navigate","params":{"url":"http://page.test/"},"sessionId":"S"})");
  EXPECT_EQ(commands[6], R"({"id":7,"method":"Fetch.failRequest","params":{"requestId":"R1",)"
                         R"("errorReason":"AccessDenied"},"sessionId":"S"})");
}

TEST_F(ComputerUseLoopTest, NavigationAndScreenshotFailuresEndTheRun) {
  CdpScript navigation;
  navigation.set_up().result(Json{{"frameId", "F"}, {"errorText", "net::ERR_NAME_NOT_RESOLVED"}});
  navigation.load(*cdp_);
  auto failed = run_loop(3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "页面导航失败：net::ERR_NAME_NOT_RESOLVED");

  cdp_ = fakes::FakeWsServer::start(runtime_.executor());
  CdpScript blank;
  blank.set_up().navigate_and_settle("fp0").result(Json::object());
  blank.load(*cdp_);
  auto no_data = run_loop(3);
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().message, "截图无 data");
  EXPECT_TRUE(vision_->requests().empty());

  // A budget of none takes no step.
  cdp_ = fakes::FakeWsServer::start(runtime_.executor());
  CdpScript idle;
  idle.set_up().navigate_and_settle("fp0");
  idle.load(*cdp_);
  auto none = run_loop(0);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->actions.empty());
  EXPECT_FALSE(none->done);
}

}  // namespace computer_use_loop_test
