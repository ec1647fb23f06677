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
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/app/agent_app.hpp"
#include "agent/app/memory_keyring.hpp"
#include "agent/app/protocol/protocol_entry.hpp"
#include "agent/app/turn_rig.hpp"
#include "agent/app/workspace_registry.hpp"
#include "agent/model/memory_key_store.hpp"
#include "base/json_reader.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_chat_server.hpp"
#include "fakes/fake_portal_server.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::dispatch_rig {

namespace asio = boost::asio;
namespace fs = std::filesystem;

enum class WithPortal : bool { No, Yes };

class DispatchRig {
 public:
  // `model_timeout`: how long the model client waits for an answer (a hanging answer of the fake
  // server ends a turn after it; cancelling does not end a model call that streams nothing).
  explicit DispatchRig(WithPortal with_portal = WithPortal::No,
                       std::chrono::milliseconds model_timeout = std::chrono::seconds(60)) {
    chat = asio::co_spawn(runtime.executor(), fakes::FakeChatServer::start(), asio::use_future).get();
    if (with_portal == WithPortal::Yes)
      portal = std::make_unique<fakes::FakePortalServer>(runtime.executor());
    assemble(model_timeout);
  }
  ~DispatchRig() {
    app.reset();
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

  // The reply text of one request, run to its end.
  std::string request(const std::string& text) { return start(text).get(); }
  std::future<std::string> start(const std::string& text) {
    return asio::co_spawn(runtime.executor(), protocol::dispatch_protocol_request(*app, text),
                          asio::use_future);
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
  std::shared_ptr<AgentApp> app;

 private:
  void assemble(std::chrono::milliseconds model_timeout) {
    ModelProviderConfig config;
    config.base_url = chat->base_url();
    config.model = "fake";
    config.timeout_ms = static_cast<std::uint64_t>(model_timeout.count());
    StreamTiming timing;
    timing.tick = std::chrono::milliseconds(5);
    timing.base_delay = std::chrono::milliseconds(1);
    timing.jitter_span = 1;
    const std::shared_ptr<ChatModel> model =
        std::make_shared<OpenAiClient>(config, runtime.executor(), timing);
    auto approvals = std::make_shared<ApprovalRegistry>();
    std::shared_ptr<Agent> agent = *AgentBuilder{}.with_model(model).with_approvals(approvals).build();
    std::shared_ptr<FileSessionStore> store = *store_open(root() / "data");
    app = std::make_shared<AgentApp>(agent, store, runtime.executor());
    app->blocking = runtime.blocking_executor();
    app->data_root = root();
    app->config_dir = root() / "config";
    app->questions = agent->questions();
    app->forms = agent->forms();
    app->approvals = approvals;
    app->model_slot = std::make_shared<ModelSlot>(model);
    app->workspaces = *WorkspaceRegistry::load_workspaces_json(root(), std::nullopt, [](std::string_view) {});

    AuthStateParts auth;
    if (portal) {
      app->portal = std::make_shared<const ServiceEndpoint>(
          ServiceEndpoint{portal->base_url(), "default", "admin", {}});
      auth.session_file = root() / "auth.json";
    }
    auth.agent = agent;
    auth.approvals = approvals;
    auth.questions = app->questions;
    auth.keyring = keyring;
    app->auth = std::make_shared<AuthState>(std::move(auth));

    app->providers.dirs.shared_dir = root() / "config";
    app->providers.keys = keys;
    app->providers.slot = app->model_slot;
    app->providers.executor = runtime.executor();

    auto driver = std::make_shared<DriverServices>();
    TurnServices& turn = driver->turn;
    turn.agent = agent;
    turn.store = store;
    turn.bus = app->bus;
    turn.model_slot = app->model_slot;
    turn.workspaces = app->workspaces;
    turn.data_root = root();
    turn.plan_flags = app->plan_flags;
    turn.pending_deleted = app->pending_deleted;
    turn.session_locks = app->session_locks;
    driver->active_turns = app->active_turns;
    driver->pending_receipts = app->pending_receipts;
    driver->live_logs = app->live_logs;
    driver->compaction.model = model;
    driver->context.sessions = store;
    driver->blocking = app->blocking;
    driver->attachments.root = root();
    driver->input.store = store;
    driver->input.bus = app->bus;
    driver->input.plan_flags = app->plan_flags;
    driver->input.pending_deleted = app->pending_deleted;
    driver->input.compaction = driver->compaction;
    app->driver = driver;

    SessionMethodServices& methods = app->session_methods;
    methods.store = store;
    methods.active_turns = app->active_turns;
    methods.session_locks = app->session_locks;
    methods.pending_deleted = app->pending_deleted;
    methods.plan_flags = app->plan_flags;
    methods.pending_receipts = app->pending_receipts;
    methods.approvals = approvals;
    methods.questions = app->questions;
    methods.data_root = root();
    methods.creation.store = store;
    methods.creation.workspaces = app->workspaces;
  }
};

}  // namespace agent::app::dispatch_rig
