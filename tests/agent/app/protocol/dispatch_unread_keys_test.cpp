// A provider key the key store could not read, through the protocol entry of the application as
// the host builds it: a turn, a computer_use look or a connection test that needs it answers the store's
// cause and sends nothing, the key is read again at the next use once the store answers, a save while it is
// unread keeps the stored key, and both provider views say that the key could not be read. A provider that
// truly has no key calls without one, as before.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "agent/app/models/provider_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/core/tool.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_unread_keys_test {
namespace {

using dispatch_rig::DispatchRig;

constexpr const char* kLocked = "系统钥匙串已锁定，请先解锁";

// "p1" ("One", its key stored) and "p2" ("Two", no key at all) on the fake chat server, "p1" active
// in the file; session s1 with a title (no turn asks the model for one).
void two_providers(DispatchRig& rig) {
  SessionMeta meta;
  meta.id = "s1";
  meta.title = "已命名";
  ASSERT_TRUE(rig.app->store->save_meta(meta));
  const std::string url = rig.chat->base_url();
  test_support::write_file(
      rig.root() / "config" / "providers.json",
      R"({"providers":[)" + provider_rig::provider_json("p1", "One", url, "one-a", R"([{"id":"one-a"}])") +
          "," + provider_rig::provider_json("p2", "Two", url, "two-a", R"([{"id":"two-a"}])") +
          R"(],"active":"p1"})");
  std::lock_guard held(rig.keys->lock);
  rig.keys->keys["p1"] = "sk-key-of-p1";
}

void store_answers(DispatchRig& rig, bool answers) {
  std::lock_guard held(rig.keys->lock);
  rig.keys->unavailable = !answers;
}

std::string stored_key(DispatchRig& rig, const std::string& id) {
  std::lock_guard held(rig.keys->lock);
  const auto it = rig.keys->keys.find(id);
  return it == rig.keys->keys.end() ? std::string("(none)") : it->second;
}

base::Json reply_of(DispatchRig& rig, const std::string& request) {
  return DispatchRig::parse(rig.request(request));
}

base::Json data_of(DispatchRig& rig, const std::string& request) {
  const base::Json reply = reply_of(rig, request);
  EXPECT_EQ(reply["ok"], true) << request << " → " << reply;
  return reply["data"];
}

struct Turn {
  base::Json outcome;
  std::size_t asked = 0;      // requests the fake chat server got for it
  std::string authorization;  // the last one's Authorization header
  bool had_authorization = false;
};

Turn send(DispatchRig& rig) {
  const std::size_t before = rig.chat->requests().size();
  Turn turn;
  turn.outcome = data_of(rig, R"({"cmd":"send","session_id":"s1","text":"hi"})");
  const auto requests = rig.chat->requests();
  turn.asked = requests.size() - before;
  if (turn.asked > 0) {
    turn.authorization = requests.back().header("Authorization");
    turn.had_authorization = requests.back().has_header("Authorization");
  }
  return turn;
}

// The turn ended on the store's cause, naming the provider, and nothing reached the provider.
void expect_refused_with_cause(const Turn& turn, const std::string& cause, const std::string& when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(turn.asked, 0u) << turn.outcome;
  EXPECT_EQ(turn.outcome["reason"], "error") << turn.outcome;
  const std::string text = turn.outcome.value("final_text", std::string());
  EXPECT_NE(text.find(cause), std::string::npos) << text;
  EXPECT_NE(text.find("「One」"), std::string::npos) << text;
  EXPECT_NE(text.find("请解锁或启动系统钥匙串"), std::string::npos) << text;
  // Not the refused key's hint: the key was never tried.
  EXPECT_EQ(text.find("API Key 无效"), std::string::npos) << text;
}

TEST(ProviderKeyUnread, ATurnWaitsForTheKeyTheStoreCouldNotReadAndCarriesItOnceRead) {
  DispatchRig rig;
  two_providers(rig);
  store_answers(rig, false);
  EXPECT_EQ(data_of(rig, R"({"cmd":"set_active_provider","id":"p1"})")["note"], "已切换到「One」");
  expect_refused_with_cause(send(rig), kLocked, "locked");
  {
    std::lock_guard held(rig.keys->lock);
    rig.keys->cause = "系统钥匙串在 5 秒内没有应答";
  }
  expect_refused_with_cause(send(rig), "系统钥匙串在 5 秒内没有应答", "not answering, read again");

  // The connection test of the stored key is refused the same way, before anything is sent.
  const base::Json tested = reply_of(rig, R"({"cmd":"test_model_config","id":"p1","api_key_action":"keep"})");
  EXPECT_EQ(tested["ok"], false) << tested;
  const std::string refusal = tested.value("error", base::Json::object()).value("message", std::string());
  EXPECT_NE(refusal.find("系统钥匙串在 5 秒内没有应答"), std::string::npos) << tested;
  EXPECT_EQ(rig.chat->requests().size(), 0u);

  // The store answers again: the next turn reads the key and carries it, and so do the later ones.
  store_answers(rig, true);
  for (int round = 0; round < 2; ++round) {
    const Turn turn = send(rig);
    EXPECT_EQ(turn.outcome["reason"], "completed") << turn.outcome;
    ASSERT_EQ(turn.asked, 1u) << round;
    EXPECT_EQ(turn.authorization, "Bearer sk-key-of-p1") << round;
  }
  EXPECT_EQ(stored_key(rig, "p1"), "sk-key-of-p1");
}

// The computer_use tool looks through the active provider's endpoint with its key: while the
// store cannot give that key the tool answers the store's cause before a browser starts or a
// request leaves, never a look without the key.
TEST(ProviderKeyUnread, ComputerUseDoesNotLookWithoutTheKeyTheStoreCouldNotRead) {
  DispatchRig rig;
  two_providers(rig);
  data_of(rig, R"({"cmd":"set_active_provider","id":"p1"})");
  store_answers(rig, false);
  const std::shared_ptr<Tool> tool = rig.app->tools.get_tool("computer_use");
  ASSERT_TRUE(tool);
  const std::filesystem::path page = rig.dir.path() / "page.html";
  test_support::write_file(page, "<!DOCTYPE html><html><body>你好</body></html>");
  const auto look = [&] {
    rig.chat->script({R"({"action":"done","answer":"看到了"})"});
    base::Json args = base::Json::object();
    args["url"] = page.string();
    args["goal"] = "看一眼页面";
    return boost::asio::co_spawn(rig.runtime.executor(), tool->call(std::move(args), {}),
                                 boost::asio::use_future)
        .get();
  };
  const auto refused = look();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok) << refused->value.dump();
  const std::string said = refused->value.dump();
  EXPECT_NE(said.find(kLocked), std::string::npos) << said;
  EXPECT_NE(said.find("「One」"), std::string::npos) << said;
  EXPECT_EQ(rig.chat->requests().size(), 0u);

