// The set-up of the workspace and connector command tests: an agent application built on a
// temporary data directory with the real connection routine, a scripted folder dialog and a file
// manager that records what it was asked to show; commands run on the rig's runtime.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/app/agent_app.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/models/demo_model.hpp"
#include "agent/app/protocol/connector_commands.hpp"
#include "agent/app/protocol/connector_login_commands.hpp"
#include "agent/app/protocol/protocol_entry.hpp"
#include "agent/app/protocol/workspace_commands.hpp"
#include "agent/app/workspaces/workspace_browser.hpp"
#include "agent/app/workspaces/workspace_dialogs.hpp"
#include "agent/model/memory_key_store.hpp"
#include "base/json_reader.hpp"
#include "base/runtime.hpp"
#include "dispatch_rig.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::dispatch_connectors_rig {

namespace fs = std::filesystem;

// Stands in for the folder dialog: each pick consumes the next queued answer in order and records
// its request's title, so a test can check afterwards which dialogs were asked for and in what
// order.
class ScriptedFolderDialog final : public FileDialogHost {
 public:
  // An answer must be queued before each pick, since the front of the queue is taken without a
  // check for an empty one. With two answers queued, the first pick gets the first and the second
  // pick the other.
  boost::asio::awaitable<base::Result<DialogChoice>> pick(DialogRequest request) override {
    std::function<base::Result<DialogChoice>()> answer;
    {
      std::lock_guard held(lock);
      titles.push_back(request.title);
      answer = std::move(answers.front());
      answers.pop_front();
    }
    // The answer runs after the lock is released: the mutex is not recursive, so a callable that
    // queues another answer under the lock, or waits for the test, would otherwise deadlock.
    co_return answer();
  }
  std::mutex lock;
  std::deque<std::function<base::Result<DialogChoice>()>> answers;
  std::vector<std::string> titles;
};

using dispatch_rig::RecordingFileManager;

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the text is written out before the function returns.
inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ConnectorsRig {
 public:
  ConnectorsRig() {
    fs::create_directories(work());
    AgentAppConfig config(work(), root(), std::make_shared<DemoModel>());
    config.default_workspace = work();  // as a workbench whose `workdir` names it
    config.runtime = runtime.executor();
    config.blocking = runtime.blocking_executor();
    config.keys = std::make_shared<agent_test::MemoryKeyStore>();
    config.model_config = ModelProviderConfig{};
    // An empty starter, so this hook launches no connectors and a test sees just those it adds.
    config.start_default_connectors = [](const base::Executor&, std::shared_ptr<Market>) {};
    auto built = build_agent_app(std::move(config));
    if (!built) throw std::runtime_error(built.error().text);
    app = std::move(*built);
    // Swapped in once the application is built and before any command runs, so commands reach the
    // scripted dialog and the recording file manager.
    app->dialogs = dialogs;
    app->workspace_methods.browser = files;
  }
  ~ConnectorsRig() {
    // Waits for the shutdown to end while the runtime still runs; only then is the application
    // released.
    boost::asio::co_spawn(runtime.executor(), app->shutdown(), boost::asio::use_future).get();
    app.reset();
  }

  fs::path root() const { return dir.path() / "agent"; }
  fs::path work() const { return dir.path() / "work"; }

  // The command's outcome, run to its end on the runtime.
  template <class Command>
  AppResult<base::Json> run(Command command) {
    // Blocks the calling thread until the command ends, so call it from the test's thread, not
    // from a coroutine on the runtime. An exception from the command is rethrown here.
    return boost::asio::co_spawn(runtime.executor(), protocol::handle_command(*app, std::move(command)),
                                 boost::asio::use_future)
        .get();
  }
  template <class Command>
  base::Json ok(Command command) {
    auto outcome = run(std::move(command));
    // The streamed message is evaluated only when the expectation fails, so error() is not read
    // from a successful outcome.
    EXPECT_TRUE(outcome) << outcome.error().text;
    return outcome ? *outcome : base::Json();
  }
  template <class Command>
  AppError error(Command command) {
    auto outcome = run(std::move(command));
    EXPECT_FALSE(outcome) << outcome->dump();
    // An unexpected success is recorded as a failure and yields a default error, letting the test
    // go on.
    return outcome ? AppError{} : outcome.error();
  }

  // The reply text of one request through the protocol entry.
  std::string request(const std::string& text) {
    return boost::asio::co_spawn(runtime.executor(), protocol::dispatch_protocol_request(*app, text),
                                 boost::asio::use_future)
        .get();
  }

  static bool until(const std::function<bool()>& done) { return dispatch_rig::DispatchRig::until(done); }

  std::string status_of(const std::string& name) const {
    auto state = app->hub->connector_state(name);
    return state ? std::string(shown_status_name(state->status)) : "none";
  }

  static base::Json json(std::string_view text) {
    // The result is dereferenced unchecked, so the text must be valid JSON.
    return *base::parse_json_text(text, base::decode_json_value);
  }

  // Declared first and so destroyed last: the directory outlives the runtime and the application
  // that use it.
  test_support::TempDir dir;
  base::Runtime runtime{base::Runtime::Options{1, 4}};
  std::shared_ptr<ScriptedFolderDialog> dialogs = std::make_shared<ScriptedFolderDialog>();
  std::shared_ptr<RecordingFileManager> files = std::make_shared<RecordingFileManager>();
  std::shared_ptr<AgentApp> app;
};

}  // namespace agent::app::dispatch_connectors_rig
