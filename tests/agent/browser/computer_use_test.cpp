// computer_use: its vision configuration and argument checks, then end to end with a real headless
// Chromium started by the tool on local pages and a scripted vision server (tests/fakes). After
// every call no browser process of the call remains and its profile directory is gone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "agent/browser/computer_use_tool.hpp"
#include "base/async.hpp"
#include "base/runtime.hpp"
#include "browser_rig.hpp"
#include "fakes/fake_vision_server.hpp"
#include "net/http_server.hpp"

namespace computer_use_test {

using agent::Json;
using fakes::VisionReply;
namespace fs = std::filesystem;

agent::ModelProviderConfig model(std::string base_url, std::string key = "sk", std::string name = "chat-1") {
  agent::ModelProviderConfig config;
  config.base_url = std::move(base_url);
  config.api_key = std::move(key);
  config.model = std::move(name);
  return config;
}

TEST(ComputerUseTool, VisionModelFromTheModelConfiguration) {
  ::unsetenv("ZEL_AGENT_VISION_MODEL");
  EXPECT_FALSE(agent::vision_config_from_model(std::nullopt));
  EXPECT_EQ(agent::vision_config_from_model(model("https://api.deepseek.com/v1")),
            (agent::VisionConfig{"https://api.deepseek.com/v1", "sk", "deepseek-v4-flash-vision-exp"}));
  // The match is case-sensitive.
  EXPECT_EQ(agent::vision_config_from_model(model("https://api.DeepSeek.com"))->model, "chat-1");
  EXPECT_EQ(agent::vision_config_from_model(model("http://h/v1", ""))->api_key, "");
  ::setenv("ZEL_AGENT_VISION_MODEL", " vl-max ", 1);
  EXPECT_EQ(agent::vision_config_from_model(model("https://api.deepseek.com"))->model, " vl-max ");
  ::setenv("ZEL_AGENT_VISION_MODEL", "", 1);
  auto empty = agent::vision_config_from_model(model("http://h/v1"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->model, "");
  ::setenv("ZEL_AGENT_VISION_MODEL", "\xFF\xFE", 1);
  EXPECT_EQ(agent::vision_config_from_model(model("http://h/v1"))->model, "chat-1");
  ::unsetenv("ZEL_AGENT_VISION_MODEL");

  const agent::ComputerUseTool tool(model("http://h/v1"), false);
  EXPECT_FALSE(tool.allow_private());
  const agent::ToolSpec descriptor = tool.spec();
  EXPECT_EQ(descriptor.name, "computer_use");
  EXPECT_EQ(descriptor.traits.capability, "net:browser");
  EXPECT_TRUE(descriptor.traits.open_world);
  EXPECT_FALSE(descriptor.traits.read_only);
  EXPECT_EQ(
      descriptor.parameters.dump(),
      R"({"type":"object","properties":{"url":{"type":"string","description":"起始网页 URL（http/https，)"
      R"(可为内网/本机地址），或本地 HTML 文件（file:// URL 或绝对路径）"},"goal":{"type":"string",)"
      R"("description":"自然语言目标，如「搜索 rust 并打开第一条结果」"},"max_steps":{"type":"integer",)"
      R"("default":8,"description":"最多回环步数（防失控）"}},"required":["url","goal"]})");
}

TEST(ComputerUseTool, StepBudget) {
  const struct {
    const char* max_steps;
    std::uint64_t budget;
  } cases[] = {{"0", 1},   {"5", 5},   {"20", 20},   {"100", 20}, {"-3", 8},
               {"2.5", 8}, {"5.0", 8}, {"\"5\"", 8}, {"null", 8}, {"1e1", 8}};
  for (const auto& c : cases) {
    Json args = Json::parse(std::string(R"({"url":"x","max_steps":)") + c.max_steps + "}");
    EXPECT_EQ(agent::computer_use_step_budget(args), c.budget) << c.max_steps;
  }
  EXPECT_EQ(agent::computer_use_step_budget(Json{{"url", "x"}}), 8u);
}

