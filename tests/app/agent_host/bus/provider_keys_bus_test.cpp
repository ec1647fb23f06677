// The providers' API keys as the host keeps them (the desktop keyring with its 0600 file beside
// it) while the keyring's secret service takes the bus name and never answers: the workbench's
// start, the provider list, one provider's settings and a chat turn each spend the keyring's
// deadline at most once between them, with the demo model and with a provider on the fake chat
// server. A turn whose key the keyring could not give (silent, or locked) is not sent without
// it, and carries it once the keyring answers. Runs on a private session bus that activates
// nothing (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../bridge_rig.hpp"
#include "agent/app/models/provider_rig.hpp"
#include "app/agent_host/keyring_key_store.hpp"
#include "fakes/fake_chat_server.hpp"
#include "shell/keyring.hpp"
#include "support/log_capture.hpp"
#include "support/secret_standin.hpp"
#include "support/test_files.hpp"

namespace provider_keys_bus_test {
namespace {

using host_test::Json;
namespace ah = app::agent_host;

// The keyring's log line for a call that ran out of its deadline.
constexpr const char* kDeadlineSpent = "the Secret Service did not answer in time";

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The keyring as the host makes it, with the application's own deadline, its file in `dir`.
std::shared_ptr<agent::ApiKeyStore> host_key_store(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::shared_ptr<shell::Keyring> keyring = std::make_shared<shell::FallbackKeyring>(
      shell::make_secret_service_keyring(), std::make_unique<shell::FileKeyring>(dir / "keyring.json"));
  return std::make_shared<ah::KeyringKeyStore>(std::move(keyring));
}

// The host's key store, noting every provider it is asked for.
class AskedKeyStore final : public agent::ApiKeyStore {
 public:
  explicit AskedKeyStore(std::shared_ptr<agent::ApiKeyStore> inner) : inner_(std::move(inner)) {}
  agent::ApiKeyLookup read(std::string_view id) override {
    note(id);
    return inner_->read(id);
  }
  std::vector<agent::ApiKeyLookup> read_several(std::span<const std::string> ids) override {
    for (const auto& id : ids) note(id);
    return inner_->read_several(ids);
  }
  std::expected<void, std::string> write(std::string_view id, std::string_view key) override {
    return inner_->write(id, key);
  }
  std::expected<void, std::string> remove(std::string_view id) override { return inner_->remove(id); }
  bool asked_for(const std::string& id) {
    std::lock_guard held(lock_);
    return std::find(asked_.begin(), asked_.end(), id) != asked_.end();
  }

 private:
  void note(std::string_view id) {
    std::lock_guard held(lock_);
    asked_.emplace_back(id);
  }
  std::shared_ptr<agent::ApiKeyStore> inner_;
  std::mutex lock_;
  std::vector<std::string> asked_;
};

// The host with its keyring, on a stand-in the derived suite starts (none: no secret service on
// the bus).
class ProviderKeysRig : public bridge_rig::AgentBridgeTest {
 protected:
  ProviderKeysRig() : ProviderKeysRig(std::make_shared<AskedKeyStore>(host_key_store(keyring_dir()))) {}
  explicit ProviderKeysRig(std::shared_ptr<AskedKeyStore> store) : AgentBridgeTest(store), asked(store) {
    for (const char* name : {"ZEL_AGENT_MODEL_BASE_URL", "ZEL_AI_BASE_URL", "ZEL_AGENT_MODEL_API_KEY",
                             "ZEL_AI_API_KEY", "ZEL_AGENT_MODEL", "DEEPSEEK_API_KEY"})
      ::unsetenv(name);
  }
  static void TearDownTestSuite() {
    delete stand_in_;
    stand_in_ = nullptr;
  }
  void SetUp() override {
    if (stand_in_) {
      ASSERT_TRUE(stand_in_->ready());
    }
    chat = run(fakes::FakeChatServer::start());
  }
  void TearDown() override {
    run([](std::shared_ptr<fakes::FakeChatServer> server) -> boost::asio::awaitable<void> {
      server->stop();
      co_return;
    }(chat));
  }

  static std::filesystem::path keyring_dir() {
    static const test_support::TempDir kDir;
    return kDir.path();
  }

