// The agent host in front of a fake agent application: a real agent runtime under the fake's
// requests, a builder the test can hold and fail, a recorder of the window's events and a
// dispatcher with the host's commands.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../ipc/recording_reply.hpp"
#include "agent/app/sessions/event_bus.hpp"
#include "app/agent_host/agent_runtime.hpp"
#include "app/agent_host/host_bindings.hpp"
#include "app/agent_host/workbench_host.hpp"
#include "app/ipc/dispatcher.hpp"
#include "base/runtime.hpp"
#include "base/wake_signal.hpp"
#include "support/temp_dir.hpp"

namespace host_test {

namespace asio = boost::asio;
using Json = base::Json;

// A start's URL: the port and 32 lowercase hex digits of token.
inline const std::regex kUrlShape(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32}))");

// What the rig's fakes did, in order, and what the window was sent.
struct Journal {
  std::mutex lock;  // guards every member below
  std::condition_variable changed;
  std::vector<std::string> steps;
  std::vector<std::pair<std::string, Json>> emitted;

  void step(std::string what) {
    std::lock_guard held(lock);
    steps.push_back(std::move(what));
    changed.notify_all();
  }
  void emit(std::string_view name, const Json& payload) {
    std::lock_guard held(lock);
    emitted.emplace_back(std::string(name), payload);
    changed.notify_all();
  }
  // Blocks until at least `count` events were sent since the rig was made, not since the last
  // call, then hands back a copy of them all. With 0 it returns at once with what is there. There
  // is no timeout, so a count that is never reached hangs the test.
  std::vector<std::pair<std::string, Json>> wait_emitted(std::size_t count) {
    std::unique_lock held(lock);
    changed.wait(held, [&] { return emitted.size() >= count; });
    return emitted;
  }
  std::vector<std::string> all_steps() {
    std::lock_guard held(lock);
    return steps;
  }
};

// The agent application: its requests run on the agent runtime, as the real one's do.
class FakeAgent final : public app::agent_host::HostedAgent {
 public:
  FakeAgent(int id, app::agent_host::AgentRuntime& runtime, asio::any_io_executor executor, Journal& journal)
      : id(id), runtime_(runtime), bus(std::in_place, executor), journal_(journal) {}

  // What a send writes before its closing value; an error text fails it; `throws` makes it throw.
  std::vector<Json> stream{Json{{"kind", "text_delta"}, {"text", "he"}},
                           Json{{"kind", "text_delta"}, {"text", "llo"}}};
  std::optional<std::string> send_error;
  bool throws = false;
  // The dispatcher's answer; `throws` fails the task.
  std::string reply = R"({"ok":true,"data":null})";

  // The lambda makes the coroutine for the agent runtime from its own copy of the request; `this`
  // is a plain pointer, so the agent must outlive the task.
  boost::asio::awaitable<base::Result<std::string>> dispatch(std::string request) override {
    return app::agent_host::run_on_agent_runtime<std::string>(
        runtime_, [this, request = std::move(request)]() { return answer(request); });
  }

  boost::asio::awaitable<base::Result<base::Status>> send(app::local_store::Req request,
                                                          agent::app::StreamChannel channel) override {
    return app::agent_host::run_on_agent_runtime<base::Status>(
        runtime_, [this, request = std::move(request), channel = std::move(channel)]() mutable {
          return run_send(std::move(request), std::move(channel));
        });
  }

  // Ignores the request and closes the stream at once; nothing is noted in `sends`.
  void start_stream_send(base::JsonResult<app::local_store::Req>,
                         agent::app::StreamChannel channel) override {
    channel.push(Json{{"kind", "stream_done"}});
  }
  agent::app::BusReceiver subscribe() override { return bus->subscribe(); }
  agent::app::UploadStaging begin_upload(std::string_view extension) override {
    return agent::app::UploadStaging(std::nullopt, std::string(extension));
  }
  agent::app::AppResult<agent::app::AttachmentFile> read_attachment(std::string_view,
                                                                    std::string_view) override {
    return std::unexpected(agent::app::AppError{});
  }

  bool deliver_login_link(const std::string& link) override {
    std::lock_guard held(seen_lock);
    links.push_back(link);
    return true;
  }

  boost::asio::awaitable<void> shutdown() override {
    journal_.step("shutdown " + std::to_string(id));
    co_return;
  }

  std::mutex seen_lock;  // guards requests, sends, links
  std::vector<std::string> requests;
  std::vector<std::string> links;
  std::vector<app::local_store::Req> sends;

  const int id;

 private:
  // Notes the request before it may throw, so failed requests are counted too. The lock's scope
  // ends before the throw and the return.
  boost::asio::awaitable<std::string> answer(std::string request) {
    {
      std::lock_guard held(seen_lock);
      requests.push_back(request);
    }
    if (throws) throw std::runtime_error("dispatch blew up");
    co_return reply;
  }

  // Notes the request, streams the values, then ends in one of three ways: a throw leaves the
  // channel without a closing value, `send_error` closes it with stream_error and fails the
  // result, otherwise stream_done comes last. `throws` wins when both are set.
  boost::asio::awaitable<base::Status> run_send(app::local_store::Req request,
                                                agent::app::StreamChannel channel) {
    {
      std::lock_guard held(seen_lock);
      sends.push_back(request);
    }
    for (const Json& value : stream) channel.push(value);
    if (throws) throw std::runtime_error("send blew up");
    if (send_error) {
      channel.push(Json{{"kind", "stream_error"}, {"message", *send_error}});
      co_return base::fail(*send_error);
    }
    channel.push(Json{{"kind", "stream_done"}});
    co_return base::Status{};
  }