TEST(ComputerUseTool, ArgumentsAreCheckedInOrderBeforeAnyBrowser) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  auto error_of = [&](agent::ComputerUseTool& tool, Json args) {
    auto out =
        boost::asio::co_spawn(runtime.executor(), tool.call(std::move(args), {}), boost::asio::use_future)
            .get();
    EXPECT_TRUE(out.has_value());
    return out->ok ? "(ok)" : out->value.at("error").get<std::string>();
  };
  agent::ComputerUseTool unconfigured(std::nullopt, true);
  EXPECT_EQ(error_of(unconfigured, Json::object()), agent::kNoVisionModel);
  agent::ComputerUseTool tool(agent::VisionConfig{"http://127.0.0.1:1/v1", "k", "m"}, agent::NetGuard(true));
  EXPECT_EQ(error_of(tool, Json{{"goal", "g"}}), "computer_use: 'url' 必填");
  EXPECT_EQ(error_of(tool, Json{{"url", nullptr}, {"goal", "g"}}), "computer_use: 'url' 必填");
  EXPECT_EQ(error_of(tool, Json{{"url", "http://h/"}}), "computer_use: 'goal' 必填");
  EXPECT_EQ(error_of(tool, Json{{"url", "http://h/"}, {"goal", 5}}), "computer_use: 'goal' 必填");
  EXPECT_EQ(error_of(tool, Json{{"url", "ftp://h/"}, {"goal", ""}}),
            "computer_use: 仅支持 http/https 网页或本地文件（收到 ftp）");
  agent::ComputerUseTool strict(agent::VisionConfig{"http://127.0.0.1:1/v1", "k", "m"},
                                agent::NetGuard(false));
  EXPECT_EQ(error_of(strict, Json{{"url", "http://127.0.0.1:9/"}, {"goal", ""}}),
            "computer_use: 拒绝访问内网地址：127.0.0.1");
}

// Pages are files; the tool turns their absolute paths into file URLs.
class ComputerUseBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    tmp_ = fs::path("/tmp") / ("tvc" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_ / "tmp");
    fs::create_directories(tmp_ / "pages");
    ::setenv("TMPDIR", (tmp_ / "tmp").c_str(), 1);
    ::unsetenv("ZEL_AGENT_CHROME");
    vision_ = fakes::FakeVisionServer::start(runtime_.executor());
  }
  void TearDown() override {
    vision_->stop();
    ::unsetenv("TMPDIR");
    fs::remove_all(tmp_);
  }

  std::string page(const std::string& name, const std::string& html) {
    const fs::path path = tmp_ / "pages" / name;
    std::ofstream(path) << html;
    return path.string();
  }
  // A page server on loopback; a request for a ".png" path is counted and answered 404.
  std::shared_ptr<net::HttpServer> serve(std::string html) {
    net::Router router;
    router.add("GET", "/*",
               [this, html](net::HttpRequest request) -> boost::asio::awaitable<net::HttpResponse> {
                 if (request.path.ends_with(".png")) {
                   ++image_requests_;
                   co_return net::HttpResponse::text(404, "none");
                 }
                 co_return net::HttpResponse::text(200, html, "text/html; charset=utf-8");
               });
    auto server = net::HttpServer::bind(runtime_.executor(), {"127.0.0.1", 0, false}, std::move(router));
    EXPECT_TRUE(server);
    boost::asio::co_spawn(runtime_.executor(), (*server)->serve(), boost::asio::detached);
    return *server;
  }
  agent::ToolOutput call(Json args, agent::ComputerUseTiming timing = {},
                         agent::NetGuard guard = agent::NetGuard(true)) {
    agent::ComputerUseTool tool(agent::VisionConfig{vision_->base_url() + "//", "sk-test", "vis-1"},
                                std::move(guard), timing);
    auto result =
        boost::asio::co_spawn(runtime_.executor(), tool.call(std::move(args), {}), boost::asio::use_future)
            .get();
    EXPECT_TRUE(result.has_value());
    browser_rig::expect_browser_gone(tmp_ / "tmp");
    return result ? *result : agent::ToolOutput{};
  }
  static std::string error_of(const agent::ToolOutput& out) {
    return out.ok ? "(ok) " + out.value.dump() : out.value.at("error").get<std::string>();
  }
  std::vector<std::string> contexts() const {
    std::vector<std::string> out;
    for (const auto& request : vision_->requests()) out.push_back(request.user_text());
    return out;
  }

  base::Runtime runtime_{base::Runtime::Options{.io_threads = 2, .blocking_threads = 1}};
  fs::path tmp_;
  std::shared_ptr<fakes::FakeVisionServer> vision_;
  std::atomic<int> image_requests_{0};
};