  // Five saved providers on the fake chat server, their keys in the keyring; `active` names the
  // one in use ("" none: the offline demo model answers).
  void save_providers(const std::string& active) {
    std::string providers;
    for (int i = 1; i <= 5; ++i) {
      const std::string id = "p" + std::to_string(i);
      if (!providers.empty()) providers += ",";
      providers += agent::app::provider_rig::provider_json(id, "供应商" + std::to_string(i), chat->base_url(),
                                                           "m" + id, R"([{"id":"m)" + id + R"("}])");
    }
    const std::string named = active.empty() ? "null" : "\"" + active + "\"";
    test_support::write_file(app_dir() / "zel-agent" / "config" / "providers.json",
                             R"({"providers":[)" + providers + R"(],"active":)" + named + "}");
  }

  // The data of a protocol request carried by the "agent" command.
  Json agent_data(const std::string& request) {
    const auto answer = call("agent", Json{{"payload", request}}.dump());
    EXPECT_TRUE(answer.ok) << answer.error;
    auto reply = base::parse_json_text(Json(answer.value).get<std::string>(), &base::decode_json_value);
    EXPECT_TRUE(reply && reply->value("ok", false)) << request;
    return reply ? reply->value("data", Json()) : Json();
  }

  // Sends one message into s1 and answers the last item the window received on the channel.
  Json send(const std::string& channel) {
    const auto sent =
        call("send_stream", Json{{"sessionId", "s1"}, {"text", "你好"}, {"channel", channel}}.dump());
    EXPECT_TRUE(sent.ok) << sent.error;
    Json last;
    for (const auto& [name, payload] : journal.wait_emitted(0))
      if (name == channel) last = payload;
    return last;
  }

  // Sends one message into s1 and answers every item the window received on the channel, one a
  // line.
  std::string turn_said(const std::string& channel) {
    const auto sent =
        call("send_stream", Json{{"sessionId", "s1"}, {"text", "你好"}, {"channel", channel}}.dump());
    EXPECT_TRUE(sent.ok) << sent.error;
    std::string said;
    for (const auto& [name, payload] : journal.wait_emitted(0))
      if (name == channel) said += payload.dump() + "\n";
    return said;
  }

  // Saves p2's settings as the form does when no key is typed ("keep").
  void save_p2_keeping_its_key() {
    agent_data(Json{{"cmd", "set_model_config"},
                    {"id", "p2"},
                    {"name", "供应商2"},
                    {"base_url", chat->base_url()},
                    {"api_key_action", "keep"},
                    {"models", Json::array({Json{{"id", "mp2"}}})}}
                   .dump());
  }

  void start() {
    const auto started = call("zel_start");
    ASSERT_TRUE(started.ok) << started.error;
  }

  // The provider list names the five saved providers, and one of them opens for editing.
  void list_and_edit() {
    const Json listed = agent_data(R"({"cmd":"list_providers"})");
    std::vector<std::string> ids;
    for (const auto& p : listed.at("providers")) ids.push_back(p.at("id"));
    for (int i = 1; i <= 5; ++i)
      EXPECT_NE(std::find(ids.begin(), ids.end(), "p" + std::to_string(i)), ids.end()) << listed;
    EXPECT_EQ(agent_data(R"({"cmd":"get_model_config","id":"p3"})").at("model"), "mp3");
  }

  int deadlines_spent() { return count_of(log.text(), kDeadlineSpent); }
  // One deadline, and one more for each quiet spell of the keyring that may have run out since the
  // case began (only on a machine slow enough to take a minute over these few requests).
  int deadlines_allowed() const {
    return 1 + static_cast<int>((std::chrono::steady_clock::now() - began) / shell::kKeyringQuietFor);
  }

