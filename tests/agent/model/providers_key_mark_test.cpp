// Whether a provider has an API key, kept in providers.json beside it: written at each save,
// learned for a provider saved before the mark from what the key store answered when it could,
// and a provider marked without a key never asks the store, so that a store that cannot answer
// leaves it usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "agent/model/example_provider.hpp"
#include "agent/model/memory_key_store.hpp"
#include "agent/model/providers_file.hpp"
#include "agent/model/providers_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace providers_key_mark_test {
namespace {

using agent::ApiKeyLookup;
using agent::NamedProvider;
using agent::ProviderFile;
using agent_test::provider;

// A provider object as a file written before the mark holds it.
std::string old_provider(const std::string& id) {
  return R"({"id":")" + id + R"(","name":"name )" + id + R"(","base_url":"https://)" + id +
         R"(.example.org/v1","api_key":"","model":"m"})";
}

ProviderFile stored_file(const std::filesystem::path& dir) {
  auto parsed = agent::parse_provider_file(test_support::read_file(dir / "providers.json"));
  EXPECT_TRUE(parsed.has_value());
  return parsed ? std::move(*parsed) : ProviderFile{};
}

std::optional<bool> stored_mark(const std::filesystem::path& dir, const std::string& id) {
  const ProviderFile file = stored_file(dir);
  const NamedProvider* p = agent::find_provider(file.providers, id);
  EXPECT_NE(p, nullptr) << id;
  return p ? p->has_api_key : std::nullopt;
}

bool asked_for(agent_test::MemoryKeyStore& keys, const std::string& id) {
  std::lock_guard held(keys.lock);
  return std::ranges::find(keys.reads, id) != keys.reads.end();
}

TEST(ProviderKeyMark, EverySaveMarksWhetherTheProviderHasAKey) {
  test_support::TempDir dir;
  agent_test::MemoryKeyStore keys;
  ProviderFile file;
  file.providers.push_back(provider("with", "sk-with"));
  file.providers.push_back(provider("without"));
  NamedProvider unread_marked = provider("unread-marked");
  unread_marked.api_key_unread = true;
  unread_marked.has_api_key = true;
  file.providers.push_back(unread_marked);
  NamedProvider unread_old = provider("unread-old");
  unread_old.api_key_unread = true;
  file.providers.push_back(unread_old);
  ASSERT_TRUE(agent::serialize_provider_file(file, dir.path(), keys).has_value());

  struct Case {
    const char* id;
    std::optional<bool> mark;
  };
  for (const Case c : {Case{"with", true}, Case{"without", false}, Case{"unread-marked", true},
                       Case{"unread-old", std::nullopt}})
    EXPECT_EQ(stored_mark(dir.path(), c.id), c.mark) << c.id;
  // The mark is no secret, and a file of the older form (no mark) still reads.
  EXPECT_EQ(test_support::read_file(dir.path() / "providers.json").find("sk-with"), std::string::npos);
  const auto old = agent::parse_provider_file(R"({"providers":[)" + old_provider("p") + "]}");
  ASSERT_TRUE(old.has_value()) << old.error();
  EXPECT_EQ(old->providers.front().has_api_key, std::nullopt);
}

// A store that cannot answer (locked, silent, no service) is never asked for a provider marked
// without a key: it reads as one without a key, not as a key that could not be read, and so does
// a save of it; one marked with a key is still a key that could not be read, with the store's
// cause.
TEST(ProviderKeyMark, AProviderMarkedWithoutAKeyNeverAsksTheStore) {
  test_support::TempDir dir;
  agent_test::MemoryKeyStore keys;
  ProviderFile file;
  file.providers.push_back(provider("keyless"));
  file.providers.push_back(provider("keyed", "sk-keyed"));
  file.active = "keyless";
  ASSERT_TRUE(agent::serialize_provider_file(file, dir.path(), keys).has_value());
  {
    std::lock_guard held(keys.lock);
    keys.reads.clear();
    keys.unavailable = true;
  }

  const ProviderFile read = agent::load_providers_file(dir.path(), std::nullopt, keys);
  const NamedProvider* keyless = agent::find_provider(read.providers, "keyless");
  ASSERT_NE(keyless, nullptr);
  EXPECT_FALSE(keyless->api_key_unread);
  EXPECT_TRUE(keyless->api_key_cause.empty());
  EXPECT_EQ(agent::provider_key_lookup(read, "keyless").state, ApiKeyLookup::State::Absent);
  const ApiKeyLookup keyed = agent::provider_key_lookup(read, "keyed");
  EXPECT_EQ(keyed.state, ApiKeyLookup::State::Unavailable);
  EXPECT_EQ(keyed.cause, keys.cause);
  ASSERT_TRUE(agent::choose_model_config(dir.path(), keys).has_value());

  ASSERT_TRUE(
      agent::update_providers_file(dir.path(), keys, [](ProviderFile& f) -> std::expected<void, std::string> {
        f.active = "keyless";
        f.providers.push_back(provider("fresh"));  // saved new, without a key
        return {};
      }).has_value());
  EXPECT_FALSE(asked_for(keys, "keyless"));
  EXPECT_FALSE(asked_for(keys, "fresh"));
  EXPECT_EQ(stored_mark(dir.path(), "fresh"), false);
  EXPECT_EQ(stored_mark(dir.path(), "keyless"), false);
  EXPECT_EQ(stored_mark(dir.path(), "keyed"), true);
  keys.unavailable = false;
  EXPECT_EQ(keys.keys.at("keyed"), "sk-keyed");
}

