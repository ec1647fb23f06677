// A stored key outlasts a key store that answers "absent" when it should not (an empty keyring
// standing in on the bus for a while, a store that answers the first look of a save and another
// the second) and a providers.json set aside as damaged: the key mark is never turned to "no
// key" by such an answer, and no save removes a key that nobody cleared.
#include <gtest/gtest.h>

#include <optional>

#include "agent/model/example_provider.hpp"
#include "agent/model/memory_key_store.hpp"
#include "agent/model/providers_file.hpp"
#include "agent/model/providers_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace provider_key_mark_holds_test {
namespace {

using agent::ApiKeyLookup;
using agent::NamedProvider;
using agent::ProviderFile;
using agent_test::provider;

// A store that, while `empty` is set, answers as a keyring holding nothing would: every entry
// absent, and writes and removals refused (the keys it stands in for are kept elsewhere).
class StandInStore : public agent_test::MemoryKeyStore {
 public:
  ApiKeyLookup read(std::string_view id) override {
    if (empty) return {ApiKeyLookup::State::Absent, {}, {}};
    return MemoryKeyStore::read(id);
  }
  std::vector<ApiKeyLookup> read_several(std::span<const std::string> ids) override {
    if (empty || empty_for_several) return std::vector<ApiKeyLookup>(ids.size());
    return MemoryKeyStore::read_several(ids);
  }
  bool empty = false;
  bool empty_for_several = false;  // only the several-at-once look answers as an empty keyring
};

std::expected<void, std::string> switch_active(ProviderFile& file) {
  file.active = file.active == "a" ? "b" : "a";
  return {};
}

// A provider with a key keeps it through a save made while the store answered that it has none,
// with the store answering so for the whole save or for its first look only: the key is still in
// the store, and a provider marked with a key keeps its mark, so that once the store answers again
// the key is read and used. (One saved before the mark learns "no key" from that answer, as from
// any answer of the store; its key still stays in the store.)
TEST(ProviderKeyMarkHolds, AnAbsentAnswerNeverTakesAStoredKeyAway) {
  struct Case {
    const char* name;
    bool old_file;    // the providers were saved before the mark
    bool whole_save;  // the store answers "absent" for the whole save, else for its first look
    bool used_later;
  };
  const Case cases[] = {
      {"marked, the whole save", false, true, true},
      {"marked, the first look", false, false, true},
      {"saved before the mark, the first look", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    StandInStore keys;
    keys.keys["a"] = "sk-a";
    if (c.old_file) {
      test_support::write_file(
          dir.path() / "providers.json",
          R"({"active":"a","providers":[{"id":"a","name":"A","base_url":"https://a.example.org/v1",)"
          R"("api_key":"","model":"m"},{"id":"b","name":"B","base_url":"https://b.example.org/v1",)"
          R"("api_key":"","model":"m"}]})");
    } else {
      ProviderFile file;
      file.providers.push_back(provider("a", "sk-a"));
      file.providers.push_back(provider("b"));
      file.active = "a";
      ASSERT_TRUE(agent::serialize_provider_file(file, dir.path(), keys).has_value());
    }

    (c.whole_save ? keys.empty : keys.empty_for_several) = true;
    ASSERT_TRUE(agent::update_providers_file(dir.path(), keys, switch_active).has_value());
    keys.empty = keys.empty_for_several = false;

    EXPECT_EQ(keys.keys.count("a"), 1U);
    const ProviderFile read = agent::load_providers_file(dir.path(), std::nullopt, keys);
    const NamedProvider* a = agent::find_provider(read.providers, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->config.api_key, c.used_later ? "sk-a" : "");
  }
}

// A providers.json set aside as damaged leaves its providers' keys in the store: the presets
// seeded in its place do not count as keyless while the store cannot answer, so that a save then
// does not mark them without a key, and their stored keys are read once the store answers.
TEST(ProviderKeyMarkHolds, AFileSetAsideKeepsThePresetsKeys) {
  for (const char* damaged : {"{not json", R"({"providers":[{"id":"p","has_api_key":"yes"}]})"}) {
    SCOPED_TRACE(damaged);
    test_support::TempDir dir;
    agent_test::MemoryKeyStore keys;
    const std::string id = agent::load_providers_file(dir.path(), std::nullopt, keys).providers.front().id;
    keys.keys[id] = "sk-preset";
    test_support::write_file(dir.path() / "providers.json", damaged);
    keys.unavailable = true;

    const ProviderFile first = agent::load_providers_file(dir.path(), std::nullopt, keys);  // sets it aside
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "providers.json.bad"));
    EXPECT_TRUE(agent::find_provider(first.providers, id)->api_key_unread);
    const ProviderFile next = agent::load_providers_file(dir.path(), std::nullopt, keys);
    EXPECT_TRUE(agent::find_provider(next.providers, id)->api_key_unread);
    ASSERT_TRUE(agent::update_providers_file(dir.path(), keys,
                                             [](ProviderFile& f) -> std::expected<void, std::string> {
                                               f.auto_compact = !f.auto_compact;
                                               return {};
                                             })
                    .has_value());

    keys.unavailable = false;
    const ProviderFile answered = agent::load_providers_file(dir.path(), std::nullopt, keys);
    EXPECT_EQ(agent::find_provider(answered.providers, id)->config.api_key, "sk-preset");
    EXPECT_EQ(keys.keys.count(id), 1U);
  }
}

}  // namespace
}  // namespace provider_key_mark_holds_test