TEST_F(ComputerUseBrowserTest, ClicksTheButtonTheTableShowsThenDone) {
  const std::string path =
      page("button.html",
           "<!DOCTYPE html><html><head><title>Start</title></head><body>"
           "<button id=go style='position:absolute;left:100px;top:200px;width:120px;height:40px' "
           "onclick=\"document.title='Clicked'\"><span>Go now</span></button>"
           "<input type=password name=secret value=hunter2 style='position:absolute;left:100px;top:300px'>"
           "<input placeholder='your name' style='position:absolute;left:100px;top:400px'>"
           "</body></html>");
  // The point is inside the button's text; the click lands on the button's centre.
  vision_->script(
      {VisionReply::answer(R"({"action":"click","x":130,"y":215})"),
       VisionReply::answer("```json\n{\"action\":\"done\",\"answer\":\"标题已是 Clicked\"}\n```")});
  auto out = call(Json{{"url", path}, {"goal", "按下 Go"}});
  ASSERT_TRUE(out.ok) << error_of(out);
  EXPECT_EQ(out.value["url"], "file://" + path);
  EXPECT_EQ(out.value["goal"], "按下 Go");
  EXPECT_EQ(out.value["actions"], Json::array({"click(160,220)", "done"}));
  EXPECT_EQ(out.value["steps"], 2);
  EXPECT_EQ(out.value["answer"], "标题已是 Clicked");
  EXPECT_EQ(out.value["done"], true);
  EXPECT_EQ(out.value["computer_use"], true);
  std::vector<std::string> keys;
  for (auto it = out.value.begin(); it != out.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"url", "goal", "steps", "actions", "answer", "done", "computer_use"}));

  const auto requests = vision_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.authorization, "Bearer sk-test");
    const Json& body = request.json;
    EXPECT_EQ(body["model"], "vis-1");
    EXPECT_EQ(body["temperature"].dump(), "0");
    EXPECT_EQ(body["max_tokens"], 1200);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_TRUE(body["messages"][1]["content"][1]["image_url"]["url"].get<std::string>().starts_with(
        "data:image/png;base64,iVBORw0KGgo"));
    // The password field's value never leaves the page.
    EXPECT_EQ(request.body.find("hunter2"), std::string::npos);
  }
  const auto seen = contexts();
  EXPECT_NE(seen[0].find("当前页面：file://" + path + " | Start\n"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\n#0 button 'Go now' @(160,220)\n"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\n#1 input 'secret' @("), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\n#2 input 'your name' @("), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find(" | Clicked\n"), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find("已执行：click(160,220)\n"), std::string::npos) << seen[1];
}

TEST_F(ComputerUseBrowserTest, StallsAfterThreeUnchangedStepsAndExhaustsTheBudget) {
  const std::string still =
      page("still.html", "<!DOCTYPE html><title>Still</title><p>nothing moves here</p>");
  // No element there: the model's own point is clicked.
  vision_->script({VisionReply::answer(R"({"action":"click","x":1500,"y":1200})")});
  auto stalled = call(Json{{"url", still}, {"goal", "g"}});
  ASSERT_TRUE(stalled.ok) << error_of(stalled);
  EXPECT_EQ(stalled.value["actions"],
            Json::array({"click(1500,1200)", "click(1500,1200)", "click(1500,1200)"}));
  EXPECT_EQ(stalled.value["done"], false);
  EXPECT_EQ(stalled.value["answer"], "");
  auto seen = contexts();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].find("（未探测到）"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find(std::string("\n") + agent::kUnchangedOnceHint + "\n已执行："), std::string::npos);
  EXPECT_NE(seen[2].find(std::string("\n") + agent::kUnchangedAgainHint + "\n已执行："), std::string::npos);

  // Every click changes the title, so only the budget ends the run. The clicks snap to the centre
  // of the element with the handler.
  const std::string counter = page("counter.html",
                                   "<!DOCTYPE html><title>n0</title><div style='position:fixed;inset:0' "
                                   "onclick=\"document.title='n'+(window.n=(window.n||0)+1)\"></div>");
  vision_->script({VisionReply::answer(R"({"action":"click","x":300,"y":300})")});
  auto spent = call(Json{{"url", counter}, {"goal", "g"}, {"max_steps", 2}});
  ASSERT_TRUE(spent.ok) << error_of(spent);
  EXPECT_EQ(spent.value["actions"], Json::array({"click(640,450)", "click(640,450)"}));
  seen = contexts();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_NE(seen[3].find("\n#0 div 'DIV' @(640,450)\n"), std::string::npos) << seen[3];
  EXPECT_NE(seen[4].find(" | n1\n"), std::string::npos) << seen[4];
  EXPECT_EQ(spent.value["done"], false);
}

