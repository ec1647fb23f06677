// providers.json: the strict reader, the golden written text, keys kept in the key store, the
// list operations and the locked load-change-save sequence.
#include "agent/model/providers_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "agent/model/memory_key_store.hpp"
#include "agent/model/providers_store.hpp"
#include "support/temp_dir.hpp"

namespace providers_file_test {

using agent::NamedProvider;
using agent::ProviderFile;

// Binary mode keeps line ends as they are, so the text can be compared byte for byte with the
// golden one. A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Replaces the whole file. The temporary stream is closed at the end of the statement, so the text
// is on disk before the next call loads it.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The name differs from the id so that a test can tell which of the two an error message shows.
// The model list stays empty; "m" is set in the config alone.
NamedProvider provider(std::string id, std::string key = "") {
  NamedProvider p;
  p.id = id;
  p.name = "name " + id;
  p.config.base_url = "https://llm.example.org/v1";
  p.config.api_key = std::move(key);
  p.config.model = "m";
  return p;
}

// The five fields a provider cannot do without; leaving out id, base_url or api_key is refused
// below, while everything else has a default.
constexpr std::string_view kMinimalProvider =
    R"({"id":"p","name":"P","base_url":"u","api_key":"","model":"m"})";

TEST(ProvidersFile, ReadsDefaultsAndRefusesStrictly) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string p = std::string(kMinimalProvider);
  // Where several fields are missing, the first one is reported: the record with just id and name
  // lacks three and names `base_url`. Numbers are not converted, so 1500.0 is refused for the
  // timeout although it is whole. A repeated field is an error, not an overwrite. A model may be
  // written as an array, but an empty one lacks its id; a provider may not be an array at all.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"providers":[{"id":"p","name":"P"}]})", "missing field `base_url`"},
      {R"({"providers":[{"id":"p","name":"P","base_url":"u","model":"m"}]})", "missing field `api_key`"},
      {R"({"providers":[{"name":"P","base_url":"u","api_key":"","model":"m"}]})", "missing field `id`"},
      {R"({"providers":[{"id":"p","name":"P","base_url":"u","api_key":"","model":"m","timeout_ms":1500.0}]})",
       "invalid type: floating point `1500.0`, expected u64"},
      {R"({"providers":[{"id":"p","name":"P","base_url":"u","api_key":"","model":"m","timeout_ms":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"providers":[{"id":"p","id":"q","name":"P","base_url":"u","api_key":"","model":"m"}]})",
       "duplicate field `id`"},
      {R"({"providers":[{"id":"p","name":"P","base_url":"u","base_url":"v","api_key":"","model":"m"}]})",
       "duplicate field `base_url`"},
      {R"({"providers":[{"id":"p","name":"P","base_url":"u","api_key":"","model":"m","models":[{"enabled":null,"id":"x"}]}]})",
       "invalid type: null, expected a boolean"},
      {R"({"providers":[{"id":"p","name":"P","base_url":"u","api_key":"","model":"m","models":[[]]}]})",
       "invalid length 0, expected struct ModelEntry with 9 elements"},
      {R"({"providers":[[]]})", "invalid type: sequence, expected struct NamedProvider"},
      {"{} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = agent::parse_provider_file(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      // Must stop the test here: error() may be read only when there is no value.
      ASSERT_FALSE(r.has_value()) << c.text;
      // Only the start is compared, so text after the message, such as a position, does not
      // matter.
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " -> " << r.error();
    }
  }
  EXPECT_EQ(*agent::parse_provider_file("{}"), ProviderFile{});
}

