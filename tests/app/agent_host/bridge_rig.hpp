// The host with the real agent application on an empty data directory (the offline demo model
// unless a test saves another model first), behind the window's commands, and the workbench server
// in front of it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../../agent/model/memory_key_store.hpp"
#include "agent/app/workspaces/workspace_browser.hpp"
#include "app/agent_host/agent_bridge.hpp"
#include "base/json_reader.hpp"
#include "host_rig.hpp"
#include "net/http_client.hpp"

namespace bridge_rig {

using host_test::Json;
using host_test::kUrlShape;
namespace ah = app::agent_host;

// HOME points into the test's directory before anything reads it.
struct HomeInside {
  explicit HomeInside(const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
  }
};

class AgentBridgeTest : public ::testing::Test {
 protected:
  AgentBridgeTest() : AgentBridgeTest(nullptr) {}
  // The providers' keys in `key_store` (the memory store `keys` when null).
  explicit AgentBridgeTest(std::shared_ptr<agent::ApiKeyStore> key_store) {
    std::filesystem::create_directories(ui_dir() / "embed");
    std::ofstream(ui_dir() / "index.html") << "<html></html>";
    std::ofstream(ui_dir() / "embed" / "sorvanti-app.js") << "";
    if (!key_store) key_store = keys;
    ah::AgentBuildContext context{
        &agent_runtime, runtime.blocking_executor(), nullptr, std::move(key_store), {}, {}};
    context.adjust = [this](agent::app::AgentAppConfig& config) {
      window_attached = config.ui_attached;
      if (file_manager) config.desktop.browser = file_manager;
      config.connect = [](std::shared_ptr<agent::app::McpHub>, std::string) -> boost::asio::awaitable<void> {
        co_return;
      };
      config.start_default_connectors = [](const base::Executor&, std::shared_ptr<agent::app::Market>) {};
    };
    ah::HostedAgentBuilder real = ah::agent_app_builder(std::move(context));
    ah::HostServices services;
    services.executor = runtime.executor();
    services.blocking = runtime.blocking_executor();
    services.data_dir = [this]() -> base::Result<std::filesystem::path> { return app_dir(); };
    services.build = [this, real](ah::AgentBuildRequest request) {
      ++builds;
      return real(std::move(request));
    };
    services.emit = [this](std::string_view name, const Json& payload) { journal.emit(name, payload); };
    services.locate_ui = [this](const ah::WorkbenchConfig&) -> std::optional<std::filesystem::path> {
      return ui_dir();
    };
    host = std::make_unique<ah::WorkbenchHost>(std::move(services));
    EXPECT_TRUE(ah::register_agent_host_commands(
        dispatcher, {*host, [this]() -> base::Result<std::filesystem::path> { return app_dir(); },
                     [this](std::string_view name, const Json& payload) { journal.emit(name, payload); }}));
  }
  ~AgentBridgeTest() override {
    run(host->stop());
    agent_runtime.stop();
  }

  std::filesystem::path app_dir() const { return dir / "app"; }
  std::filesystem::path ui_dir() const { return dir / "ui"; }

  void save(const ah::WorkbenchConfig& config) {
    std::filesystem::create_directories(app_dir());
    ASSERT_TRUE(ah::save_workbench_config(
        [this]() -> base::Result<std::filesystem::path> { return app_dir(); }, config));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
  }

  ipc_test::Answer call(const char* name, std::string args = "{}") {
    EXPECT_TRUE(dispatcher.invoke(name, args, replies.responder(name))) << name;
    return replies.wait_for(++sent).back();
  }

  test_support::TempDir dir;
  HomeInside home{dir / "home"};
  // Declared before the main runtime, as the application declares them: the agent runtime
  // outlives it. A task the main runtime still holds when it goes (the workbench server's serving,
  // which keeps the application and its model client) is dropped with it, and the model client's
  // end then posts to a strand of the agent runtime, which must still be there.
  ah::AgentRuntime agent_runtime;
  base::Runtime runtime{base::Runtime::Options{1, 4}};
  std::shared_ptr<agent_test::MemoryKeyStore> keys = std::make_shared<agent_test::MemoryKeyStore>();
  host_test::Journal journal;
  std::atomic<int> builds{0};
  std::atomic<bool> window_attached{false};  // what the host asked of the last build
  // The desktop's file manager of the next build; none: the application has none.
  std::shared_ptr<agent::app::WorkspaceBrowser> file_manager;
  std::unique_ptr<ah::WorkbenchHost> host;
  app::ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
  ipc_test::RecordingReplies replies;
  std::size_t sent = 0;
};

// The workbench server in front of the real application.
class AgentBridgeServerTest : public AgentBridgeTest {
 protected:
  using AgentBridgeTest::AgentBridgeTest;
  void SetUp() override {
    const base::Result<Json> started = run(host->start());
    ASSERT_TRUE(started) << started.error().message;
    const std::string url = started->at("url");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(url, parts, kUrlShape));
    base_url = "http://127.0.0.1:" + std::string(parts[1]);
    token = parts[2];
    client = std::make_unique<net::HttpClient>(runtime.executor());
  }
  void TearDown() override { client.reset(); }

  net::HttpClientRequest request(std::string method, std::string target, std::string body) const {
    net::HttpClientRequest out;
    out.method = std::move(method);
    out.url = base_url + target;
    out.body = std::move(body);
    out.timeout = std::chrono::seconds(60);
    out.headers.add("Authorization", "Bearer " + token);
    return out;
  }

  std::string post(std::string target, std::string body) {
    auto reply = run(client->send(request("POST", std::move(target), std::move(body))));
    if (!reply) throw std::runtime_error(reply.error().message);
    return reply->body;
  }

  // Waits for the answer's head: the server has taken the request in.
  void read_head(net::HttpExchange& exchange) {
    for (;;) {
      auto event = run(exchange.next(std::chrono::milliseconds(60'000)));
      if (!event || !*event) throw std::runtime_error("stream: no head for a minute");
      if ((*event)->kind == net::HttpEvent::Kind::Head) return;
    }
  }

  // Reads `exchange` until its body holds `text`; false when it ended first.
  bool read_until(net::HttpExchange& exchange, std::string& body, std::string_view text) {
    while (body.find(text) == std::string::npos) {
      auto event = run(exchange.next(std::chrono::milliseconds(60'000)));
      if (!event || !*event) throw std::runtime_error("stream: nothing for a minute");
      if ((*event)->kind == net::HttpEvent::Kind::End) return false;
      if ((*event)->kind == net::HttpEvent::Kind::Data) body += (*event)->data;
    }
    return true;
  }

  // The "data: " events of a stream's body for one session, in order.
  static std::vector<Json> session_events(const std::string& body, std::string_view session_id) {
    std::vector<Json> out;
    std::size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
      const std::size_t end = body.find("\n\n", at);
      auto value = base::parse_json_text(std::string_view(body).substr(at + 6, end - at - 6),
                                         &base::decode_json_value);
      if (value && value->value("session_id", "") == session_id) out.push_back(value->at("event"));
      at = end;
    }
    return out;
  }

  std::string base_url;
  std::string token;
  std::unique_ptr<net::HttpClient> client;
};

}  // namespace bridge_rig
