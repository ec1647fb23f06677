// The set-up of the dispatcher tests: an agent application assembled on a temporary data directory,
// its model a client of the fake chat server, optionally with the fake portal; requests go through
// the protocol entry on the rig's runtime and come back as reply texts.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/app/agent_app.hpp"
#include "agent/app/host_app_config.hpp"
#include "agent/app/hosted_app_build.hpp"
#include "agent/app/portal/memory_keyring.hpp"
#include "agent/app/protocol/protocol_entry.hpp"
#include "agent/app/turn/turn_rig.hpp"
#include "agent/app/workspaces/workspace_browser.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "agent/model/memory_key_store.hpp"
#include "base/json_reader.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_chat_server.hpp"
#include "fakes/fake_portal_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_rig {

namespace asio = boost::asio;
namespace fs = std::filesystem;

enum class WithPortal : bool { No, Yes };
// Offline: connectors never connect (nothing in most tests does); Live: the real connection routine.
enum class Connections : bool { Offline, Live };

// The desktop's file manager and program launcher: records "open <folder>", "show <file>" and
// "launch <argv joined by spaces>"; `fail` makes a call throw, as a crashed worker would.
class RecordingFileManager final : public WorkspaceBrowser {
 public:
  base::Status open_folder(const fs::path& folder) override { return note("open " + folder.string()); }
  base::Status show_item(const fs::path& file) override { return note("show " + file.string()); }
  base::Status launch(const std::vector<std::string>& argv) {
    std::string call = "launch";
    for (const auto& arg : argv) call += " " + arg;
    return note(std::move(call));
  }
  std::vector<std::string> calls() {
    std::lock_guard held(lock_);
    return calls_;
  }
  bool fail = false;

