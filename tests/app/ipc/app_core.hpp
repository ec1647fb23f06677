// Application cores for tests of registered commands: each core has its own data directory, an
// unlocked vault (with an identity of its own unless asked otherwise), application state, command
// handler and a record of the events it sent to the page. CoreOnNodeTest adds a fake home node
// on loopback and one core whose connection commands are registered.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ipc/command_services.hpp"
#include "app/ipc/connection_bindings.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/ipc/recording_reply.hpp"
#include "app/state/app_state.hpp"
#include "app/vault/credential_store.hpp"
#include "app/vault/identity_store.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_home_node.hpp"
#include "p2p/loopback_harness.hpp"
#include "p2p/node_address.hpp"
#include "support/temp_dir.hpp"

namespace ipc_test {

// A credential store that holds nothing and accepts everything.
class NoCredentials final : public app::vault::CredentialStore {
 public:
  app::vault::CredentialRead read(std::string_view) override { return {}; }
  base::Status write(std::string_view, std::string_view) override { return {}; }
  base::Status remove(std::string_view) override { return {}; }
};

struct CoreOptions {
  bool with_identity = true;
  app::connection::Timings timings{};
};

class AppCore {
 public:
  using Json = nlohmann::ordered_json;
  using Event = std::pair<std::string, base::Json>;

  // How long wait_event waits before it gives up.
  static constexpr std::chrono::seconds kEventLimit{20};

  explicit AppCore(base::Runtime& runtime, CoreOptions options = {})
      : state(options.timings), dispatcher_(runtime.executor(), runtime.blocking_executor()) {
    state.vault_key.store(crypto::SecretKey::random());
    if (options.with_identity) {
      auto created = app::vault::vault_create_identity(dir.path(), state.vault_key);
      if (!created) throw std::runtime_error(created.error().message);
      user = *created;
    }
    auto registered =
        app::ipc::register_connection_commands(dispatcher_, services(), runtime.blocking_executor());
    if (!registered) throw std::runtime_error(registered.error().message);
  }
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // What the command bodies of this core are given; events land in this core's record.
  app::ipc::CommandServices services() {
    return app::ipc::CommandServices{state, credentials,
                                     [this]() -> base::Result<std::filesystem::path> { return dir.path(); },
                                     [this](std::string_view name, const base::Json& payload) {
                                       std::lock_guard lock(events_lock_);
                                       events_.emplace_back(std::string(name), payload);
                                       event_arrived_.notify_all();
                                     }};
  }

  app::ipc::Dispatcher& dispatcher() { return dispatcher_; }

  // Invokes `name` and waits for its answer.
  Answer call(const std::string& name, const Json& args = Json::object()) {
    EXPECT_TRUE(dispatcher_.invoke(name, args.dump(), replies_.responder(name))) << name;
    return replies_.wait_for(++sent_).back();
  }

  // Connects this core's identity to `node` the way the page does on a local network.
  Answer connect(const p2p::NodeAddress& node) {
    return call("connect", {{"user", user},
                            {"mode", "lan"},
                            {"node", p2p::node_address_to_json(node)},
                            {"displayName", "tester"},
                            {"relayUrls", Json::array()}});
  }

  // Whether `done` holds for the events recorded so far within kEventLimit.
  bool wait_events(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock lock(events_lock_);
    return event_arrived_.wait_for(lock, kEventLimit, [&] { return done(events_); });
  }

  // The first event on `channel` that `match` accepts, or null after kEventLimit.
  Json wait_event(std::string_view channel, const std::function<bool(const Json&)>& match) {
    Json found;
    wait_events([&](const std::vector<Event>& events) {
      for (const auto& [name, payload] : events) {
        if (name == channel && match(payload)) {
          found = payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  Json wait_core(const std::function<bool(const Json&)>& match) { return wait_event("core://event", match); }

  std::vector<Event> events() {
    std::lock_guard lock(events_lock_);
    return events_;
  }

  test_support::TempDir dir;
  app::state::AppState state;
  NoCredentials credentials;
  std::string user;  // empty for a core made without an identity

 private:
  app::ipc::Dispatcher dispatcher_;
  RecordingReplies replies_;
  std::size_t sent_ = 0;
  std::mutex events_lock_;  // guards events_
  std::condition_variable event_arrived_;
  std::vector<Event> events_;
};

// A fake home node on loopback (under the key node_key()) and one core. Subclasses register the
// commands they exercise on core->dispatcher() in their own SetUp, after this one.
class CoreOnNodeTest : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  virtual int node_key() const { return 1; }
  virtual CoreOptions core_options() const { return {}; }

  void SetUp() override {
    node =
        boost::asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(node_key())),
                              boost::asio::use_future)
            .get();
    core = std::make_unique<AppCore>(runtime, core_options());
  }

  void TearDown() override {
    // Connections end before the runtime that carries them.
    if (core) (void)core->call("disconnect");
    boost::asio::co_spawn(runtime.executor(), node->stop(), boost::asio::use_future).get();
    runtime.stop();
    runtime.join();
  }

  Answer call(const std::string& name, const Json& args = Json::object()) { return core->call(name, args); }
  Answer connect() { return core->connect(node->address()); }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::unique_ptr<AppCore> core;
};

}  // namespace ipc_test