  // The store answers again: the next look carries the key (in a headless Chromium it starts).
  store_answers(rig, true);
  const auto looked = look();
  ASSERT_TRUE(looked && looked->ok) << (looked ? looked->value.dump() : std::string("no result"));
  const auto requests = rig.chat->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer sk-key-of-p1");
}

// A provider the store says has no key calls without one, as it always did. Saved before the
// file kept that mark, it learns it from that answer: while the store cannot answer afterwards it
// still calls without a key, and the store is not asked for it; one the store never could answer
// for is unread like any other.
TEST(ProviderKeyUnread, AProviderWithoutAKeyStillCallsWithoutOne) {
  DispatchRig rig;
  two_providers(rig);
  data_of(rig, R"({"cmd":"set_active_provider","id":"p2"})");
  const Turn turn = send(rig);
  EXPECT_EQ(turn.outcome["reason"], "completed") << turn.outcome;
  ASSERT_EQ(turn.asked, 1u);
  EXPECT_FALSE(turn.had_authorization) << turn.authorization;

  store_answers(rig, false);
  {
    std::lock_guard held(rig.keys->lock);
    rig.keys->reads.clear();
  }
  data_of(rig, R"({"cmd":"set_active_provider","id":"p2"})");
  const Turn later = send(rig);
  EXPECT_EQ(later.outcome["reason"], "completed") << later.outcome;
  ASSERT_EQ(later.asked, 1u);
  EXPECT_FALSE(later.had_authorization) << later.authorization;
  {
    std::lock_guard held(rig.keys->lock);
    EXPECT_EQ(std::count(rig.keys->reads.begin(), rig.keys->reads.end(), "p2"), 0);
  }

  DispatchRig never;
  two_providers(never);
  store_answers(never, false);
  data_of(never, R"({"cmd":"set_active_provider","id":"p2"})");
  const Turn unread = send(never);
  EXPECT_EQ(unread.asked, 0u);
  EXPECT_NE(unread.outcome.value("final_text", std::string()).find(kLocked), std::string::npos)
      << unread.outcome;
}