// Clearing a key removes it from the store and marks the provider without one: the store is not
// asked for it again, answering or not.
TEST(ProviderKeyMark, AClearedKeyLeavesTheStoreAndIsNotAskedForAgain) {
  test_support::TempDir dir;
  agent_test::MemoryKeyStore keys;
  ProviderFile file;
  file.providers.push_back(provider("p", "sk-p"));
  ASSERT_TRUE(agent::serialize_provider_file(file, dir.path(), keys).has_value());
  ASSERT_TRUE(
      agent::update_providers_file(dir.path(), keys, [](ProviderFile& f) -> std::expected<void, std::string> {
        agent::find_provider(f.providers, "p")->config.api_key.clear();
        return {};
      }).has_value());
  EXPECT_FALSE(keys.keys.contains("p"));
  EXPECT_EQ(stored_mark(dir.path(), "p"), false);
  {
    std::lock_guard held(keys.lock);
    keys.reads.clear();
  }
  (void)agent::load_providers_file(dir.path(), std::nullopt, keys);
  keys.unavailable = true;
  const ProviderFile read = agent::load_providers_file(dir.path(), std::nullopt, keys);
  EXPECT_FALSE(agent::find_provider(read.providers, "p")->api_key_unread);
  EXPECT_FALSE(asked_for(keys, "p"));
}

// A provider saved before the mark takes it from the store's answer, kept in the file at once (the
// rest of the file as it was): found, it has a key; absent, it has none, and later readings no
// longer ask; while the store cannot answer, nothing is learned and its key stays unread.
TEST(ProviderKeyMark, AProviderSavedBeforeTheMarkLearnsItFromTheStoresAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the store's key; none: absent
    bool answers;
    std::optional<bool> mark;
    bool unread_later;  // with the store unable to answer afterwards
  };
  const Case cases[] = {
      {"found", "sk-old", true, true, true},
      {"absent", std::nullopt, true, false, false},
      {"unanswered", "sk-old", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    agent_test::MemoryKeyStore keys;
    if (c.stored) keys.keys["p"] = *c.stored;
    keys.unavailable = !c.answers;
    test_support::write_file(dir.path() / "providers.json", R"({"providers":[)" + old_provider("p") + "," +
                                                                old_provider("q") + R"(],"active":"p"})");
    ProviderFile before = stored_file(dir.path());

    const ProviderFile read =
        agent::load_providers_file(dir.path(), std::nullopt, keys, agent::KeyReads::active());
    agent::lock_and_keep_learned_key_marks(dir.path(), read);
    ProviderFile after = stored_file(dir.path());
    EXPECT_EQ(agent::find_provider(after.providers, "p")->has_api_key, c.mark);
    // Only what was learned: q was not asked for, and the rest of the file stands.
    EXPECT_EQ(agent::find_provider(after.providers, "q")->has_api_key, std::nullopt);
    agent::find_provider(before.providers, "p")->has_api_key = c.mark;
    EXPECT_EQ(after, before);

    keys.unavailable = true;
    {
      std::lock_guard held(keys.lock);
      keys.reads.clear();
    }
    const ProviderFile later =
        agent::load_providers_file(dir.path(), std::nullopt, keys, agent::KeyReads::active());
    EXPECT_EQ(agent::find_provider(later.providers, "p")->api_key_unread, c.unread_later);
    EXPECT_EQ(asked_for(keys, "p"), c.unread_later);
  }
}

// With no providers file at all, the presets' providers were given no key: one the store cannot
// answer for is without a key, not unread; one the store holds still has its key.
TEST(ProviderKeyMark, WithNoFileThePresetProvidersHaveOnlyTheKeysTheStoreGives) {
  test_support::TempDir dir;
  agent_test::MemoryKeyStore keys;
  keys.unavailable = true;
  const ProviderFile unanswered = agent::load_providers_file(dir.path(), std::nullopt, keys);
  ASSERT_FALSE(unanswered.providers.empty());
  for (const NamedProvider& p : unanswered.providers) {
    EXPECT_FALSE(p.api_key_unread) << p.id;
    EXPECT_EQ(agent::provider_key_lookup(unanswered, p.id).state, ApiKeyLookup::State::Absent) << p.id;
  }

  keys.unavailable = false;
  const std::string id = unanswered.providers.front().id;
  keys.keys[id] = "sk-kept";
  const ProviderFile answered = agent::load_providers_file(dir.path(), std::nullopt, keys);
  EXPECT_EQ(agent::find_provider(answered.providers, id)->config.api_key, "sk-kept");
}

}  // namespace
}  // namespace providers_key_mark_test
