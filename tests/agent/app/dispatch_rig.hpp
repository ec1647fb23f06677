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
  // The application as the host builds it: a window attached (approvals, questions and forms wait
  // for answers), the portal when the rig has one, no connector connections and no default
  // connector install (nothing in these tests connects).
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

    AgentAppConfig build(root() / "work", root(), model);
    build.default_workspace = root() / "work";  // as a workbench whose `workdir` names it
    build.ui_attached = true;
    build.model_config = config;
    build.runtime = runtime.executor();
    build.blocking = runtime.blocking_executor();
    build.keys = keys;
    build.keyring = keyring;
    if (portal) build.set_portal_base_url(portal->base_url());
    build.connect = [](std::shared_ptr<McpHub>, std::string) -> boost::asio::awaitable<void> { co_return; };
    build.start_default_connectors = [](const base::Executor&, std::shared_ptr<Market>) {};
    auto built = build_agent_app(std::move(build));
    ASSERT_TRUE(built) << built.error().text;
    app = std::move(*built);
  }
};

}  // namespace agent::app::dispatch_rig
