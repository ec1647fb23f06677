// Where the host runs one protocol request of the workbench: the commands that answer at once and
// those whose only wait is the blocking pool run where the request arrives, every other command on
// the agent runtime, and a request too long to decode in place is handed over whole. Each road
// must answer what the plain road (the request handed over as text) answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/agent_host/agent_bridge.hpp"
#include "bridge_rig.hpp"

namespace {

using host_test::Json;
namespace ah = app::agent_host;

// A file manager that notes the thread each open runs on and, while held, keeps the request in
// flight until the test lets it go.
class HeldFileManager final : public agent::app::WorkspaceBrowser {
 public:
  void hold() {
    std::lock_guard lock(lock_);
    held_ = true;
  }
  std::future<std::thread::id> entered() {
    std::lock_guard lock(lock_);
    return entered_.get_future();
  }
  void release() { release_.set_value(); }

  base::Status open_folder(const std::filesystem::path&) override {
    bool held = false;
    {
      std::lock_guard lock(lock_);
      held = std::exchange(held_, false);
    }
    if (held) {
      entered_.set_value(std::this_thread::get_id());
      released_.wait();
    }
    return {};
  }
  base::Status show_item(const std::filesystem::path&) override { return {}; }

 private:
  std::mutex lock_;
  bool held_ = false;
  std::promise<std::thread::id> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

class AgentBridgeDispatchTest : public bridge_rig::AgentBridgeServerTest {
 protected:
  AgentBridgeDispatchTest() { file_manager = files; }

  // The plain road: trailing blanks make the text too long to decode in place.
  static std::string handed_over_whole(std::string body) {
    body.append(ah::kRequestDecodedInPlaceLimit + 1, ' ');
    return body;
  }

  std::string default_workspace_id() { return default_workspace("id"); }

  // A member of the first listed workspace ("id", "path").
  std::string default_workspace(const char* member) {
    const auto listing =
        base::parse_json_text(post("/api", R"({"cmd":"list_workspaces"})"), &base::decode_json_value);
    if (!listing) return {};
    return listing->at("data").at("workspaces").at(0).at(member);
  }

  std::thread::id server_thread() {
    return run([]() -> boost::asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  }

  std::shared_ptr<HeldFileManager> files = std::make_shared<HeldFileManager>();
};

TEST_F(AgentBridgeDispatchTest, EveryRoadAnswersWhatTheRequestHandedOverWholeAnswers) {
  struct Case {
    const char* body;
    bool ok;
  };
  const std::string workspace = default_workspace_id();
  ASSERT_FALSE(workspace.empty());
  const std::string open_folder = R"({"cmd":"open_workspace_folder","id":")" + workspace + "\"}";
  const Case cases[] = {
      // answered at once
      {R"({"cmd":"ui_config"})", true},
      {R"({"cmd":"current_user"})", true},
      {R"(["turn_active","nobody"])", true},
      {R"({"cmd":"list_pending_questions"})", true},
      {R"({"cmd":"list_pending_approvals","session_id":"nobody"})", true},
      {R"({"cmd":"list_active_subtasks","session_id":"nobody"})", true},
      {R"({"cmd":"list_tools_specs"})", true},
      // one call on the blocking pool
      {R"({"cmd":"list_sessions"})", true},
      {R"({"cmd":"list_workspaces"})", true},
      {R"({"cmd":"list_models"})", true},
      {R"({"cmd":"hooks_get"})", true},
      {R"({"cmd":"list_experts"})", true},
      {open_folder.c_str(), true},
      {R"({"cmd":"open_workspace_folder","id":"no-such-workspace"})", false},
      {R"({"cmd":"get_session_path","session_id":"no-such-session"})", true},
      // on the agent runtime
      {R"({"cmd":"get_events","session_id":"no-such-session"})", false},
      {R"({"cmd":"cancel_session","session_id":"nobody"})", true},
      // never decoded
      {"not json", false},
      {R"({"cmd":"no_such_command"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string reply = post("/api", c.body);
    EXPECT_TRUE(reply.starts_with(c.ok ? R"({"ok":true,)" : R"({"ok":false,)")) << reply;
    EXPECT_EQ(reply, post("/api", handed_over_whole(c.body)));
  }
}

TEST_F(AgentBridgeDispatchTest, ABlockingCommandRunsOffTheServersThreadAndAStopLetsItEnd) {
  const std::string workspace = default_workspace_id();
  ASSERT_FALSE(workspace.empty());
  const std::string folder = default_workspace("path");
  const std::thread::id server = server_thread();
  files->hold();
  std::future<std::thread::id> entered = files->entered();
  const std::string body = R"({"cmd":"open_workspace_folder","id":")" + workspace + "\"}";
  auto pending = boost::asio::co_spawn(runtime.executor(), client->send(request("POST", "/api", body)),
                                       boost::asio::use_future);
  const std::thread::id worker = entered.get();
  EXPECT_NE(worker, server);

  // The host stops with the request in flight; the request still ends with its reply.
  auto stopping = boost::asio::co_spawn(runtime.executor(), host->stop(), boost::asio::use_future);
  files->release();
  auto reply = pending.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  // The folder handed to the file manager is the answer.
  EXPECT_EQ(reply->body, R"({"ok":true,"data":{"opened":")" + folder + "\"}}");
  stopping.get();
}

TEST_F(AgentBridgeDispatchTest, AClientThatLeavesDuringABlockingCommandLeavesTheServerServing) {
  const std::string workspace = default_workspace_id();
  ASSERT_FALSE(workspace.empty());
  files->hold();
  std::future<std::thread::id> entered = files->entered();
  {
    net::HttpExchange leaving =
        client->open(request("POST", "/api", R"({"cmd":"open_workspace_folder","id":")" + workspace + "\"}"));
    entered.wait();
  }
  files->release();
  EXPECT_TRUE(post("/api", R"({"cmd":"list_sessions"})").starts_with(R"({"ok":true,)"));
}

}  // namespace