TEST_F(ComputerUseBrowserTest, TypesPressesScrollsAndWaits) {
  const std::string path =
      page("form.html",
           "<!DOCTYPE html><html><head><title>Form</title></head><body style='height:5000px'>"
           "<input id=q autofocus oninput=\"document.title='typed:'+this.value\" "
           "onkeydown=\"document.title='key:'+event.key+':'+event.keyCode\">"
           "<script>document.getElementById('q').focus();"
           "addEventListener('scroll',()=>{document.title='scrolled:'+(scrollY>0)})</script></body></html>");
  vision_->script({VisionReply::answer(R"({"action":"type","text":"abcdefghijklmnopqrstuvwxyz0123"})"),
                   VisionReply::answer(R"({"action":"key","key":"Enter"})"),
                   VisionReply::answer(R"({"action":"scroll","dy":400})"),
                   VisionReply::answer(R"({"action":"wait","ms":45000})"),
                   VisionReply::answer(R"({"action":"done","answer":"ok"})")});
  agent::ComputerUseTiming timing;
  timing.wait_cap = std::chrono::milliseconds(50);
  const auto began = std::chrono::steady_clock::now();
  auto out = call(Json{{"url", path}, {"goal", "g"}}, timing);
  ASSERT_TRUE(out.ok) << error_of(out);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(40));
  EXPECT_EQ(out.value["actions"],
            Json::array({"type(abcdefghijklmnopqrst)", "key(Enter)", "scroll(400)", "wait(45000)", "done"}));
  const auto seen = contexts();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_NE(seen[1].find(" | typed:abcdefghijklmnopqrstuvwxyz0123\n"), std::string::npos) << seen[1];
  EXPECT_NE(seen[2].find(" | key:Enter:13\n"), std::string::npos) << seen[2];
  EXPECT_NE(seen[3].find(" | scrolled:true\n"), std::string::npos) << seen[3];
}

TEST_F(ComputerUseBrowserTest, AReplyWithoutJsonEndsTheCall) {
  const std::string path = page("plain.html", "<!DOCTYPE html><title>Plain</title><a href='#x'>link</a>");
  vision_->script({VisionReply::answer("I cannot see anything useful.")});
  auto out = call(Json{{"url", path}, {"goal", "g"}});
  EXPECT_EQ(error_of(out), "computer_use: 回复中未找到 JSON 动作");
}