TEST(ProvidersFile, ReadsMinimalRecordsArrayFormsAndRepeatedLevels) {
  // Unknown fields are skipped at each level: file, provider and model. A repeated key inside
  // thought_levels is data rather than a field, so the last one wins and "m1" reads as "high". The
  // second model is in array form: id, enabled, reasoning, context window and output limit by
  // position, with the remaining elements left at their defaults.
  auto r = agent::parse_provider_file(
      R"({"x":[{"y":1}],"providers":[{"id":"p","name":"P","base_url":"u","api_key":"k","model":"m",)"
      R"("unknown":[{"a":1}],"temperature":1,"thought_levels":{"m1":"low","m1":"high"},)"
      R"("models":[{"id":"a","extra":{}},["b",false,true,7,null]]}]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->providers.size(), 1u);
  const auto& p = r->providers[0];
  EXPECT_EQ(p.kind, "openai");
  EXPECT_FALSE(p.builtin);
  EXPECT_EQ(p.config.api_key, "k");
  // A whole number is accepted for a float, unlike the reverse for timeout_ms.
  EXPECT_EQ(p.config.temperature, 1.0f);
  EXPECT_EQ(p.config.timeout_ms, 60000u);
  EXPECT_EQ(p.thought_levels, (std::map<std::string, std::string>{{"m1", "high"}}));
  ASSERT_EQ(p.models.size(), 2u);
  EXPECT_TRUE(p.models[0].enabled);
  EXPECT_FALSE(p.models[0].context_window);
  EXPECT_FALSE(p.models[1].enabled);
  EXPECT_TRUE(p.models[1].reasoning);
  EXPECT_EQ(p.models[1].context_window, 7u);

  // The file itself may be an array too, in the order active, providers, auto_compact.
  auto arr = agent::parse_provider_file(R"(["p",[)" + std::string(kMinimalProvider) + "],false]");
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ(arr->active, "p");
  EXPECT_FALSE(arr->auto_compact);
  // The record has three fields, so a fourth element is refused instead of being ignored.
  EXPECT_FALSE(agent::parse_provider_file(R"([null,[],true,1])").has_value());

  // A temperature beyond a 32-bit float reads as the default.
  auto big = agent::parse_provider_file(
      R"({"providers":[{"id":"p","name":"P","base_url":"u","api_key":"","model":"m","temperature":1e300}]})");
  ASSERT_TRUE(big.has_value());
  // 1e300 is far above the largest float, about 3.4e38. The value falls back to 0.2 and the file
  // still loads, so one bad number does not cost the user the provider list.
  EXPECT_EQ(big->providers[0].config.temperature, 0.2f);
}

TEST(ProvidersFile, SavesGoldenTextAndMovesKeysToTheStore) {
  test_support::TempDir dir;
  agent_test::MemoryKeyStore keys;
  ProviderFile file;
  file.active = "p1";
  NamedProvider p = provider("p1", "sk-secret-1");
  // Given as "m" then "a", but held in a sorted map, so the golden text has "a" first.
  p.thought_levels = {{"m", "high"}, {"a", "low"}};
  agent::ModelEntry e;
  e.id = "m";
  e.max_output_tokens = 4096;
  e.input_types = {"text"};
  p.models.push_back(e);
  file.providers.push_back(p);
  ASSERT_TRUE(agent::serialize_provider_file(file, dir.path(), keys).has_value());
  // The key itself is written as an empty string and has_api_key tells that one is stored. The
  // text also fixes the field order, unset limits written as null, the missing final newline, and
  // the temperature as 0.2 rather than the longer digits of the float widened to a double.
  EXPECT_EQ(read_file(dir.path() / "providers.json"), R"({
  "active": "p1",
  "providers": [
    {
      "id": "p1",
      "name": "name p1",
      "builtin": false,
      "kind": "openai",
      "preset": "",
      "models": [
        {
          "id": "m",
          "enabled": true,
          "reasoning": false,
          "context_window": null,
          "max_output_tokens": 4096,
          "input_types": [
            "text"
          ],
          "capabilities": [],
          "reasoning_levels": [],
          "reasoning_params": ""
        }
      ],
      "api_key_url": "",
      "thought_levels": {
        "a": "low",
        "m": "high"
      },
      "has_api_key": true,
      "base_url": "https://llm.example.org/v1",
      "api_key": "",
      "model": "m",
      "temperature": 0.2,
      "timeout_ms": 60000
    }
  ],
  "auto_compact": true
})");
  EXPECT_EQ(keys.keys, (std::map<std::string, std::string>{{"p1", "sk-secret-1"}}));
  auto back = agent::parse_provider_file(read_file(dir.path() / "providers.json"));
  ASSERT_TRUE(back.has_value());
  // Parsing leaves api_key empty, as it is in the file; this step fills it in from the store by
  // provider id.
  agent::resolve_api_keys(*back, keys);
  // Read back with the mark the save wrote beside it.
  file.providers[0].has_api_key = true;
  // The saved struct still holds its key and did not get the mark from the save, which is why the
  // mark is set by hand before comparing.
  EXPECT_EQ(*back, file);

  // A key written into the file by hand is the key, and moves to the store at the next save.
  const std::string edited =
      std::string(R"({"active":null,"providers":[)") +
      R"({"id":"p2","name":"P2","base_url":"https://llm.example.org","api_key":"sk-by-hand","model":"m"}]})";
  write_file(dir.path() / "providers.json", edited);
  ASSERT_TRUE(
      agent::update_providers_file(dir.path(), keys, [](ProviderFile&) -> std::expected<void, std::string> {
        // A callback that changes nothing still leads to a save, and that save is what moves the
        // key.
        return {};
      }).has_value());
  EXPECT_EQ(keys.keys.at("p2"), "sk-by-hand");
  const std::string saved = read_file(dir.path() / "providers.json");
  // Searches for the prefix shared by the test keys, so it would catch any of them in the file.
  EXPECT_EQ(saved.find("sk-"), std::string::npos);
  auto reloaded = agent::load_providers_file(dir.path(), std::nullopt, keys);
  EXPECT_EQ(agent::find_provider(reloaded.providers, "p2")->config.api_key, "sk-by-hand");

  // Removing a provider removes its stored key.
  ASSERT_TRUE(
      agent::update_providers_file(dir.path(), keys, [](ProviderFile& f) -> std::expected<void, std::string> {
        // The callback touches the list alone. The stored key is removed by the update around it,
        // which finds the provider gone from the list.
        agent::provider_list_remove(f.providers, "p2");
        return {};
      }).has_value());
  EXPECT_FALSE(keys.keys.contains("p2"));
}