 private:
  base::Status note(std::string call) {
    if (fail) throw std::runtime_error("file manager crashed");
    std::lock_guard held(lock_);
    calls_.push_back(std::move(call));
    return {};
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

class DispatchRig {
 public:
  // `model_timeout`: how long the model client waits for an answer (a hanging answer of the fake
  // server ends a turn after it; cancelling does not end a model call that streams nothing).
  explicit DispatchRig(WithPortal with_portal = WithPortal::No,
                       std::chrono::milliseconds model_timeout = std::chrono::seconds(60),
                       Connections connections = Connections::Offline)
      : model_timeout_(model_timeout), connections_(connections) {
    chat = asio::co_spawn(runtime.executor(), fakes::FakeChatServer::start(), asio::use_future).get();
    if (with_portal == WithPortal::Yes)
      portal = std::make_unique<fakes::FakePortalServer>(runtime.executor());
    assemble();
  }
  ~DispatchRig() {
    drop_app();
    asio::co_spawn(
        runtime.executor(),
        [s = chat]() -> asio::awaitable<void> {
          s->stop();
          co_return;
        },
        asio::use_future)
        .get();
    portal.reset();
  }

  fs::path root() const { return dir.path() / "agent"; }
  // The desktop's PATH and its desktop entries.
  fs::path bin() const { return dir.path() / "bin"; }
  fs::path applications() const { return dir.path() / "applications"; }

  // The application built again over the same data directory, as a restart of the workbench does.
  void rebuild() {
    drop_app();
    assemble();
  }

  // Writes `text` to `path` under the data root and builds the application again over it, as a
  // start finds a file the user wrote there; the file's full path.
  fs::path restart_over(const fs::path& path, const std::string& text) {
    const fs::path file = root() / path;
    test_support::write_file(file, text);
    rebuild();
    EXPECT_TRUE(app);
    return file;
  }

  // Drops the application as the host does: shut down first (without that, the hub and the tools
  // that hold it keep each other, and the whole application, alive).
  void drop_app() {
    if (!app) return;
    asio::co_spawn(runtime.executor(), app->shutdown(), asio::use_future).get();
    app.reset();
  }

  // The reply text of one request, run to its end.
  std::string request(const std::string& text) { return start(text).get(); }
  std::future<std::string> start(const std::string& text) {
    return asio::co_spawn(runtime.executor(), protocol::dispatch_protocol_request(*app, text),
                          asio::use_future);
  }

  // The data of a request that is to succeed (a failure fails the test), nothing without any.
  base::Json data(const std::string& text) {
    const base::Json reply = parse(request(text));
    EXPECT_EQ(reply["ok"], true) << text << " → " << reply.dump();
    return reply.contains("data") ? reply["data"] : base::Json();
  }

  // The reply's data (or its error object) as a value.
  static base::Json parse(const std::string& reply) {
    auto value = base::parse_json_text(reply, base::decode_json_value);
    return value ? *value : base::Json();
  }

  // Spins (never sleeps) until `done` holds; false after a minute.
  static bool until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  test_support::TempDir dir;
  base::Runtime runtime{base::Runtime::Options{1, 4}};
  std::shared_ptr<fakes::FakeChatServer> chat;
  std::unique_ptr<fakes::FakePortalServer> portal;
  std::shared_ptr<test_keyring::MemoryKeyring> keyring = std::make_shared<test_keyring::MemoryKeyring>();
  std::shared_ptr<agent_test::MemoryKeyStore> keys = std::make_shared<agent_test::MemoryKeyStore>();
  std::shared_ptr<RecordingFileManager> files = std::make_shared<RecordingFileManager>();
  // The limits of the document reader child; set before rebuild() to take effect.
  office::DocReaderLimits doc_reader;
  // What the sessions may hold in memory while their logs cannot take it; set before rebuild().
  std::size_t held_events_limit = kHeldEventsLimit;
  // How long after a failed write held events are tried again; set before rebuild().
  std::chrono::milliseconds held_retry_interval = kHeldRetryInterval;
  std::shared_ptr<AgentApp> app;

 private:
  // The desktop as the host gives it, without a dialog: the recording file manager and launcher,
  // PATH and desktop entries in the rig's own folders, and an icon theme that draws any icon name
  // as "PNG:" and the name, padded to a plausible image size.
  AgentDesktop desktop() const {
    AgentDesktop desktop;
    desktop.browser = files;
    desktop.open_with.launch = [files = files](std::vector<std::string> argv) { return files->launch(argv); };
    desktop.open_with.search_path = bin().string();
    desktop.open_with.application_dirs = std::vector<fs::path>{applications()};
    desktop.open_with.render_icon = [](const std::string& icon) -> std::optional<std::string> {
      return "PNG:" + icon + std::string(40, '.');
    };
    desktop.icons = std::make_shared<OpenAppIconCache>();
    return desktop;
  }

  // The application as the host builds it (the host's own build request, with the fake chat
  // server as its "openai" model, the rig's desktop and the portal when the rig has one), with no
  // default connector install. Offline, no connector connects.
  void assemble() {
    ModelProviderConfig config;
    config.base_url = chat->base_url();
    config.model = "fake";
    config.timeout_ms = static_cast<std::uint64_t>(model_timeout_.count());
    HostAppInputs inputs;
    inputs.work_dir = root() / "work";
    inputs.data_dir = root();
    inputs.default_workspace = root() / "work";  // as a workbench whose `workdir` names it
    inputs.model_config = config;
    if (portal) inputs.portal_base_url = portal->base_url();
    inputs.runtime = runtime.executor();
    inputs.blocking = runtime.blocking_executor();
    inputs.keys = keys;
    inputs.seal_keys = keyring;
    inputs.desktop = desktop();
    AgentAppConfig build = host_app_config(std::move(inputs));
    if (connections_ == Connections::Offline)
      build.connect = [](std::shared_ptr<McpHub>, std::string) -> boost::asio::awaitable<void> { co_return; };
    build.start_default_connectors = [](const base::Executor&, std::shared_ptr<Market>) {};
    build.doc_reader = doc_reader;
    build.held_events_limit = held_events_limit;
    build.held_retry_interval = held_retry_interval;
    auto built = build_hosted_agent_app(std::move(build));
    ASSERT_TRUE(built) << built.error().text;
    app = std::move(*built);
  }

  std::chrono::milliseconds model_timeout_;
  Connections connections_;
};

}  // namespace agent::app::dispatch_rig
