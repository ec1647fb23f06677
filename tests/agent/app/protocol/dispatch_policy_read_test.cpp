// The global approval policy in force read back through the protocol entry, as the chat's policy
// choice reads it when it is drawn: the starting policy, each switch, and a session's own "full"
// override, which is not the global setting.
#include <gtest/gtest.h>

#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_policy_read_test {
namespace {

using dispatch_rig::DispatchRig;

std::string answer(const std::string& word) { return R"({"ok":true,"data":{"approval":")" + word + "\"}}"; }

TEST(DispatchPolicyRead, TheGlobalPolicyInForceIsReadBackAfterEverySwitch) {
  DispatchRig rig;
  const std::string read = R"({"cmd":"get_policy"})";
  EXPECT_EQ(rig.request(read), answer("on-request"));
  for (const char* word : {"never", "unless-trusted", "auto", "full", "on-request"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(rig.request(std::string(R"({"cmd":"set_policy","approval":")") + word + "\"}"), answer(word));
    EXPECT_EQ(rig.request(read), answer(word));
  }
  // A refused switch leaves the policy as it was.
  EXPECT_TRUE(DispatchRig::parse(rig.request(R"({"cmd":"set_policy","approval":"FULL"})"))["ok"] == false);
  EXPECT_EQ(rig.request(read), answer("on-request"));
}

TEST(DispatchPolicyRead, ASessionsFullOverrideIsNotTheGlobalPolicy) {
  DispatchRig rig;
  SessionMeta meta;
  meta.id = "s1";
  ASSERT_TRUE(rig.app->store->save_meta(meta));
  ASSERT_EQ(rig.request(R"({"cmd":"set_policy","approval":"auto"})"), answer("auto"));
  ASSERT_EQ(DispatchRig::parse(rig.request(
                R"({"cmd":"set_policy","approval":"full","session_id":"s1"})"))["data"]["changed"],
            true);
  EXPECT_EQ(rig.request(R"({"cmd":"get_policy"})"), answer("auto"));
}

}  // namespace
}  // namespace agent::app::dispatch_policy_read_test