  const std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::shared_ptr<AskedKeyStore> asked;
  test_support::LogCapture log;
  std::shared_ptr<fakes::FakeChatServer> chat;
  static test_support::StandIn* stand_in_;
};
test_support::StandIn* ProviderKeysRig::stand_in_ = nullptr;

class ProviderKeysUnanswered : public ProviderKeysRig {
 protected:
  static void SetUpTestSuite() { stand_in_ = new test_support::StandIn({"--never"}); }
};

// The demo model needs no key: the start and a chat turn never ask the keyring; the list, which
// shows every provider's key, waits for it once, and the settings after it not again.
TEST_F(ProviderKeysUnanswered, TheDemoModelNeverWaitsForAKey) {
  save_providers("");
  const int calls = stand_in_->lines("standin: call");
  start();
  EXPECT_EQ(send("wb-1").dump(), R"({"kind":"stream_done"})");
  EXPECT_TRUE(chat->models().empty());  // the demo model answered
  EXPECT_EQ(stand_in_->lines("standin: call"), calls);
  EXPECT_EQ(deadlines_spent(), 0) << log.text();
  list_and_edit();
  list_and_edit();
  EXPECT_EQ(send("wb-2").dump(), R"({"kind":"stream_done"})");
  EXPECT_LE(deadlines_spent(), deadlines_allowed()) << log.text();
}

// A provider in use needs its own key: the start, the settings and the turns together wait for
// the keyring once, and the turns, which cannot have the key, are not sent without it.
TEST_F(ProviderKeysUnanswered, AProviderInUseWaitsForItsKeyOnce) {
  save_providers("p2");
  start();
  list_and_edit();
  EXPECT_EQ(send("wb-1").dump(), R"({"kind":"stream_done"})");
  EXPECT_EQ(send("wb-2").dump(), R"({"kind":"stream_done"})");
  EXPECT_TRUE(chat->requests().empty());
  EXPECT_LE(deadlines_spent(), deadlines_allowed()) << log.text();
}

// A service that answers, holding the five providers' keys (`locked`: its collection locked, as
// after an automatic log-in). The items as the keyring writes them.
std::string five_keys_store(const std::filesystem::path& dir) {
  std::string items;
  for (int i = 1; i <= 5; ++i) {
    const std::string user = std::string(ah::kProviderKeyPrefix) + "p" + std::to_string(i);
    if (!items.empty()) items += ", ";
    items += "('io.quorvel.app " + user + "', {'service': 'io.quorvel.app', 'user': '" + user +
             "', 'xdg:schema': 'io.quorvel.app.Credential'}, b'sk-" + std::to_string(i) +
             "-0123456789', 'text/plain')";
  }
  const auto path = dir / "items";
  test_support::write_file(path, "[" + items + "]");
  return path.string();
}

class ProviderKeysLocked : public ProviderKeysRig {
 protected:
  static void SetUpTestSuite() {
    static const test_support::TempDir kStore;
    stand_in_ = new test_support::StandIn({"--locked", "--store", five_keys_store(kStore.path())});
  }
};

// Only the device vault password's read at a start or a log-in asks the person to unlock the
// keyring: the provider list, one provider's settings and a chat turn answer without a prompt
// (a key read then is unavailable, kept as it is) instead of each waiting for the person.
TEST_F(ProviderKeysLocked, NoProviderKeyReadAsksThePersonToUnlock) {
  save_providers("p2");
  start();
  list_and_edit();
  const Json turn = send("wb-1");  // the turn ends (its cause is the model's to tell)
  EXPECT_FALSE(turn.is_null());
  ASSERT_TRUE(stand_in_->settle());
  EXPECT_EQ(stand_in_->lines("Secret.Service.Unlock"), 0);
  EXPECT_EQ(stand_in_->lines("Secret.Prompt.Prompt"), 0);
}

class ProviderKeysAnswering : public ProviderKeysRig {
 protected:
  static void SetUpTestSuite() {
    static const test_support::TempDir kStore;
    stand_in_ = new test_support::StandIn({"--delay-ms", "0", "--store", five_keys_store(kStore.path())});
  }
};

// The list of five providers shows every key from one search of the service, not five.
TEST_F(ProviderKeysAnswering, TheListReadsEveryKeyInOneSearch) {
  save_providers("");
  start();
  ASSERT_TRUE(stand_in_->settle());
  const int searches = stand_in_->lines("Secret.Service.SearchItems");
  const int secrets = stand_in_->lines("Secret.Service.GetSecrets");
  const Json listed = agent_data(R"({"cmd":"list_providers"})");
  ASSERT_TRUE(stand_in_->settle());
  int shown = 0;
  for (const auto& p : listed.at("providers"))
    shown += p.at("id").get<std::string>().starts_with("p") && p.value("api_key_masked", "") != "" ? 1 : 0;
  EXPECT_EQ(shown, 5) << listed;
  EXPECT_EQ(stand_in_->lines("Secret.Service.SearchItems"), searches + 1);
  EXPECT_EQ(stand_in_->lines("Secret.Service.GetSecrets"), secrets + 1);
}

}  // namespace
}  // namespace provider_keys_bus_test