// Saving the settings of a provider whose key is unread (an edit, a switch, a model pick, the
// deletion of another provider) neither overwrites nor erases its stored key, and the edited
// active provider still waits for its key rather than calling without it.
TEST(ProviderKeyUnread, SavesWhileTheKeyIsUnreadKeepTheStoredKey) {
  DispatchRig rig;
  two_providers(rig);
  const std::string url = rig.chat->base_url();
  data_of(rig, R"({"cmd":"set_active_provider","id":"p1"})");
  store_answers(rig, false);
  const std::string saves[] = {
      R"({"cmd":"set_model_config","id":"p1","name":"One","base_url":")" + url +
          R"(","api_key_action":"keep","models":[{"id":"one-a"},{"id":"one-b"}]})",
      R"({"cmd":"set_model","model":"one-b","provider_id":"p1"})",
      R"({"cmd":"set_active_provider","id":"p1"})",
      R"({"cmd":"delete_provider","id":"p2"})",
  };
  for (const std::string& save : saves) {
    const base::Json reply = reply_of(rig, save);
    EXPECT_EQ(reply["ok"], true) << save << " → " << reply;
    EXPECT_EQ(stored_key(rig, "p1"), "sk-key-of-p1") << save;
    expect_refused_with_cause(send(rig), kLocked, save);
  }
  std::ifstream in(rig.root() / "config" / "providers.json");
  const std::string file{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(file.find("sk-key-of-p1"), std::string::npos);

  store_answers(rig, true);
  const Turn turn = send(rig);
  ASSERT_EQ(turn.asked, 1u) << turn.outcome;
  EXPECT_EQ(turn.authorization, "Bearer sk-key-of-p1");
  EXPECT_EQ(turn.outcome["reason"], "completed");
}

// The provider list and one provider's settings carry the store's cause beside the members that
// say whether a key is set, for a key that could not be read, and only then.
TEST(ProviderKeyUnreadViews, BothViewsSayThatTheKeyCouldNotBeRead) {
  DispatchRig rig;
  two_providers(rig);
  const auto listed = [&rig](const std::string& id) {
    const base::Json list = data_of(rig, R"({"cmd":"list_providers"})");
    for (const auto& p : list["providers"])
      if (p["id"] == id) return p;
    return base::Json();
  };
  const auto settings = [&rig](const std::string& id) {
    return data_of(rig, R"({"cmd":"get_model_config","id":")" + id + R"("})");
  };

  store_answers(rig, false);
  for (const char* id : {"p1", "p2"}) {
    SCOPED_TRACE(id);
    const base::Json item = listed(id);
    EXPECT_EQ(item.value("api_key_unread", ""), kLocked) << item;
    EXPECT_EQ(item["configured_key"], false);
    const base::Json one = settings(id);
    EXPECT_EQ(one.value("api_key_unread", ""), kLocked) << one;
    EXPECT_EQ(one["api_key_masked"], "*");
  }

  store_answers(rig, true);
  struct Case {
    const char* id;
    bool configured;
  };
  for (const Case c : {Case{"p1", true}, Case{"p2", false}}) {
    SCOPED_TRACE(c.id);
    const base::Json item = listed(c.id);
    EXPECT_FALSE(item.contains("api_key_unread")) << item;
    EXPECT_EQ(item["configured_key"], c.configured);
    EXPECT_FALSE(settings(c.id).contains("api_key_unread"));
  }
}

}  // namespace
}  // namespace agent::app::dispatch_unread_keys_test