TEST(ProvidersFile, SaveNeverLosesAKey) {
  test_support::TempDir dir;
  agent_test::MemoryKeyStore keys;
  ProviderFile file;
  file.providers.push_back(provider("p1", "sk-one"));
  ASSERT_TRUE(agent::serialize_provider_file(file, dir.path(), keys).has_value());
  // Used twice: to show that the failed save left the file alone, and near the end to put p1 back.
  const std::string before = read_file(dir.path() / "providers.json");

  // A store that refuses the key fails the save and keeps the old file.
  keys.refuse_writes = true;
  file.providers.push_back(provider("p2", "sk-two"));
  auto failed = agent::serialize_provider_file(file, dir.path(), keys);
  ASSERT_FALSE(failed.has_value());
  // The error names the provider by its display name, so the user knows which one failed, and must
  // not contain the key.
  EXPECT_NE(failed.error().find("name p2"), std::string::npos);
  EXPECT_EQ(failed.error().find("sk-two"), std::string::npos);
  EXPECT_EQ(read_file(dir.path() / "providers.json"), before);
  keys.refuse_writes = false;

  // A key that could not be read at load survives a save of that load.
  keys.unavailable = true;
  ProviderFile loaded = agent::load_providers_file(dir.path(), std::nullopt, keys);
  // The store answers again before the save, so the save could remove the key. What stops it is
  // api_key_unread, which tells an empty key that was never read from one the user cleared.
  keys.unavailable = false;
  auto* p1 = agent::find_provider(loaded.providers, "p1");
  ASSERT_TRUE(p1 && p1->api_key_unread && p1->config.api_key.empty());
  ASSERT_TRUE(agent::serialize_provider_file(loaded, dir.path(), keys).has_value());
  EXPECT_EQ(keys.keys.at("p1"), "sk-one");

  // Nor does a legacy key take its place.
  std::ofstream(dir.path() / "model.json")
      << R"({"api_key":"sk-legacy","base_url":"https://llm.example.org"})";
  // The legacy file has the same base URL as p1, whose key looks empty while the store is down.
  // Taking the legacy key then would let the next save overwrite "sk-one".
  keys.unavailable = true;
  loaded = agent::load_providers_file(dir.path(), std::nullopt, keys);
  keys.unavailable = false;
  EXPECT_EQ(agent::find_provider(loaded.providers, "p1")->config.api_key, "");
  ASSERT_TRUE(agent::serialize_provider_file(loaded, dir.path(), keys).has_value());
  EXPECT_EQ(keys.keys.at("p1"), "sk-one");
  // Later loads must not find the legacy key, or the steps below would no longer test the store
  // alone.
  std::filesystem::remove(dir.path() / "model.json");

  // A file set aside as bad is seeded with the stored keys of its built-in providers, so saving
  // the seed keeps them for the restored file.
  keys.keys["builtin-vasko"] = "sk-gateway";
  // An unfinished object does not parse, so the load renames the file to providers.json.bad and
  // seeds a new list.
  write_file(dir.path() / "providers.json", "{");
  // Keeps what the load prints out of the test output. The capture has to be ended by the matching
  // call, whose text is dropped.
  testing::internal::CaptureStderr();
  ProviderFile seeded = agent::load_providers_file(dir.path(), std::nullopt, keys);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(agent::find_provider(seeded.providers, "builtin-vasko")->config.api_key, "sk-gateway");
  ASSERT_TRUE(agent::serialize_provider_file(seeded, dir.path(), keys).has_value());
  EXPECT_EQ(keys.keys.at("builtin-vasko"), "sk-gateway");
  // p1 is not in the seeded list, yet its key stays: being absent after a file was set aside does
  // not count as being removed by the user.
  EXPECT_EQ(keys.keys.at("p1"), "sk-one");
  // The rename takes the .bad file away and replaces the seeded file; the write then restores the
  // earlier text, as the file set aside holds just "{".
  std::filesystem::rename(dir.path() / "providers.json.bad", dir.path() / "providers.json");
  write_file(dir.path() / "providers.json", before);

  // A key the user cleared is removed.
  loaded = agent::load_providers_file(dir.path(), std::nullopt, keys);
  // This time the key was read before it was emptied, so api_key_unread is not set and the save
  // takes the empty key as the user's choice.
  agent::find_provider(loaded.providers, "p1")->config.api_key.clear();
  ASSERT_TRUE(agent::serialize_provider_file(loaded, dir.path(), keys).has_value());
  EXPECT_FALSE(keys.keys.contains("p1"));
}

