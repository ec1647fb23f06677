// A provider saved without an API key, through the protocol entry of the application as the host
// builds it, while the key store cannot answer (locked, silent, no service): a switch to it, its
// turns and titles, a model pick, its connection test and a computer_use look all go out without
// an Authorization header and never ask the store; a provider whose key the store holds but
// cannot give is still refused with the store's cause. The views say no key for the first
// (no "api_key_unread": the page's 未设置) and the cause for the second.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/core/tool.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_keyless_provider_test {
namespace {

using dispatch_rig::DispatchRig;

base::Json reply_of(DispatchRig& rig, const std::string& request) {
  return DispatchRig::parse(rig.request(request));
}

base::Json data_of(DispatchRig& rig, const std::string& request) {
  const base::Json reply = reply_of(rig, request);
  EXPECT_EQ(reply.value("ok", false), true) << request << " → " << reply;
  return reply.is_object() && reply.contains("data") ? reply["data"] : base::Json::object();
}

// Saves a new provider on the fake chat server through the settings form; its id.
std::string save_provider(DispatchRig& rig, const std::string& name, const std::string& key) {
  base::Json form = {{"cmd", "set_model_config"},
                     {"name", name},
                     {"base_url", rig.chat->base_url()},
                     {"models", base::Json::array({base::Json{{"id", "m-a"}}, base::Json{{"id", "m-b"}}})}};
  if (!key.empty()) {
    form["api_key_action"] = "set";
    form["api_key_value"] = key;
  }
  return data_of(rig, form.dump()).value("id", std::string());
}

void store_cannot_answer(DispatchRig& rig, const std::string& cause) {
  std::lock_guard held(rig.keys->lock);
  rig.keys->unavailable = true;
  rig.keys->cause = cause;
  rig.keys->reads.clear();
}

bool store_asked_for(DispatchRig& rig, const std::string& id) {
  std::lock_guard held(rig.keys->lock);
  return std::ranges::find(rig.keys->reads, id) != rig.keys->reads.end();
}

base::Json listed(DispatchRig& rig, const std::string& id) {
  const base::Json list = data_of(rig, R"({"cmd":"list_providers"})");
  for (const auto& p : list["providers"])
    if (p["id"] == id) return p;
  return base::Json();
}

// One turn in a new session (so that a title is asked for too); the turn's outcome.
base::Json turn_in_new_session(DispatchRig& rig, const std::string& session) {
  data_of(rig, base::Json{{"cmd", "create_session"}, {"id", session}}.dump());
  return data_of(rig, base::Json{{"cmd", "send"}, {"session_id", session}, {"text", "你好"}}.dump());
}

// The computer_use tool's look at a local page; its result.
ToolOutput look(DispatchRig& rig) {
  const std::shared_ptr<Tool> tool = rig.app->tools.get_tool("computer_use");
  EXPECT_TRUE(tool);
  const std::filesystem::path page = rig.dir.path() / "page.html";
  test_support::write_file(page, "<!DOCTYPE html><html><body>你好</body></html>");
  rig.chat->script({R"({"action":"done","answer":"看到了"})"});
  base::Json args = base::Json::object();
  args["url"] = page.string();
  args["goal"] = "看一眼页面";
  auto result =
      boost::asio::co_spawn(rig.runtime.executor(), tool->call(std::move(args), {}), boost::asio::use_future)
          .get();
  EXPECT_TRUE(result);
  return result ? std::move(*result) : ToolOutput{};
}

TEST(KeylessProvider, GoesOutWithoutAHeaderAndNeverAsksAStoreThatCannotAnswer) {
  const std::string causes[] = {"系统钥匙串已锁定，请先解锁", "系统钥匙串在 5 秒内没有应答",
                                "系统钥匙串不可用：桌面会话中没有运行密钥服务（org.freedesktop.secrets）"};
  int round = 0;
  for (const std::string& cause : causes) {
    SCOPED_TRACE(cause);
    DispatchRig rig;
    const std::string local = save_provider(rig, "本地模型", "");
    const std::string keyed = save_provider(rig, "有钥匙", "sk-keyed-0123");
    ASSERT_FALSE(local.empty());
    ASSERT_FALSE(keyed.empty());
    store_cannot_answer(rig, cause);

    // The switch, the turns (with their titles) and a model pick.
    EXPECT_EQ(data_of(rig, R"({"cmd":"set_active_provider","id":")" + local + R"("})").value("note", ""),
              "已切换到「本地模型」");
    base::Json outcome = turn_in_new_session(rig, "k" + std::to_string(round) + "a");
    EXPECT_EQ(outcome.value("reason", ""), "completed") << outcome;
    data_of(rig, R"({"cmd":"set_model","model":"m-b","provider_id":")" + local + R"("})");
    outcome = turn_in_new_session(rig, "k" + std::to_string(round) + "b");
    EXPECT_EQ(outcome.value("reason", ""), "completed") << outcome;
    // The connection test of the stored (absent) key.
    const base::Json tested =
        data_of(rig, R"({"cmd":"test_model_config","id":")" + local + R"(","api_key_action":"keep"})");
    EXPECT_EQ(tested.value("ok", false), true) << tested;
    // A look of the computer_use tool through the active provider.
    const ToolOutput looked = look(rig);
    EXPECT_TRUE(looked.ok) << looked.value.dump();

    const auto requests = rig.chat->requests();
    ASSERT_GE(requests.size(), 4u);
    for (const auto& request : requests) EXPECT_FALSE(request.has_header("Authorization")) << request.body;
    const std::vector<std::string> models = rig.chat->models();
    EXPECT_NE(std::ranges::find(models, "m-b"), models.end());
    EXPECT_FALSE(store_asked_for(rig, local));

    // The provider with a key the store cannot give is refused with the store's cause.
    data_of(rig, R"({"cmd":"set_active_provider","id":")" + keyed + R"("})");
    outcome = turn_in_new_session(rig, "k" + std::to_string(round) + "c");
    const std::string text = outcome.value("final_text", std::string());
    EXPECT_NE(text.find("读不出供应商「有钥匙」的 API Key（" + cause + "）"), std::string::npos) << outcome;
    const base::Json refused =
        reply_of(rig, R"({"cmd":"test_model_config","id":")" + keyed + R"(","api_key_action":"keep"})");
    EXPECT_EQ(refused.value("ok", true), false) << refused;
    EXPECT_EQ(rig.chat->requests().size(), requests.size());

    // The views: no key for the first (no cause), the cause for the second.
    const base::Json local_item = listed(rig, local);
    EXPECT_FALSE(local_item.contains("api_key_unread")) << local_item;
    EXPECT_EQ(local_item.value("configured_key", true), false);
    EXPECT_EQ(listed(rig, keyed).value("api_key_unread", ""), cause);
    const base::Json local_one = data_of(rig, R"({"cmd":"get_model_config","id":")" + local + R"("})");
    EXPECT_FALSE(local_one.contains("api_key_unread")) << local_one;
    EXPECT_EQ(local_one.value("api_key_masked", ""), "*");  // the page's "no key"
    EXPECT_EQ(
        data_of(rig, R"({"cmd":"get_model_config","id":")" + keyed + R"("})").value("api_key_unread", ""),
        cause);
    EXPECT_FALSE(store_asked_for(rig, local));
    ++round;
  }
}

}  // namespace
}  // namespace agent::app::dispatch_keyless_provider_test