namespace provider_keys_bus_test {
namespace {

// A turn of the provider in use whose key the keyring could not give: it ends on the keyring's
// own cause, and nothing reaches the provider.
void expect_not_sent(const std::string& said, const std::vector<fakes::FakeChatServer::Request>& asked,
                     const std::string& cause) {
  EXPECT_TRUE(asked.empty()) << asked.size();
  EXPECT_NE(said.find(cause), std::string::npos) << said;
  EXPECT_NE(said.find("读不出供应商「供应商2」的 API Key"), std::string::npos) << said;
  EXPECT_EQ(said.find("API Key 无效"), std::string::npos) << said;
}

// The turn's request (and a title's, which may follow it) carries p2's stored key.
void expect_all_carry_the_key(const std::vector<fakes::FakeChatServer::Request>& asked) {
  ASSERT_FALSE(asked.empty());
  for (const auto& request : asked) EXPECT_EQ(request.header("Authorization"), "Bearer sk-2-0123456789");
  EXPECT_EQ(Json::parse(asked.front().body).value("model", ""), "mp2");
}

class ProviderKeysSilentTurn : public ProviderKeysRig {
 protected:
  static void SetUpTestSuite() { stand_in_ = new test_support::StandIn({"--never"}); }
};

// The host starts on the provider in use while the secret service never answers: its turns are
// not sent keyless (a save meanwhile changes nothing of that), nor while no service is on the bus;
// once another service takes the name, holding the keys, the next turn reads the key and carries
// it.
TEST_F(ProviderKeysSilentTurn, ATurnWaitsForItsKeyAndCarriesItOnceANewServiceAnswers) {
  save_providers("p2");
  start();
  expect_not_sent(turn_said("wb-1"), chat->requests(), "系统钥匙串在 5 秒内没有应答");
  save_p2_keeping_its_key();
  expect_not_sent(turn_said("wb-2"), chat->requests(), "系统钥匙串在 5 秒内没有应答");

  delete stand_in_;
  stand_in_ = nullptr;
  const auto guard = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (test_support::secret_service_name_owned()) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the stand-in kept the name";
    std::this_thread::yield();
  }
  // With no service on the bus at all, that is the cause (once the keyring has seen the name go:
  // until then a turn still ends at once on the last cause). Each turn is one use of the key.
  const std::string no_service = "系统钥匙串不可用：桌面会话中没有运行密钥服务（org.freedesktop.secrets）";
  int turn = 3;
  for (std::string said; said.find(no_service) == std::string::npos; ++turn) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << said;
    said = turn_said("wb-" + std::to_string(turn));
    expect_not_sent(said, chat->requests(), "系统钥匙串");
  }

  static const test_support::TempDir kStore;
  stand_in_ = new test_support::StandIn({"--delay-ms", "0", "--store", five_keys_store(kStore.path())});
  ASSERT_TRUE(stand_in_->ready());
  // The keyring learns of the new owner on its own thread too.
  for (; chat->requests().empty(); ++turn) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "no turn reached the provider";
    (void)turn_said("wb-" + std::to_string(turn));
  }
  expect_all_carry_the_key(chat->requests());
}

class ProviderKeysLockedTurn : public ProviderKeysRig {
 protected:
  static void SetUpTestSuite() {
    static const test_support::TempDir kStore;
    store_ = five_keys_store(kStore.path());
    stand_in_ = new test_support::StandIn({"--locked", "--store", store_});
  }
  static std::string store_;
};
std::string ProviderKeysLockedTurn::store_;

// While the keyring stays locked, the provider in use neither sends its turns without the key nor
// loses the stored key when its settings are saved (the service's items stay as they were); once
// the person unlocks it, the next turn reads the key and carries it.
TEST_F(ProviderKeysLockedTurn, ATurnWaitsForItsKeyAndCarriesItOnceUnlocked) {
  save_providers("p2");
  start();
  expect_not_sent(turn_said("wb-1"), chat->requests(), "系统钥匙串已锁定，请先解锁");
  const std::string items = test_support::read_file(store_);
  save_p2_keeping_its_key();
  agent_data(R"({"cmd":"set_active_provider","id":"p2"})");
  expect_not_sent(turn_said("wb-2"), chat->requests(), "系统钥匙串已锁定，请先解锁");
  ASSERT_TRUE(stand_in_->settle());
  EXPECT_EQ(test_support::read_file(store_), items);
  EXPECT_EQ(stand_in_->lines("Secret.Item.Delete"), 0);
  EXPECT_EQ(stand_in_->lines("Secret.Collection.CreateItem"), 0);

  stand_in_->signal(SIGUSR1);
  ASSERT_TRUE(stand_in_->wait_lines("standin: unlocked", 1));
  (void)turn_said("wb-3");
  expect_all_carry_the_key(chat->requests());
}

}  // namespace
}  // namespace provider_keys_bus_test

