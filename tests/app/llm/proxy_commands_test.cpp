// The proxy and grant commands through the handler.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "app/connection/roaming.hpp"
#include "app/ipc/connection_bindings.hpp"
#include "app/llm/proxy_records.hpp"
#include "proxy_rig.hpp"

namespace proxy_test {

class ProxyCommandsTest : public ProxyTest {
 protected:
  std::chrono::seconds min_timeout() const override { return std::chrono::seconds(30); }

  Json update(Json args) {
    args["providerId"] = kProviderHex;
    const Answer answer = call("llm_proxy_update", {{"args", args}});
    if (!answer.ok) throw std::runtime_error(answer.error);
    return answer.value;
  }

  std::filesystem::path grant_file() const {
    return core->dir.path() / "llm_grants" / (kProviderHex + ".grant");
  }

  std::string read_grant_file() const {
    std::ifstream in(grant_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::size_t events_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& [channel, payload] : core->events()) {
      if (channel == "core://event" && payload.value("type", "") == "llm_proxy" &&
          payload.value("event", "") == name)
        ++n;
    }
    return n;
  }
};

TEST_F(ProxyCommandsTest, StandByStatusCarriesTheDefaultToken) {
  const Answer answer = call("llm_proxy_status", {{"providerId", " ABC "}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(
      answer.value.dump(),
      R"({"providerId":"abc","displayName":"","listen":"","localToken":"kz-dummy-entry","baseUrl":"",)"
      R"("running":false,"model":"","timeoutSecs":120,"hasGrant":false,"requests":0,"success":0,"errors":0,)"
      R"("inFlight":0,"lastLatencyMs":0,"uptimeSecs":0,"lastError":"","grantSaved":false})");
  // The default is a setting.
  std::ofstream(core->dir.path() / "llm_proxy_settings.json") << R"({"defaultLocalToken":"house-token"})";
  EXPECT_EQ(call("llm_proxy_status", {{"providerId", kProviderHex}}).value["localToken"], "house-token");
  const Answer started = start(Json::object());
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value["localToken"], "house-token");
  for (const char* name : {"llm_proxy_detail", "llm_proxy_clear_stats", "llm_proxy_probe"}) {
    EXPECT_EQ(call(name, {{"providerId", "abc"}}).error, "代理未运行") << name;
  }
  EXPECT_EQ(call("llm_proxy_update", {{"args", {{"providerId", "abc"}}}}).error, "代理未运行");
  core->state.vault_key.clear();
  for (const char* name : {"llm_proxy_status", "llm_proxy_stop", "llm_proxy_detail"}) {
    EXPECT_EQ(call(name, {{"providerId", kProviderHex}}).error, "未解锁，请先输入主口令") << name;
  }
}

TEST_F(ProxyCommandsTest, UpdateRules) {
  ASSERT_TRUE(
      start({{"listen", "127.0.0.1:0"}, {"localToken", "first"}, {"model", "m"}, {"displayName", "D"}}).ok);
  EXPECT_EQ(update({{"timeoutSecs", 5}})["timeoutSecs"], 30);
  EXPECT_EQ(update({{"timeoutSecs", 31}})["timeoutSecs"], 31);
  EXPECT_EQ(update({{"localToken", "  "}})["localToken"], "first");
  EXPECT_EQ(update({{"displayName", " "}})["displayName"], "D");
  EXPECT_EQ(update({{"model", nullptr}})["model"], "m");
  EXPECT_EQ(update({{"model", "  "}})["model"], "");
  // A broken grant fails the command, and the new token before it stays.
  const Answer broken =
      call("llm_proxy_update",
           {{"args", {{"providerId", kProviderHex}, {"localToken", "second"}, {"grantB64", "%%%"}}}});
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.error.starts_with("grant base64: ")) << broken.error;
  EXPECT_EQ(call("llm_proxy_status", {{"providerId", kProviderHex}}).value["localToken"], "second");
  // A grant sets hasGrant; an empty one clears it and leaves the saved file alone.
  ASSERT_TRUE(call("llm_grant_save", {{"providerId", kProviderHex}, {"grantB64", grant_text()}}).ok);
  EXPECT_EQ(update({{"grantB64", grant_text()}})["hasGrant"], true);
  EXPECT_EQ(update({{"grantB64", ""}})["hasGrant"], false);
  EXPECT_TRUE(std::filesystem::exists(grant_file()));
  EXPECT_EQ(events_named("updated"), 8u);  // the failed update sent none
  // Argument records are strict.
  const Answer bad =
      call("llm_proxy_update", {{"args", {{"providerId", kProviderHex}, {"timeoutSecs", -1}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error.starts_with("invalid args `args` for command `llm_proxy_update`: ")) << bad.error;
}

TEST_F(ProxyCommandsTest, StopTwiceSendsOneEventAndListIsOrderedByListenText) {
  const crypto::Ed25519KeyPair other = p2p_test::test_key(9);
  const std::string other_hex = base::hex_encode(other.public_key());
  // Ports the system gives, on two loopback addresses whose texts sort the other way round
  // from their numbers.
  const Answer a = start({{"listen", "127.0.0.2:0"}});
  ASSERT_TRUE(a.ok) << a.error;
  const Answer b = start({{"providerId", other_hex}, {"listen", "127.0.0.10:0"}});
  ASSERT_TRUE(b.ok) << b.error;
  const std::string a_listen = a.value["listen"].get<std::string>();
  const Answer list = call("llm_proxy_list");
  ASSERT_EQ(list.value.size(), 2u);
  EXPECT_EQ(list.value[0]["listen"], b.value["listen"]);
  EXPECT_EQ(list.value[1]["listen"], a_listen);
  EXPECT_TRUE(a_listen.starts_with("127.0.0.2:")) << a_listen;

  EXPECT_TRUE(call("llm_proxy_stop", {{"providerId", kProviderHex}}).value.is_null());
  EXPECT_TRUE(call("llm_proxy_stop", {{"providerId", kProviderHex}}).value.is_null());
  // Give a (wrong) second event from the server's task time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(events_named("stopped"), 1u);
  EXPECT_EQ(call("llm_proxy_list").value.size(), 1u);
  // The port is free again.
  EXPECT_TRUE(start({{"listen", a_listen}}).ok);
}

// A proxy started again on its address right after its stop: the stop answers once the
// listener is closed, however long the server's thread takes to get to it.
TEST_F(ProxyCommandsTest, AStopAnswersWithTheAddressFree) {
  const Answer first = start({{"listen", "127.0.0.1:0"}});
  ASSERT_TRUE(first.ok) << first.error;
  const std::string listen = first.value["listen"].get<std::string>();
  ASSERT_TRUE(call("llm_proxy_stop", {{"providerId", kProviderHex}}).ok);
  const Answer again = start({{"listen", listen}});
  EXPECT_TRUE(again.ok) << again.error;
}

// The proxies run through the account's connection: `disconnect` (a log-out, an account switch)
// stops every one, announcing each, their addresses free again.
TEST_F(ProxyCommandsTest, DisconnectStopsEveryProxy) {
  const crypto::Ed25519KeyPair other = p2p_test::test_key(9);
  const Answer a = start({{"listen", "127.0.0.1:0"}});
  const Answer b = start({{"providerId", base::hex_encode(other.public_key())}, {"listen", "127.0.0.1:0"}});
  ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
  ASSERT_EQ(call("llm_proxy_list").value.size(), 2u);

  ASSERT_TRUE(call("disconnect").value.is_null());
  EXPECT_EQ(call("llm_proxy_list").value, Json::array());
  EXPECT_EQ(events_named("stopped"), 2u);
  for (const Answer* started : {&a, &b}) {
    const std::string listen = started->value["listen"].get<std::string>();
    EXPECT_THROW(http("GET", "http://" + listen + "/v1/models"), std::runtime_error) << listen;
  }
  // A second log-out finds nothing to stop.
  ASSERT_TRUE(call("disconnect").ok);
  EXPECT_EQ(events_named("stopped"), 2u);
}

// `connect` (to the same account or another) and `lock` close the connection as `disconnect` does:
// the proxies that ran through it stop with it, their ports no longer answering.
TEST_F(ProxyCommandsTest, EveryCommandThatClosesTheConnectionStopsTheProxies) {
  const std::pair<const char*, std::function<Answer()>> closers[] = {
      {"connect", [this] { return connect(); }},
      {"disconnect", [this] { return call("disconnect"); }},
      {"lock", [this] { return call("lock"); }},  // last: the vault stays locked
  };
  std::size_t stopped = 0;
  for (const auto& [name, close] : closers) {
    const Answer started = start({{"listen", "127.0.0.1:0"}});
    ASSERT_TRUE(started.ok) << name << ": " << started.error;
    const std::string listen = started.value["listen"].get<std::string>();
    ASSERT_EQ(http("GET", "http://" + listen + "/v1/models").status, 200u) << name;
    const Answer closed = close();
    ASSERT_TRUE(closed.ok) << name << ": " << closed.error;
    EXPECT_THROW(http("GET", "http://" + listen + "/v1/models"), std::runtime_error) << name;
    EXPECT_EQ(events_named("stopped"), ++stopped) << name;
    if (std::string_view(name) == "disconnect") {
      const Answer again = connect();
      ASSERT_TRUE(again.ok) << again.error;
    }
  }
}

// A connect that its own checks refuse (no identity chosen) changes nothing: the connection and the
// proxies that run through it stay.
TEST_F(ProxyCommandsTest, AConnectRefusedByItsChecksKeepsTheConnectionAndItsProxies) {
  const Answer started = start({{"listen", "127.0.0.1:0"}});
  ASSERT_TRUE(started.ok) << started.error;
  const std::string listen = started.value["listen"].get<std::string>();
  const Answer me = call("my_id");
  ASSERT_TRUE(me.ok) << me.error;
  const Answer refused = call("connect", {{"user", "  "},
                                          {"mode", "lan"},
                                          {"node", p2p::node_address_to_json(node->address())},
                                          {"displayName", "tester"},
                                          {"relayUrls", Json::array()}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "请先选择用户身份");
  EXPECT_EQ(call("my_id").value, me.value);
  EXPECT_EQ(http("GET", "http://" + listen + "/v1/models").status, 200u);
  EXPECT_EQ(events_named("stopped"), 0u);
}

// The node revokes this device while a proxy runs through its connection: the log-in again that
// the node refuses ends the connection as every command that closes one does, and the proxy with
// it, instead of answering the model list with its token until the next log-in.
TEST_F(ProxyCommandsTest, ARevokeByTheNodeStopsTheProxies) {
  // The application watches its connection as it starts, before the first log-in.
  ASSERT_TRUE(call("disconnect").ok);
  app::connection::start_roaming(core->state.connection, app::ipc::connection_app_handle(core->services()),
                                 runtime.executor());
  const Answer connected = connect();
  ASSERT_TRUE(connected.ok) << connected.error;
  const Answer started = start({{"listen", "127.0.0.1:0"}});
  ASSERT_TRUE(started.ok) << started.error;
  const std::string listen = started.value["listen"].get<std::string>();
  ASSERT_EQ(http("GET", "http://" + listen + "/v1/models").status, 200u);

  node->check_hello([](const mesh::DeviceCert&) -> std::optional<std::string> { return "device_revoked"; });
  node->close_all("device_revoked");
  // What the connection's probe raises once its ping goes unanswered, without its wait.
  core->state.connection->raise_roam_signal();
  const Json failed =
      core->wait_core([](const Json& e) { return e.value("type", "") == "reconnect_failed"; });
  ASSERT_EQ(failed.value("error", ""), "device_revoked") << failed.dump();
  EXPECT_EQ(events_named("stopped"), 1u);
  EXPECT_EQ(call("llm_proxy_list").value, Json::array());
  EXPECT_THROW(http("GET", "http://" + listen + "/v1/models"), std::runtime_error);
}

// A start that checked the connection just before a `lock` closed it, and registers its proxy only
// after the lock stopped the proxies it found: the proxy would listen on through the next log-in.
// The registry's lock is held while both queue for it, so that they meet in that order.
TEST_F(ProxyCommandsTest, AStartThatOverlapsTheEndOfItsConnectionLeavesNoProxy) {
  const auto invoke = [this](const std::string& name, const Json& args) {
    auto answer = std::make_shared<std::promise<app::ipc::CommandResult>>();
    EXPECT_TRUE(core->dispatcher().invoke(
        name, args.dump(), [answer](const app::ipc::CommandResult& outcome) { answer->set_value(outcome); }))
        << name;
    return answer->get_future();
  };
  const auto queued = [this](std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (core->state.proxies->waiting() < n && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    return core->state.proxies->waiting() >= n;
  };
  using Held = std::optional<app::state::ProxyRegistry::Access>;
  auto held = run([](std::shared_ptr<app::state::ProxyRegistry> proxies) -> asio::awaitable<Held> {
    co_return co_await proxies->lock();
  }(core->state.proxies));
  auto started =
      invoke("llm_proxy_start", {{"args", {{"providerId", kProviderHex}, {"listen", "127.0.0.1:0"}}}});
  ASSERT_TRUE(queued(1));
  auto locked = invoke("lock", Json::object());
  ASSERT_TRUE(queued(2));
  held->unlock();
  ASSERT_TRUE(locked.get());
  const auto answer = started.get();
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error().message, "尚未连接");
  EXPECT_EQ(run([](std::shared_ptr<app::state::ProxyRegistry> proxies) -> asio::awaitable<std::size_t> {
              co_return (co_await proxies->lock())->size();
            }(core->state.proxies)),
            0u);
}

TEST_F(ProxyCommandsTest, OverlappingStartsLeaveOneProxy) {
  // The command handler's test rig waits for one answer at a time: the starts go straight to
  // the runtime here, all at once.
  const auto services = core->services();
  const app::llm::ProxyEnv env{core->state, services.data_dir, services.emit, runtime.executor()};
  std::vector<std::future<app::llm::ProxyAnswer>> answers;
  for (int i = 0; i < 4; ++i) {
    app::llm::ProxyStartArgs args;
    args.provider_id = kProviderHex;
    args.listen = "127.0.0.1:0";
    answers.push_back(
        asio::co_spawn(runtime.executor(), app::llm::llm_proxy_start(env, args), asio::use_future));
  }
  int started = 0;
  for (auto& f : answers) {
    const auto a = f.get();
    if (a) {
      ++started;
    } else {
      EXPECT_EQ(a.error().message, "该模型的代理已在运行");
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(call("llm_proxy_list").value.size(), 1u);
}

TEST_F(ProxyCommandsTest, GrantSaveAndItsFile) {
  const std::string text = grant_text();
  Answer saved = call("llm_grant_save", {{"providerId", kProviderHex}, {"grantB64", " " + text + "\n"}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value, true);
  EXPECT_EQ(read_grant_file(), text);

  for (const char* broken : {"%%%", "AAAA"}) {
    const Answer refused = call("llm_grant_save", {{"providerId", kProviderHex}, {"grantB64", broken}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(
        refused.error.starts_with(std::string(broken) == "AAAA" ? "grant decode: " : "grant base64: "))
        << refused.error;
    EXPECT_EQ(read_grant_file(), text);
  }
  // URL-safe and unpadded is accepted and kept as written.
  std::string url_safe = text;
  while (url_safe.ends_with('=')) url_safe.pop_back();
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_TRUE(call("llm_grant_save", {{"providerId", kProviderHex}, {"grantB64", url_safe}}).ok);
  EXPECT_EQ(read_grant_file(), url_safe);
  // A start without a grant uses the saved one.
  const Answer started = start(Json::object());
  ASSERT_TRUE(started.ok);
  EXPECT_EQ(started.value["hasGrant"], true);

  saved = call("llm_grant_save", {{"providerId", kProviderHex}, {"grantB64", "  "}});
  EXPECT_EQ(saved.value, false);
  EXPECT_FALSE(std::filesystem::exists(grant_file()));
  EXPECT_EQ(call("llm_grant_save", {{"providerId", kProviderHex}, {"grantB64", ""}}).value, false);
  EXPECT_EQ(call("llm_grant_save", {{"providerId", "abc"}, {"grantB64", ""}}).error,
            "需要 64 位十六进制的公钥/EntityId");
}

// The status tells whether a grant is saved, also with no proxy running (after a restart the page
// shows it); a running proxy holds the grant it started with.
TEST_F(ProxyCommandsTest, StatusTellsOfASavedGrant) {
  const auto status = [&] { return call("llm_proxy_status", {{"providerId", kProviderHex}}).value; };
  EXPECT_EQ(status()["grantSaved"], false);
  ASSERT_TRUE(call("llm_grant_save", {{"providerId", kProviderHex}, {"grantB64", grant_text()}}).ok);
  EXPECT_EQ(status()["grantSaved"], true);
  EXPECT_EQ(status()["hasGrant"], false);
  ASSERT_TRUE(start(Json::object()).ok);
  EXPECT_EQ(status()["hasGrant"], true);
  EXPECT_EQ(status()["grantSaved"], true);
  ASSERT_TRUE(call("llm_grant_save", {{"providerId", kProviderHex}, {"grantB64", ""}}).ok);
  EXPECT_EQ(status()["grantSaved"], false);
  EXPECT_EQ(status()["hasGrant"], true);
}

// The probe of a silent provider gives up after the 5 s the application adds to the (shortened)
// time-out; its hint depends on whether the proxy holds a grant.
TEST_F(ProxyCommandsTest, ProbeOfASilentProviderHintsByGrant) {
  provider->script(fakes::ProviderScript::silence());
  ASSERT_TRUE(start(Json::object()).ok);
  for (bool with_grant : {false, true}) {
    if (with_grant) update({{"grantB64", grant_text()}});
    const Answer probe = call("llm_proxy_probe", {{"providerId", kProviderHex}});
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.value["ok"], false);
    EXPECT_EQ(probe.value["error"],
              std::string("call timed out") +
                  (with_grant ? app::ipc::kProbeHintWithGrant : app::ipc::kProbeHintWithoutGrant));
  }
  provider->script(fakes::ProviderScript::answer("{}"));
  const Answer probe = call("llm_proxy_probe", {{"providerId", kProviderHex}});
  EXPECT_EQ(probe.value["ok"], true);
  EXPECT_EQ(probe.value["bytes"], 2);
}

}  // namespace proxy_test