TEST(ProvidersFile, RefusesANonFiniteTemperatureAndKeepsTheOldFile) {
  test_support::TempDir dir;
  agent_test::MemoryKeyStore keys;
  ProviderFile file;
  file.providers.push_back(provider("p1"));
  ASSERT_TRUE(agent::serialize_provider_file(file, dir.path(), keys).has_value());
  const std::string before = read_file(dir.path() / "providers.json");
  // JSON has no way to write infinity or NaN, so the save has to fail before it touches the file.
  for (float t : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    file.providers[0].config.temperature = t;
    EXPECT_FALSE(agent::serialize_provider_file(file, dir.path(), keys).has_value());
    EXPECT_EQ(read_file(dir.path() / "providers.json"), before);
  }
}

TEST(ProvidersFile, ListOperations) {
  NamedProvider p = provider("p");
  p.kind = "";
  p.models.clear();
  std::vector<NamedProvider> list;
  // True means added, false means replaced. An empty kind becomes "openai", and an empty model
  // list gets one enabled entry made from config.model.
  EXPECT_TRUE(agent::provider_list_upsert(list, p));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, "openai");
  ASSERT_EQ(list[0].models.size(), 1u);
  EXPECT_EQ(list[0].models[0].id, "m");
  EXPECT_TRUE(list[0].models[0].enabled);

  p.name = "renamed";
  // The ids "a", "", "a", "b" come out as "a", "b": empty ids and repeats are dropped. As the list
  // is not empty, config.model is not added to it.
  for (const char* id : {"a", "", "a", "b"}) p.models.emplace_back().id = id;
  EXPECT_FALSE(agent::provider_list_upsert(list, p));
  ASSERT_EQ(list[0].models.size(), 2u);
  EXPECT_EQ(list[0].models[1].id, "b");
  EXPECT_TRUE(agent::provider_list_upsert(list, provider("q")));

  // The last argument is the id of the provider being edited, whose own name does not count as
  // taken. Without it each provider is checked.
  EXPECT_FALSE(agent::provider_name_taken(list, "renamed", "p"));
  EXPECT_TRUE(agent::provider_name_taken(list, "renamed", "q"));
  EXPECT_TRUE(agent::provider_name_taken(list, "renamed"));
  EXPECT_FALSE(agent::provider_list_remove(list, "zzz").has_value());
  EXPECT_EQ(list.size(), 2u);
  // Removal hands back the removed provider, and the rest move up, so "q" is now first.
  EXPECT_EQ(agent::provider_list_remove(list, "p")->name, "renamed");
  EXPECT_EQ(list[0].id, "q");

  const std::string id = agent::new_provider_id();
  EXPECT_TRUE(id.starts_with("p-") && id.size() > 12);
  // The search starts at 2 to pass over "p-"; everything after it must be a digit.
  EXPECT_EQ(id.find_first_not_of("0123456789", 2), std::string::npos);
}

TEST(ProvidersFile, ConcurrentUpdatesLoseNothing) {
  test_support::TempDir dir;
  agent_test::MemoryKeyStore keys;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the directory
    // and the store are shared by reference on purpose.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string id = "p-" + std::to_string(t) + "-" + std::to_string(i);
        auto ok = agent::update_providers_file(
            dir.path(), keys, [&](ProviderFile& f) -> std::expected<void, std::string> {
              // Each id is used once, such as "p-3-5", so every update has to add a provider. If
              // two updates could load the same list, the later save would drop the other's
              // provider and the count below would fall short.
              agent::provider_list_upsert(f.providers, provider(id, "sk-" + id));
              return {};
            });
        EXPECT_TRUE(ok.has_value());
      }
    });
  }
  // All updates must be finished before the final load, and the threads use locals of this test.
  for (auto& th : threads) th.join();
  const auto file = agent::load_providers_file(dir.path(), std::nullopt, keys);
  EXPECT_EQ(file.providers.size(), 65u);  // the 64 and the built-in gateway provider
  // One fewer than the providers, since the built-in one has no key and so no entry in the store.
  EXPECT_EQ(keys.keys.size(), 64u);
}

}  // namespace providers_file_test
