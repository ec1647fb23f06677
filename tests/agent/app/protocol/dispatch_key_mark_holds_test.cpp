// A provider's stored key outlasts a keyring that answered for a while as an empty one (another
// keyring standing in for the person's on the bus): the settings saved meanwhile through the
// protocol entry of the application as the host builds it (a rename in the form, a switch of the
// active provider) keep the provider marked with a key and the key in the keyring, and once the
// person's keyring is back the provider's turns carry the key again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_key_mark_holds_test {
namespace {

using dispatch_rig::DispatchRig;

base::Json data_of(DispatchRig& rig, const std::string& request) {
  const base::Json reply = DispatchRig::parse(rig.request(request));
  EXPECT_EQ(reply.value("ok", false), true) << request << " → " << reply;
  return reply.is_object() && reply.contains("data") ? reply["data"] : base::Json::object();
}

base::Json provider_form(DispatchRig& rig, const std::string& name) {
  return {{"cmd", "set_model_config"},
          {"name", name},
          {"base_url", rig.chat->base_url()},
          {"models", base::Json::array({base::Json{{"id", "m-a"}}})}};
}

TEST(ProviderKeyMarkHolds, SettingsSavedWhileAnEmptyKeyringStandsInKeepTheKey) {
  DispatchRig rig;
  base::Json form = provider_form(rig, "有钥匙");
  form["api_key_action"] = "set";
  form["api_key_value"] = "sk-kept-0123";
  const std::string keyed = data_of(rig, form.dump()).value("id", std::string());
  const std::string other = data_of(rig, provider_form(rig, "另一个").dump()).value("id", std::string());
  ASSERT_FALSE(keyed.empty());
  ASSERT_FALSE(other.empty());

  // The person's keyring gives way to an empty one.
  std::map<std::string, std::string> persons;
  {
    std::lock_guard held(rig.keys->lock);
    persons.swap(rig.keys->keys);
  }
  data_of(rig, R"({"cmd":"set_active_provider","id":")" + keyed + R"("})");
  base::Json rename = provider_form(rig, "改过名");
  rename["id"] = keyed;
  data_of(rig, rename.dump());
  data_of(rig, R"({"cmd":"set_active_provider","id":")" + other + R"("})");
  {
    std::lock_guard held(rig.keys->lock);
    rig.keys->keys.swap(persons);
  }
  data_of(rig, R"({"cmd":"set_active_provider","id":")" + keyed + R"("})");

  EXPECT_EQ(rig.keys->keys.at(keyed), "sk-kept-0123");
  const std::size_t before = rig.chat->requests().size();
  data_of(rig, R"({"cmd":"create_session","id":"after"})");
  const base::Json outcome = data_of(rig, R"({"cmd":"send","session_id":"after","text":"你好"})");
  EXPECT_EQ(outcome.value("reason", ""), "completed") << outcome;
  const auto requests = rig.chat->requests();
  ASSERT_GT(requests.size(), before);
  for (std::size_t i = before; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer sk-kept-0123") << requests[i].body;
}

}  // namespace
}  // namespace agent::app::dispatch_key_mark_holds_test