namespace provider_keys_bus_test {
namespace {

// A provider saved without a key (a local model server), through the real host, while the
// keyring cannot answer: the switch to it, its turns and a restart of the workbench on it go out
// without an Authorization header and never ask the key store for it; p2, saved with a key the
// keyring cannot give now, is refused with the keyring's cause; the provider list and the
// settings say no key for the first and the cause for the second.
class KeylessRig : public ProviderKeysRig {
 protected:
  // p2 saved with a key; the keyless provider made through the settings form: its id.
  std::string save_keyless_beside_keyed() {
    test_support::write_file(
        app_dir() / "zel-agent" / "config" / "providers.json",
        R"({"providers":[)" +
            agent::app::provider_rig::provider_json("p2", "供应商2", chat->base_url(), "mp2",
                                                    R"([{"id":"mp2"}])", R"(,"has_api_key":true)") +
            R"(],"active":null})");
    start();
    const Json saved = agent_data(Json{{"cmd", "set_model_config"},
                                       {"name", "本地模型"},
                                       {"base_url", chat->base_url()},
                                       {"models", Json::array({Json{{"id", "m-local"}}})}}
                                      .dump());
    return saved.value("id", std::string());
  }

  Json listed(const std::string& id) {
    const Json list = agent_data(R"({"cmd":"list_providers"})");
    for (const auto& p : list.at("providers"))
      if (p.value("id", "") == id) return p;
    ADD_FAILURE() << id << " is not listed: " << list;
    return Json::object();
  }

  void keyless_used_keyed_refused() {
    const std::string local = save_keyless_beside_keyed();
    ASSERT_FALSE(local.empty());
    agent_data(Json{{"cmd", "set_active_provider"}, {"id", local}}.dump());
    std::string said = turn_said("wb-1");
    EXPECT_NE(said.find("stream_done"), std::string::npos) << said;
    EXPECT_EQ(said.find("读不出"), std::string::npos) << said;
    ASSERT_TRUE(call("zel_restart").ok);
    said = turn_said("wb-2");
    EXPECT_EQ(said.find("读不出"), std::string::npos) << said;
    const auto requests = chat->requests();
    ASSERT_GE(requests.size(), 2u) << said;
    for (const auto& request : requests) {
      EXPECT_FALSE(request.has_header("Authorization")) << request.header("Authorization");
      EXPECT_EQ(Json::parse(request.body).value("model", ""), "m-local");
    }
    EXPECT_FALSE(asked->asked_for(local));

    // The views: the keyless provider says no key, p2 the keyring's cause.
    const Json local_item = listed(local);
    EXPECT_FALSE(local_item.contains("api_key_unread")) << local_item;
    EXPECT_EQ(local_item.value("configured_key", true), false);
    const std::string cause = listed("p2").value("api_key_unread", "");
    EXPECT_NE(cause.find("系统钥匙串"), std::string::npos) << cause;
    EXPECT_FALSE(
        agent_data(Json{{"cmd", "get_model_config"}, {"id", local}}.dump()).contains("api_key_unread"));
    EXPECT_EQ(agent_data(R"({"cmd":"get_model_config","id":"p2"})").value("api_key_unread", ""), cause);

    agent_data(R"({"cmd":"set_active_provider","id":"p2"})");
    said = turn_said("wb-3");
    EXPECT_NE(said.find("读不出供应商「供应商2」的 API Key"), std::string::npos) << said;
    EXPECT_NE(said.find(cause), std::string::npos) << said;
    EXPECT_EQ(chat->requests().size(), requests.size());
    EXPECT_FALSE(asked->asked_for(local));
  }
};

class KeylessNoService : public KeylessRig {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(test_support::secret_service_name_owned()); }
};

TEST_F(KeylessNoService, AProviderWithoutAKeyIsUsedAndOneWithAKeyIsRefusedWithTheCause) {
  keyless_used_keyed_refused();
}

class KeylessSilent : public KeylessRig {
 protected:
  static void SetUpTestSuite() { stand_in_ = new test_support::StandIn({"--never"}); }
};

TEST_F(KeylessSilent, AProviderWithoutAKeyIsUsedAndOneWithAKeyIsRefusedWithTheCause) {
  keyless_used_keyed_refused();
}

class KeylessLocked : public KeylessRig {
 protected:
  static void SetUpTestSuite() {
    static const test_support::TempDir kStore;
    stand_in_ = new test_support::StandIn({"--locked", "--store", five_keys_store(kStore.path())});
  }
};

TEST_F(KeylessLocked, AProviderWithoutAKeyIsUsedAndOneWithAKeyIsRefusedWithTheCause) {
  keyless_used_keyed_refused();
  ASSERT_TRUE(stand_in_->settle());
  EXPECT_EQ(stand_in_->lines("Secret.Service.Unlock"), 0);
}

}  // namespace
}  // namespace provider_keys_bus_test