  app::agent_host::AgentRuntime& runtime_;

 public:
  // Can be reset to end the bus while the agent lives; `subscribe` doesn't check for that, so it
  // must not be called afterwards.
  std::optional<agent::app::EventBus> bus;

 private:
  Journal& journal_;
};

// Wires a real WorkbenchHost to fakes: the host's callbacks reach back into this object for its
// folders, the agent builder and the journal. Tests set the flags and errors here to steer a
// start, then read the journal, `build_requests` and `agents`.
class HostRig : public ::testing::Test {
 protected:
  HostRig() {
    std::filesystem::create_directories(ui_dir());
    app::agent_host::HostServices services;
    services.executor = runtime.executor();
    services.blocking = runtime.blocking_executor();
    services.data_dir = [this]() -> base::Result<std::filesystem::path> { return app_dir(); };
    services.build = [this](app::agent_host::AgentBuildRequest request) { return build(std::move(request)); };
    services.emit = [this](std::string_view name, const Json& payload) { journal.emit(name, payload); };
    services.locate_ui =
        [this](const app::agent_host::WorkbenchConfig&) -> std::optional<std::filesystem::path> {
      if (!ui_found) return std::nullopt;
      return ui_dir();
    };
    host = std::make_unique<app::agent_host::WorkbenchHost>(std::move(services));
  }
  // The host is stopped while both runtimes still work, as its stop is a coroutine run on one of
  // them; only then does the agent runtime stop. The check lets a test drop the host itself.
  ~HostRig() override {
    if (host) run(host->stop());
    agent_runtime.stop();
  }

  std::filesystem::path app_dir() const { return dir / "app"; }
  std::filesystem::path ui_dir() const { return dir / "ui"; }

  void save(const app::agent_host::WorkbenchConfig& config) {
    std::filesystem::create_directories(app_dir());
    auto dir_fn = [this]() -> base::Result<std::filesystem::path> { return app_dir(); };
    ASSERT_TRUE(app::agent_host::save_workbench_config(dir_fn, config));
  }

  // Runs a coroutine on the runtime and blocks the calling thread for its result; an exception in
  // it is thrown here. Call it from the test's thread, not from the runtime, whose thread it would
  // hold while the task needs one.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }

  // The builder: records the request, waits while held, fails with `build_error` or makes an agent.
  asio::awaitable<base::Result<std::shared_ptr<app::agent_host::HostedAgent>>> build(
      app::agent_host::AgentBuildRequest request) {
    {
      std::lock_guard held(build_lock);
      build_requests.push_back(request);
    }
    journal.step("build");
    // Tells the test through `building` that the build has begun, then suspends until
    // `release_build`. A promise can be set once, so a test may hold only one build.
    if (hold_build) {
      building.set_value();
      co_await release_build.wait();
    }
    // Read after the wait, so a test can still choose the outcome while the build is held.
    if (build_error) co_return base::fail(*build_error);
    // Ids count the agents made, from 1; a failed build takes none.
    auto agent = std::make_shared<FakeAgent>(++built, agent_runtime, runtime.executor(), journal);
    {
      std::lock_guard held(build_lock);
      agents.push_back(agent);
    }
    co_return agent;
  }

  // Declared first, so it is destroyed last, after the host and the runtimes that may use files in
  // it.
  test_support::TempDir dir;
  base::Runtime runtime{base::Runtime::Options{1, 2}};
  app::agent_host::AgentRuntime agent_runtime;
  Journal journal;
  bool ui_found = true;
  std::optional<std::string> build_error;
  bool hold_build = false;
  std::promise<void> building;
  base::WakeSignal release_build{runtime.executor()};
  std::mutex build_lock;  // guards build_requests, agents
  std::vector<app::agent_host::AgentBuildRequest> build_requests;
  std::vector<std::shared_ptr<FakeAgent>> agents;
  int built = 0;
  std::unique_ptr<app::agent_host::WorkbenchHost> host;
};

// The rig with the host's commands behind a dispatcher.
class HostCommandsRig : public HostRig {
 protected:
  // The commands work on `*host`, which the base has made by now. The dispatcher is a member of
  // this class, so it is gone before the base's destructor stops the host.
  HostCommandsRig() {
    app::agent_host::HostCommandServices services{
        *host, [this]() -> base::Result<std::filesystem::path> { return app_dir(); },
        [this](std::string_view name, const Json& payload) { journal.emit(name, payload); }};
    EXPECT_TRUE(app::agent_host::register_agent_host_commands(dispatcher, services));
  }

  // Sends one command and blocks until its answer is there. `sent` counts the calls: the third
  // waits for three answers and takes the last, so calls must be made one at a time and each must
  // be answered exactly once.
  ipc_test::Answer call(const char* name, std::string args = "{}") {
    EXPECT_TRUE(dispatcher.invoke(name, args, replies.responder(name))) << name;
    return replies.wait_for(++sent).back();
  }

  app::ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
  ipc_test::RecordingReplies replies;
  std::size_t sent = 0;
};

}  // namespace host_test
