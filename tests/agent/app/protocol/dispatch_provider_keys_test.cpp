// Which stored API keys each request of the model settings and each turn reads, through the
// protocol entry of the application as the host builds it: a request reads the keys it shows or
// uses and no other, so that a keyring that keeps a read waiting costs nothing where no key is
// needed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agent/app/models/provider_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_provider_keys_test {
namespace {

using dispatch_rig::DispatchRig;

// Five providers on the fake chat server with their keys stored, "p2" active, and session s1
// with a title (no turn asks the model for one).
void five_providers(DispatchRig& rig) {
  SessionMeta meta;
  meta.id = "s1";
  meta.title = "已命名";
  ASSERT_TRUE(rig.app->store->save_meta(meta));
  std::string providers;
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "p" + std::to_string(i);
    if (!providers.empty()) providers += ",";
    providers += provider_rig::provider_json(id, "供应商" + std::to_string(i), rig.chat->base_url(), "m" + id,
                                             R"([{"id":"m)" + id + R"("}])");
    rig.keys->keys[id] = "sk-key-of-" + id;
  }
  test_support::write_file(rig.root() / "config" / "providers.json",
                           R"({"providers":[)" + providers + R"(],"active":"p2"})");
}

// The entries read while `request` ran, each once, in order.
std::vector<std::string> keys_read_by(DispatchRig& rig, const std::string& request) {
  {
    std::lock_guard held(rig.keys->lock);
    rig.keys->reads.clear();
  }
  const base::Json reply = DispatchRig::parse(rig.request(request));
  EXPECT_EQ(reply["ok"], true) << request << " → " << reply;
  std::lock_guard held(rig.keys->lock);
  std::vector<std::string> out;
  for (const auto& id : rig.keys->reads)
    if (std::ranges::find(out, id) == out.end()) out.push_back(id);
  return out;
}

using Ids = std::vector<std::string>;

TEST(ProviderKeyReads, EachRequestReadsTheKeysItShowsOrUsesAndNoOther) {
  DispatchRig rig;  // started on its own endpoint: the turns use no provider's key
  five_providers(rig);
  struct Case {
    const char* request;
    Ids read;
  };
  const Case cases[] = {
      {R"({"cmd":"list_models"})", {}},
      {R"({"cmd":"get_model_config","id":"p3"})", {"p3"}},
      {R"({"cmd":"get_model_config"})", {"p2"}},
      {R"({"cmd":"get_model_config","id":"nobody"})", {"p2"}},
      {R"({"cmd":"list_providers"})", {"p1", "p2", "p3", "p4", "p5"}},
      {R"({"cmd":"send","session_id":"s1","text":"hi"})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_read_by(rig, c.request), c.read) << c.request;

  // Once the active provider answers the turns, a turn reads its key at most, and still sends it.
  EXPECT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"set_active_provider","id":"p2"})"))["ok"], true);
  const std::size_t asked = rig.chat->requests().size();
  const Ids read = keys_read_by(rig, R"({"cmd":"send","session_id":"s1","text":"hi"})");
  EXPECT_TRUE(read.empty() || read == Ids{"p2"}) << ::testing::PrintToString(read);
  ASSERT_GT(rig.chat->requests().size(), asked);
  EXPECT_EQ(rig.chat->models().back(), "mp2");
  EXPECT_EQ(rig.chat->requests().back().header("Authorization"), "Bearer sk-key-of-p2");
}

}  // namespace
}  // namespace agent::app::dispatch_provider_keys_test
