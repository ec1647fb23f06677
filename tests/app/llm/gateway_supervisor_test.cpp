// Gateway processes with the fake gateway: start, early exit, stop, delete, the list and the
// runtime view, autostart after an unlock, and taking back the gateways of an earlier run.
#include "app/llm/gateway_supervisor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../vault/memory_credential_store.hpp"
#include "app/ipc/vault_bindings.hpp"
#include "app/llm/model_queries.hpp"
#include "app/vault/credential_store.hpp"
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "crypto/sha256.hpp"
#include "share_rig.hpp"

namespace gateway_supervisor_test {

namespace fs = std::filesystem;
using share_test::Answer;
using share_test::eventually;
using share_test::Json;
using share_test::process_runs;
using share_test::read_text;

// The tests send commands such as llm_model_online to a ShareCore and check its answers against
// the events it collected, the files in the model's run directory and the process behind the pid.
// A usual course is create_model, a start that announces the gateway and leaves a pid file and
// seed, then a stop that removes both. The core, its directory, the runtime and the vault key come
// from the ShareTest fixture. Clearing vault_key in the core's state locks the vault until the key
// is stored again. TV_FAKE_GATEWAY_MODE has to be set before a start, because the gateway gets it
// from its environment.
std::vector<Json> of_kind(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> out;
  for (const Json& e : events) {
    // The default "" lets an event without that member be skipped instead of throwing.
    if (e.value("event", "") == kind) out.push_back(e);
  }
  return out;
}

// Returns the names in the order the object iterates them, so comparing with a list fixes the
// order of the members as well as their set.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Thin wrappers that go through the same named commands a page would use, so argument handling and
// the vault check are part of what is tested.
class GatewaySupervisorTest : public share_test::ShareTest {
 protected:
  Answer online(const std::string& id) { return call("llm_model_online", {{"localId", id}}); }
  Answer offline(const std::string& id) { return call("llm_model_offline", {{"localId", id}}); }
  Answer list() { return call("llm_model_list"); }
  // Asks the current core each time. It cannot be used between core.reset() and the creation of
  // the next core.
  fs::path run(const std::string& id) { return core->run_dir(id); }
};

// One gateway serves the whole test: the pid from the first start is looked up again after a
// refused second start, after a stop refused by the locked vault and after the real stop.
TEST_F(GatewaySupervisorTest, StartAnnouncesRecordsAndFeedsTheGatewayThenStopEndsIt) {
  // The blanks around the key have to be trimmed on the way: the digest compared below is that of
  // the bare key.
  const Json model = create_model({}, "  sk-live-key ");
  const std::string id = model["localId"];
  const Answer started = online(id);
  ASSERT_TRUE(started.ok) << started.error;
  const Json& s = started.value;
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"localId", "entityId", "name", "pid", "logPath", "bin"}));
  EXPECT_EQ(s["entityId"], model["entityId"]);
  EXPECT_EQ(s["name"], "Alpha");
  EXPECT_EQ(s["bin"], TV_FAKE_GATEWAY);
  EXPECT_EQ(s["logPath"], (run(id) / "gateway.log").string());
  const int pid = s["pid"];
  EXPECT_TRUE(process_runs(pid));

  const auto onlines = of_kind(core->events(), "online");
  ASSERT_EQ(onlines.size(), 1u);
  EXPECT_EQ(onlines[0], (Json{{"type", "llm_model"},
                              {"event", "online"},
                              {"localId", id},
                              {"entityId", model["entityId"]},
                              {"pid", pid}}));

  const std::string pid_file = read_text(run(id) / "gateway.pid");
  const Json pid_record = Json::parse(pid_file);
  EXPECT_EQ(keys_of(pid_record), (std::vector<std::string>{"pid", "startedMs"}));
  EXPECT_EQ(pid_record["pid"], pid);
  // No blank anywhere means the record is written as compact JSON.
  EXPECT_EQ(pid_file.find(' '), std::string::npos);

  // What reached the gateway: its arguments and the key, in its environment only.
  const Json record = gateway_record(id);
  EXPECT_EQ(record["argv"],
            (Json{TV_FAKE_GATEWAY, "serve", "--config", (run(id) / "gateway.toml").string()}));
  // Decoding and encoding again proves that the first eight characters of the id are hex; the
  // dereference relies on that.
  const std::string variable = "VX_LLM_KEY_" + base::hex_encode(*base::hex_decode(id.substr(0, 8)));
  std::string upper = variable;
  // std::toupper is undefined for negative values, hence the cast to unsigned char. The fixed
  // prefix is upper case already and stays as it is.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(record["keyEnv"], upper);
  // The gateway reports a SHA-256 digest, so the key's arrival can be checked without the key
  // itself appearing in the record.
  EXPECT_EQ(record["keySha256"],
            base::hex_encode(crypto::sha256(base::as_bytes(std::string("sk-live-key")))));
  // The variable belongs to the child's environment; setting it in the application's own would
  // pass it on to other children too.
  EXPECT_EQ(std::getenv(upper.c_str()), nullptr);
  // Looks through each entry of the run directory, so the key must not have slipped into the
  // configuration or the log either.
  for (const auto& entry : fs::directory_iterator(run(id))) {
    EXPECT_EQ(read_text(entry.path()).find("sk-live-key"), std::string::npos) << entry.path();
  }
  struct stat info {};
  ASSERT_EQ(::stat((run(id) / "gateway.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The log is written by another process in its own time, so this polls instead of reading once.
  EXPECT_TRUE(
      eventually([&] { return read_text(run(id) / "gateway.log").find("serving") != std::string::npos; }));

  // A second start is refused and the first gateway runs on.
  EXPECT_EQ(online(id).error, "该模型进程已在运行(已重新纳管)");
  EXPECT_TRUE(process_runs(pid));
  EXPECT_EQ(of_kind(core->events(), "online").size(), 1u);

  // The stop: one event, pid file and seed gone, the process ended; a second stop is quiet.
  core->state.vault_key.clear();
  EXPECT_EQ(offline(id).error, "未解锁，请先输入主口令");
  EXPECT_TRUE(process_runs(pid));
  // Storing the key opens the vault again, which the real stop below needs.
  core->state.vault_key.store(vault_key);
  const Answer stopped = offline(id);
  ASSERT_TRUE(stopped.ok) << stopped.error;
  EXPECT_TRUE(stopped.value.is_null());
  // Checked without polling: the stop answers after the process has ended, not merely after
  // signalling it.
  EXPECT_FALSE(process_runs(pid));
  EXPECT_FALSE(fs::exists(run(id) / "gateway.pid"));
  EXPECT_FALSE(fs::exists(run(id) / "seed.hex"));
  // Stopping a model that is not running succeeds, and the count of one below shows that it adds
  // no event.
  ASSERT_TRUE(offline(id).ok);
  const auto offlines = of_kind(core->events(), "offline");
  ASSERT_EQ(offlines.size(), 1u);
  EXPECT_EQ(
      offlines[0],
      (Json{{"type", "llm_model"}, {"event", "offline"}, {"localId", id}, {"entityId", model["entityId"]}}));
}

// A stop refused while the vault is locked once left seed.hex behind (the stand-in gateway here
// does not remove it as the real one does): the stop removes it whatever the vault's state.
TEST_F(GatewaySupervisorTest, AStopRemovesTheSeedWhileTheVaultIsLocked) {
  const Json model = create_model({}, "sk-live-key");
  const std::string id = model["localId"];
  const Answer started = online(id);
  ASSERT_TRUE(started.ok) << started.error;
  const int pid = started.value["pid"];
  // Without this check the absence of the seed after the stop would prove nothing.
  ASSERT_TRUE(fs::exists(run(id) / "seed.hex"));
  core->state.vault_key.clear();
  EXPECT_EQ(offline(id).error, "未解锁，请先输入主口令");
  EXPECT_FALSE(fs::exists(run(id) / "seed.hex"));
  // Removing the seed is the one effect of the refused stop; the gateway itself must be left
  // running.
  EXPECT_TRUE(process_runs(pid));
  core->state.vault_key.store(vault_key);
  // This stop finds the seed already gone and must still succeed.
  ASSERT_TRUE(offline(id).ok);
  EXPECT_FALSE(process_runs(pid));
}

TEST_F(GatewaySupervisorTest, GatewayThatExitsAtOnceFailsTheStartWithTheLogsEnd) {
  const Json model = create_model();
  const std::string id = model["localId"];
  // No start has made the run directory yet, and the earlier log has to be in place before the
  // start.
  fs::create_directories(run(id));
  share_test::write_text(run(id) / "gateway.log", "an earlier run\n");
  ::setenv("TV_FAKE_GATEWAY_MODE", "exit-now", 1);
  const Answer failed = online(id);
  // The earlier line comes first in the tail, so a start appends to the log instead of truncating
  // it. The process's exit code is carried in the message.
  EXPECT_EQ(failed.error,
            "dovureza 立即退出 (status=exit code: 3)。日志尾部：\nan earlier run\nfake gateway: "
            "configuration refused\n");
  // The process was spawned, yet no event was sent: the announcement has to wait until the check
  // for an early exit has passed.
  EXPECT_TRUE(core->events().empty());
  EXPECT_FALSE(fs::exists(run(id) / "gateway.pid"));
  EXPECT_FALSE(fs::exists(run(id) / "seed.hex"));
  EXPECT_EQ(list().value[0]["online"], false);
}

// None of these starts gets as far as a process. Each row breaks one condition: the home node, the
// key, the form of the id and the existence of the record.
TEST_F(GatewaySupervisorTest, StartFailuresBeforeTheProcess) {
  const std::string blank_home = create_model({{"homeNode", " \t "}})["localId"];
  const std::string no_key = create_model({}, "")["localId"];
  struct Case {
    std::string id;
    std::string error;
  };
  // The third id is refused for its form, before it can serve as part of a path. The fourth is
  // well formed but has no record, so the system's error text comes through.
  const Case cases[] = {
      {blank_home, "请先设置 home 节点"},
      {no_key, "未配置 API Key"},
      {"../../" + no_key, "非法模型 ID"},
      {"0123456789abcdef0123456789abcdef", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(online(c.id).error, c.error) << c.id;
  core->state.vault_key.clear();
  // This model also lacks a key, but the answer names the vault: the lock is checked first.
  EXPECT_EQ(online(no_key).error, "未解锁，请先输入主口令");
  EXPECT_TRUE(core->events().empty());
}

TEST_F(GatewaySupervisorTest, OverlappingStartsOfOneModelStartOneGateway) {
  const std::string id = create_model()["localId"];
  // Both coroutines are handed to the executor before either result is waited for, so the second
  // can enter while the first is still starting its gateway.
  auto first = boost::asio::co_spawn(
      runtime.executor(), app::llm::supervise_gateway_process(core->services(), id), boost::asio::use_future);
  auto second = boost::asio::co_spawn(
      runtime.executor(), app::llm::supervise_gateway_process(core->services(), id), boost::asio::use_future);
  const auto a = first.get();
  const auto b = second.get();
  // Comparing the two flags for inequality demands exactly one success, whichever start comes
  // first.
  ASSERT_NE(a.has_value(), b.has_value());
  // Picks the loser: if a succeeded, the error is in b, otherwise in a.
  EXPECT_EQ((a ? b : a).error().message, "该模型进程已在运行(已重新纳管)");
  EXPECT_EQ(of_kind(core->events(), "online").size(), 1u);
}

TEST_F(GatewaySupervisorTest, DeletingARunningModelAnnouncesTheStopBeforeItsFilesGo) {
  const std::string id = create_model()["localId"];
  ASSERT_TRUE(online(id).ok);
  // Stays empty if no offline event arrives, so the comparison with true below checks both that
  // the event came and that the record still existed then.
  std::optional<bool> record_there;
  // The look at the disk happens inside the event callback, because after the command has returned
  // the record is gone in any case.
  core->on_event = [&](const Json& e) {
    if (e["event"] == "offline") record_there = fs::exists(core->models_dir() / (id + ".json"));
  };
  const Answer deleted = call("llm_model_delete", {{"localId", id}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  EXPECT_EQ(record_there, std::optional<bool>(true));
  for (const char* suffix : {".json", ".seed.enc", ".key.enc", ".run"}) {
    EXPECT_FALSE(fs::exists(core->models_dir() / (id + suffix))) << suffix;
  }
  // Gone already: still answered with null, and nothing outside the directory is reachable.
  EXPECT_TRUE(call("llm_model_delete", {{"localId", id}}).ok);
  // This file lies one level above the models directory, exactly where "../keep" plus ".json"
  // would lead if the id were not checked.
  share_test::write_text(dir.path() / "keep.json", "{}");
  EXPECT_EQ(call("llm_model_delete", {{"localId", "../keep"}}).error, "非法模型 ID");
  EXPECT_TRUE(fs::exists(dir.path() / "keep.json"));
}

// Byte order puts A (0x41) before B (0x42) and both before a (0x61), which gives Alpha, Beta,
// alpha; an order that ignored case would put Beta last.
TEST_F(GatewaySupervisorTest, ListSortsByNameBytesWithLiveValues) {
  const std::string beta = create_model({{"displayName", "Beta"}})["localId"];
  const std::string lower = create_model({{"displayName", "alpha"}})["localId"];
  // The request claims online, but the row must say false, since the list goes by the running
  // process and not by the stored value.
  const std::string upper = create_model({{"displayName", "Alpha"}, {"online", true}})["localId"];
  // Not models: another name, an unreadable record.
  share_test::write_text(core->models_dir() / "notes.json", read_text(core->models_dir() / (beta + ".json")));
  // The name has the form of a model id but the content does not parse; such a record is left out
  // and does not fail the list.
  share_test::write_text(core->models_dir() / "0123456789abcdef0123456789abcdef.json", "{");
  // With the key file gone, this model's row has to report hasKey as false.
  fs::remove(core->models_dir() / (lower + ".key.enc"));
  const int pid = online(beta).value["pid"];

  const Answer listed = list();
  ASSERT_TRUE(listed.ok) << listed.error;
  // Five JSON files lie in the directory, and the two that are no models are dropped.
  ASSERT_EQ(listed.value.size(), 3u);
  const Json& rows = listed.value;
  EXPECT_EQ(rows[0]["displayName"], "Alpha");
  EXPECT_EQ(rows[1]["displayName"], "Beta");
  EXPECT_EQ(rows[2]["displayName"], "alpha");
  EXPECT_EQ(rows[0]["localId"], upper);
  EXPECT_EQ(rows[0]["online"], false);
  EXPECT_TRUE(rows[0]["pid"].is_null());
  EXPECT_EQ(rows[1]["online"], true);
  EXPECT_EQ(rows[1]["pid"], pid);
  EXPECT_EQ(rows[2]["hasKey"], false);
  EXPECT_EQ(rows[0]["hasKey"], true);
  // The record's 26 members, then whether its gateway serves, why not, and its last upstream failure.
  EXPECT_EQ(keys_of(rows[0]).size(), 29u);
  EXPECT_EQ(rows[0]["serving"], false);
  EXPECT_EQ(rows[0]["gatewayError"], "");
  EXPECT_EQ(rows[0]["upstreamError"], "");
  core->state.vault_key.clear();
  EXPECT_EQ(list().error, "未解锁，请先输入主口令");
}

TEST_F(GatewaySupervisorTest, AGatewayThatEndsIsReportedOnceByTheListAndSilentlyByTheRuntime) {
  ::setenv("TV_FAKE_GATEWAY_MODE", "exit-soon", 1);
  const std::string by_list = create_model({{"displayName", "A"}})["localId"];
  const std::string by_runtime = create_model({{"displayName", "B"}})["localId"];
  const int pid_a = online(by_list).value["pid"];
  // State Z means the process has exited but has not been waited for, so the next command is the
  // one to discover the end.
  ASSERT_TRUE(eventually([&] { return share_test::process_state(pid_a) == 'Z'; }));
  ASSERT_TRUE(list().ok);
  auto offlines = of_kind(core->events(), "offline");
  ASSERT_EQ(offlines.size(), 1u);
  // An end discovered by the list is announced without entityId, unlike the event of a requested
  // stop.
  EXPECT_EQ(offlines[0], (Json{{"type", "llm_model"}, {"event", "offline"}, {"localId", by_list}}));
  EXPECT_FALSE(fs::exists(run(by_list) / "gateway.pid"));
  EXPECT_FALSE(fs::exists(run(by_list) / "seed.hex"));
  // The first list reaped the process and removed its files, so the second has nothing left to
  // report.
  const Answer again = list();
  EXPECT_EQ(of_kind(core->events(), "offline").size(), 1u);
  for (const Json& row : again.value) EXPECT_EQ(row["online"], false);

  // Reaped by the runtime view first: no event from it, none from the list after it.
  const int pid_b = online(by_runtime).value["pid"];
  ASSERT_TRUE(eventually([&] { return share_test::process_state(pid_b) == 'Z'; }));
  const Answer runtime_view = call("llm_model_runtime", {{"localId", by_runtime}});
  ASSERT_TRUE(runtime_view.ok) << runtime_view.error;
  EXPECT_EQ(runtime_view.value["online"], false);
  ASSERT_TRUE(list().ok);
  // The count still stands at the one event for model A: the end of B was used up by the runtime
  // view.
  EXPECT_EQ(of_kind(core->events(), "offline").size(), 1u);

  // The model starts again once its gateway was reaped.
  ::unsetenv("TV_FAKE_GATEWAY_MODE");
  // The mode was unset just before, so this gateway does not exit by itself, and no leftover of
  // the ended one may block the start.
  EXPECT_TRUE(online(by_list).ok);
}

TEST_F(GatewaySupervisorTest, RuntimeAnswersStateAndTheLogsEnd) {
  const Json model = create_model({{"concurrency", 2}, {"maxContext", 8192}, {"price", "1/k"}});
  const std::string id = model["localId"];
  // No gateway has run, so there is no log yet; that counts as an empty log rather than an error.
  const Answer empty = call("llm_model_runtime", {{"localId", id}});
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(keys_of(empty.value),
            (std::vector<std::string>{"localId", "entityId", "displayName", "online", "pid", "serving",
                                      "gatewayError", "upstreamError", "logPath", "logBytes", "logTail",
                                      "model", "provider", "requireGrant", "metering", "billing", "price",
                                      "concurrency", "maxContext"}));
  EXPECT_EQ(empty.value["logBytes"], 0);
  EXPECT_EQ(empty.value["logTail"], "");
  EXPECT_TRUE(empty.value["pid"].is_null());
  EXPECT_EQ(empty.value["concurrency"], 2);
  EXPECT_EQ(empty.value["maxContext"], 8192);
  EXPECT_EQ(empty.value["price"], "1/k");

  // 20000 characters, three bytes each, then a byte that is no UTF-8: the last 12000 characters
  // with the bad byte replaced.
  fs::create_directories(run(id));
  std::string log;
  // Two alternating characters make a tail that starts one character off differ from the expected
  // one.
  for (int i = 0; i < 20000; ++i) log += (i % 2 == 0) ? "中" : "文";
  log += "\xff!";
  share_test::write_text(run(id) / "gateway.log", log);
  const Answer view = call("llm_model_runtime", {{"localId", id}});
  ASSERT_TRUE(view.ok);
  // The size is in bytes, 20000 * 3 + 2 = 60002, while the tail is limited in characters.
  EXPECT_EQ(view.value["logBytes"], log.size());
  const std::string tail = view.value["logTail"];
  // The last 12000 characters are 11998 of three bytes, the replacement for 0xFF and the "!". They
  // begin at byte 60002 - 2 - 35994 = 24006, a multiple of three, so no character is split.
  const std::string expected_end =
      std::string(log.substr(log.size() - 2 - 11998 * 3, 11998 * 3)) + "\xEF\xBF\xBD!";
  EXPECT_EQ(tail, expected_end);

  EXPECT_EQ(call("llm_model_runtime", {{"localId", "0123456789abcdef0123456789abcdef"}}).error,
            "No such file or directory (os error 2)");
  core->state.vault_key.clear();
  // "x" is no valid id either, yet the locked vault is what gets reported, so the lock is checked
  // before the id.
  EXPECT_EQ(call("llm_model_runtime", {{"localId", "x"}}).error, "未解锁，请先输入主口令");
}

TEST_F(GatewaySupervisorTest, EveryOpeningOfTheVaultRunsTheHookThatStartsAutostartModelsPastAFailingOne) {
  // Every command that opens the vault tells the slot's watcher once: the set-up, the automatic
  // opening at start-up (ensure_device, here from the stored device password) and an unlock;
  // ensure_device on an open vault opens nothing.
  {
    test_support::TempDir other;
    // A separate core on its own directory keeps the vault commands and the counter away from the
    // fixture's models and events.
    share_test::ShareCore vault_core(runtime, other.path(), vault_key);
    vault_testing::MemoryCredentialStore credentials;
    int hooked = 0;
    // The core is built with a key, so it is cleared before the watcher is set; setup_master then
    // starts from a closed vault.
    vault_core.state.vault_key.clear();
    vault_core.state.vault_key.on_store([&hooked] { ++hooked; });
    app::ipc::CommandServices services{vault_core.state, credentials,
                                       [&]() -> base::Result<fs::path> { return other.path(); }, nullptr};
    ASSERT_TRUE(app::ipc::register_vault_commands(vault_core.dispatcher(), services));
    ASSERT_TRUE(vault_core.call("setup_master", {{"password", "pw-123456"}}).ok);
    EXPECT_EQ(hooked, 1);
    // The vault is open, so no key is stored and the count stays at 1.
    ASSERT_TRUE(vault_core.call("ensure_device").ok);
    EXPECT_EQ(hooked, 1);
    vault_core.state.vault_key.clear();  // the next start: the vault opens from the stored password
    const Answer ensured = vault_core.call("ensure_device");
    ASSERT_TRUE(ensured.ok) << ensured.error;
    EXPECT_EQ(hooked, 2);
    // The vault is open at this point as well, but a successful unlock stores the key again and so
    // counts, unlike ensure_device.
    ASSERT_TRUE(vault_core.call("unlock", {{"password", "pw-123456"}}).ok);
    EXPECT_EQ(hooked, 3);
    // A wrong password must not reach the store, or the watcher would start gateways without a
    // valid unlock.
    EXPECT_FALSE(vault_core.call("unlock", {{"password", "wrong"}}).ok);
    EXPECT_EQ(hooked, 3);
  }

  const std::string good_a = create_model({{"displayName", "A"}, {"autostart", true}})["localId"];
  // The blank home node makes this start fail. Its name places it between two good models, so C
  // starting shows that one failure does not end the round.
  const std::string failing =
      create_model({{"displayName", "B"}, {"autostart", true}, {"homeNode", ""}})["localId"];
  const std::string good_c = create_model({{"displayName", "C"}, {"autostart", true}})["localId"];
  const std::string keyless = create_model({{"displayName", "D"}, {"autostart", true}}, "")["localId"];
  const std::string manual = create_model({{"displayName", "E"}})["localId"];

  app::ipc::model_autostart_hook(core->services(), runtime.executor())();
  // The hook returns before the starts are done, so the events are waited for.
  ASSERT_TRUE(eventually([&] { return of_kind(core->events(), "online").size() == 2; }));
  std::set<std::string> started;
  for (const Json& e : of_kind(core->events(), "online")) started.insert(e["localId"]);
  EXPECT_EQ(started, (std::set<std::string>{good_a, good_c}));
  // B and D ask for autostart but lack a home node and a key, and E does not ask for it; none of
  // them may leave a pid file.
  for (const std::string& id : {failing, keyless, manual})
    EXPECT_FALSE(fs::exists(run(id) / "gateway.pid")) << id;

  // Unlocking again starts nothing new for the running models.
  core->run(app::llm::autostart_model_gateways(core->services()));
  // The call above runs the coroutine to its end, so the count can be checked at once.
  EXPECT_EQ(of_kind(core->events(), "online").size(), 2u);
}

TEST_F(GatewaySupervisorTest, ANewCoreTakesBackTheGatewayOfADroppedOneAndStopsIt) {
  const Json model = create_model();
  const std::string id = model["localId"];
  const int pid = online(id).value["pid"];
  core.reset();  // the application ends; its gateway runs on
  EXPECT_TRUE(process_runs(pid));
  // Same directory, fresh state: what the new core knows of the running gateway has to come from
  // the files left behind.
  core = std::make_unique<share_test::ShareCore>(runtime, dir.path(), vault_key);

  // Pid files that name no gateway of this user: an unrelated process, a negative number.
  base::SpawnOptions sleeper;
  // A live process of the same user whose pid is valid, so adopting by pid alone would take it for
  // a gateway.
  sleeper.argv = {"sleep", "30"};
  auto unrelated = base::ChildProcess::spawn(sleeper);
  ASSERT_TRUE(unrelated);
  const std::string other = create_model({{"displayName", "O"}})["localId"];
  fs::create_directories(run(other));
  share_test::write_text(run(other) / "gateway.pid",
                         "{\"pid\":" + std::to_string(unrelated->pid()) + ",\"startedMs\":1}");
  const std::string negative = create_model({{"displayName", "N"}})["localId"];
  fs::create_directories(run(negative));
  // A negative number given to kill addresses a whole process group, so it must not be treated as
  // a process id.
  share_test::write_text(run(negative) / "gateway.pid", "{\"pid\":-4,\"startedMs\":1}");

  core->run(app::llm::adopt_gateway_process(core->services()));
  const auto onlines = of_kind(core->events(), "online");
  ASSERT_EQ(onlines.size(), 1u);
  // The event is marked adopted and carries no pid, which sets it apart from that of a normal
  // start.
  EXPECT_EQ(onlines[0], (Json{{"type", "llm_model"},
                              {"event", "online"},
                              {"localId", id},
                              {"entityId", model["entityId"]},
                              {"adopted", true}}));
  EXPECT_TRUE(fs::exists(run(id) / "gateway.pid"));
  // The file naming a foreign process is discarded and that process is left alone, whereas the
  // file with the negative number stays in place.
  EXPECT_FALSE(fs::exists(run(other) / "gateway.pid"));
  EXPECT_TRUE(process_runs(unrelated->pid()));
  EXPECT_TRUE(fs::exists(run(negative) / "gateway.pid"));

  const Answer listed = list();
  // The expected value is computed per row: true for the adopted model, false for the two others.
  for (const Json& row : listed.value) EXPECT_EQ(row["online"], row["localId"] == id) << row["localId"];
  EXPECT_EQ(online(id).error, "该模型进程已在运行(已重新纳管)");

  ASSERT_TRUE(offline(id).ok);
  // Polled here, in contrast to the stop of a gateway the core started itself: the end of an
  // adopted one may show a little later.
  EXPECT_TRUE(eventually([&] { return !process_runs(pid); }));
  // The new core collects its own events, so the single offline is the one from this stop.
  EXPECT_EQ(of_kind(core->events(), "offline").size(), 1u);
  EXPECT_FALSE(fs::exists(run(id) / "gateway.pid"));
  (void)unrelated->kill_group();
}

}  // namespace gateway_supervisor_test
