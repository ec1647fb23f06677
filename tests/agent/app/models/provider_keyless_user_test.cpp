// A provider marked without a key in a user's own copy of the model settings: neither the copy
// made at the user's first resolution, nor the user's readings (their own keys, and the shared
// file's that lend by endpoint) ask the key store for it, so that it stays usable while the
// store cannot answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "agent/app/models/provider_reads.hpp"
#include "agent/model/providers_store.hpp"
#include "provider_rig.hpp"

namespace agent::app::provider_keyless_user_test {
namespace {

using provider_rig::provider_json;
using provider_rig::ProviderRig;

TEST(ProviderKeylessUser, NeitherTheCopyNorTheReadingsAskForAKeylessProvider) {
  ProviderRig rig;
  rig.write_shared(provider_json("p-local", "Local", "http://127.0.0.1:11434/v1", "m1", R"([{"id":"m1"}])",
                                 R"(,"has_api_key":false)") +
                       "," +
                       provider_json("p-keyed", "Keyed", "https://llm.example.org/v1", "m1",
                                     R"([{"id":"m1"}])", R"(,"has_api_key":true)"),
                   "p-local");
  rig.keys->keys["p-keyed"] = "sk-keyed-1111";
  rig.user = "alice";
  const auto services = rig.services();
  const auto where = resolve_providers_dir(services);
  ASSERT_TRUE(where && where->user);
  EXPECT_EQ(rig.keys->keys.at("alice/p-keyed"), "sk-keyed-1111");

  {
    std::lock_guard held(rig.keys->lock);
    rig.keys->unavailable = true;
  }
  const auto snapshot = providers_snapshot(services, KeyReads::all());
  ASSERT_TRUE(snapshot);
  const NamedProvider* local = find_provider(snapshot->file.providers, "p-local");
  ASSERT_NE(local, nullptr);
  EXPECT_FALSE(local->api_key_unread);
  EXPECT_TRUE(find_provider(snapshot->file.providers, "p-keyed")->api_key_unread);
  const ModelConfigInUse in_use = model_config_for_calls(services);
  ASSERT_TRUE(in_use && *in_use) << (in_use ? "" : in_use.error());
  EXPECT_EQ((*in_use)->api_key, "");

  std::lock_guard held(rig.keys->lock);
  for (const auto& asked : rig.keys->reads) EXPECT_EQ(asked.find("p-local"), std::string::npos) << asked;
}

}  // namespace
}  // namespace agent::app::provider_keyless_user_test