TEST_F(ComputerUseBrowserTest, StrictModeGuardsThePageRequests) {
  // public.test is the page server and counts as public; every other loopback port is internal.
  auto other = serve("<p>other</p>");
  const std::string other_port = std::to_string(other->address().port);
  auto server = serve(
      "<!DOCTYPE html><title>Strict</title>"
      "<img src='http://127.0.0.1:" +
      other_port +
      "/a.png' onerror=\"document.title+=' a-refused'\">"
      "<img src='http://internal.test:" +
      other_port + "/b.png' onerror=\"document.title+=' b-refused'\">");
  const std::uint16_t page_port = server->address().port;
  agent::NetGuard guard(
      false,
      [](std::string host,
         std::uint16_t) -> boost::asio::awaitable<base::Result<std::vector<agent::NetAddress>>> {
        if (host == "public.test" || host == "internal.test")
          co_return std::vector{agent::NetAddress::from_v4(0x7F000001)};
        co_return base::fail("could not resolve host: " + host);
      },
      [page_port](const agent::NetAddress& address, std::uint16_t port) {
        return !(address.ipv4 == 0x7F000001 && port == page_port) && agent::is_internal_address(address);
      },
      [](const net::Url&) { return false; });
  // Paused requests are answered while a DevTools call waits: a few short waits give the page time.
  vision_->script({VisionReply::answer(R"({"action":"wait","ms":300})"),
                   VisionReply::answer(R"({"action":"wait","ms":300})"),
                   VisionReply::answer(R"({"action":"done","answer":"seen"})")});
  const std::string url = "http://public.test:" + std::to_string(page_port) + "/strict";
  auto out = call(Json{{"url", url}, {"goal", "g"}}, {}, guard);
  ASSERT_TRUE(out.ok) << error_of(out);
  EXPECT_EQ(out.value["url"], url);
  EXPECT_EQ(out.value["done"], true);
  const auto seen = contexts();
  ASSERT_FALSE(seen.empty());
  const std::string& last = seen.back();
  EXPECT_NE(last.find("当前页面：" + url + " | Strict"), std::string::npos) << last;
  EXPECT_NE(last.find("a-refused"), std::string::npos) << last;
  EXPECT_NE(last.find("b-refused"), std::string::npos) << last;
  EXPECT_EQ(image_requests_.load(), 0);
  other->stop();
  server->stop();
}

TEST_F(ComputerUseBrowserTest, LaunchFailuresAndADroppedCallLeaveNothingBehind) {
  const std::string path = page("wait.html", "<!DOCTYPE html><title>Wait</title>");
  const fs::path script = tmp_ / "pages" / "quick-exit.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("ZEL_AGENT_CHROME", script.c_str(), 1);
  EXPECT_EQ(error_of(call(Json{{"url", path}, {"goal", "g"}})),
            "computer_use: 未从 Chrome stderr 解析到 ws url");
  ::unsetenv("ZEL_AGENT_CHROME");
  EXPECT_TRUE(vision_->requests().empty());

  // Dropped while it runs (on a loaded machine perhaps still launching, else in the 30 s wait):
  // the browser is killed and its profile removed.
  vision_->script({VisionReply::answer(R"({"action":"wait","ms":30000})")});
  agent::ComputerUseTool tool(agent::VisionConfig{vision_->base_url(), "k", "m"}, agent::NetGuard(true));
  auto dropped = boost::asio::co_spawn(runtime_.executor(),
                                       base::with_timeout(tool.call(Json{{"url", path}, {"goal", "g"}}, {}),
                                                          std::chrono::seconds(15)),
                                       boost::asio::use_future)
                     .get();
  EXPECT_FALSE(dropped);
  browser_rig::expect_browser_gone(tmp_ / "tmp");
}

}  // namespace computer_use_test
