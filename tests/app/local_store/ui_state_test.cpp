/*
 * Drives the key-value and actbar stores through real files in a temporary directory that is new
 * for each test. The two stores have separate files and share the same ways of failing: a damaged
 * file is moved aside when the next change is written, and a write that fails is reported to the
 * caller. Actbar changes also run a callback, which the fixture counts, so a test can compare what
 * was written with what was announced.
 */
#include "app/local_store/ui_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/local_store/state_file.hpp"
#include "app/local_store/temp_dir.hpp"

namespace app::local_store {
namespace {

using nlohmann::ordered_json;

class UiStateTest : public ::testing::Test {
 protected:
  const std::filesystem::path& dir() const { return tmp_.path(); }
  // One dereference is for the result and one for the content inside it. Neither is checked, so
  // call this only for a file known to exist.
  std::string file_text(const char* name) const { return **read_state_file(dir() / name); }
  void put(const char* name, const std::string& text) const { std::ofstream(dir() / name) << text; }
  // Matches by prefix, so whatever follows ".corrupt-" is accepted and the live file itself is not
  // counted.
  std::vector<std::filesystem::path> set_aside(const char* name) const {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(dir()))
      if (e.path().filename().string().starts_with(std::string(name) + ".corrupt-"))
        found.push_back(e.path());
    return found;
  }

  int events = 0;
  ActbarChanged count_events = [this] { ++events; };
  local_store_test::TempDir tmp_;
};

TEST_F(UiStateTest, KeyValueRoundTrip) {
  EXPECT_EQ(load_ui_kv(dir()), "{}");
  ASSERT_TRUE(set_ui_kv(dir(), "k2", std::nullopt));  // a missing file becomes {}
  EXPECT_EQ(load_ui_kv(dir()), "{}");
  ASSERT_TRUE(set_ui_kv(dir(), "k1", "a"));
  ASSERT_TRUE(set_ui_kv(dir(), "k2", "b"));
  // Setting k1 again replaces its value in place, so it stays ahead of k2. A key that is removed
  // and a key that is new behave differently: the new one goes to the end.
  ASSERT_TRUE(set_ui_kv(dir(), "k1", "c"));
  EXPECT_EQ(load_ui_kv(dir()), R"({"k1":"c","k2":"b"})");
  ASSERT_TRUE(set_ui_kv(dir(), "k1", std::nullopt));
  ASSERT_TRUE(set_ui_kv(dir(), "中文", "值 \"q\""));
  EXPECT_EQ(load_ui_kv(dir()), R"({"k2":"b","中文":"值 \"q\""})");
}

// Dropping a key that is not there, or setting the value a key has, writes nothing: the
// file keeps its own layout, and a missing file stays missing.
TEST_F(UiStateTest, ChangeThatChangesNothingIsNotWritten) {
  ASSERT_TRUE(set_ui_kv(dir(), "absent", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir() / kUiStateFile));
  // The uneven blanks make any rewrite by the store show up in the comparison of the file's text
  // below.
  const std::string stored = "{ \"k1\" : \"a\", \"n\" : 5 }";
  put(kUiStateFile, stored);
  // None of these keys is in the file. "K1" differs from "k1" only in case, so a match that
  // ignored case would remove the entry and rewrite the file.
  for (const char* key : {"quorvel-entities", "quorvel-servers", "K1"})
    ASSERT_TRUE(set_ui_kv(dir(), key, std::nullopt)) << key;
  ASSERT_TRUE(set_ui_kv(dir(), "k1", "a"));
  EXPECT_EQ(file_text(kUiStateFile), stored);
  // A value of another kind is replaced by the string, and a real removal writes.
  ASSERT_TRUE(set_ui_kv(dir(), "n", "5"));
  EXPECT_EQ(load_ui_kv(dir()), R"({"k1":"a","n":"5"})");
  ASSERT_TRUE(set_ui_kv(dir(), "k1", std::nullopt));
  EXPECT_EQ(load_ui_kv(dir()), R"({"n":"5"})");
  EXPECT_TRUE(set_aside(kUiStateFile).empty());
}

TEST_F(UiStateTest, DamagedFileIsSetAsideNotLost) {
  for (const std::string& bad : std::vector<std::string>{"[1,2]", "{\"k\":", "not json"}) {
    // A directory for each text, so the count of set-aside files starts from zero.
    local_store_test::TempDir other;
    std::ofstream(other.path() / kUiStateFile) << bad;
    // Reading answers the text unchanged; the page decides.
    EXPECT_EQ(load_ui_kv(other.path()), bad);
    ASSERT_TRUE(set_ui_kv(other.path(), "new", "v"));
    EXPECT_EQ(load_ui_kv(other.path()), R"({"new":"v"})");
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(other.path())) {
      if (!e.path().filename().string().starts_with("ui-state.json.corrupt-")) continue;
      ++aside;
      EXPECT_EQ(**read_state_file(e.path()), bad);
    }
    EXPECT_EQ(aside, 1) << bad;
  }
}

// Four threads each add 25 keys of their own to one file. If reading, changing and writing were
// not one step, a thread could write back an older text and drop another's key, leaving fewer than
// 100. A half-written file taken for damaged would show as a set-aside copy.
TEST_F(UiStateTest, ConcurrentChangesAreNotLost) {
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int k = 0; k < kKeysEach; ++k)
        ASSERT_TRUE(set_ui_kv(dir(), "t" + std::to_string(t) + "k" + std::to_string(k), "v"));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ordered_json::parse(load_ui_kv(dir())).size(), static_cast<std::size_t>(kThreads * kKeysEach));
  EXPECT_TRUE(set_aside(kUiStateFile).empty());
}

TEST_F(UiStateTest, ActbarRegisterReplaceRemove) {
  EXPECT_EQ(load_actbar(dir()), "[]");
  const ordered_json a = {{"id", "x"}, {"title", "A"}};
  const ordered_json b = {{"id", "y"}, {"title", "B"}};
  const ordered_json a2 = {{"id", "x"}, {"title", "A2"}};
  EXPECT_EQ(*register_actbar_item(dir(), a, count_events), a);
  ASSERT_TRUE(register_actbar_item(dir(), b, count_events));
  // a2 carries the id of a, so it takes over that item's place and the list still has two entries,
  // x before y.
  ASSERT_TRUE(register_actbar_item(dir(), a2, count_events));
  EXPECT_EQ(load_actbar(dir()), R"([{"id":"x","title":"A2"},{"id":"y","title":"B"}])");
  // The file is indented by two blanks while load_actbar answers compact text, so the two layouts
  // are checked separately.
  EXPECT_EQ(file_text(kActbarFile),
            "[\n  {\n    \"id\": \"x\",\n    \"title\": \"A2\"\n  },\n  {\n    \"id\": \"y\",\n    "
            "\"title\": \"B\"\n  }\n]");

  // Stored with its blanks; a later "x" does not match it and remove trims only its argument.
  ASSERT_TRUE(register_actbar_item(dir(), {{"id", " z "}}, count_events));
  ASSERT_TRUE(remove_actbar_item(dir(), " x ", count_events));
  ASSERT_TRUE(remove_actbar_item(dir(), "z", count_events));
  ASSERT_TRUE(remove_actbar_item(dir(), "nothing", count_events));
  EXPECT_EQ(load_actbar(dir()), R"([{"id":"y","title":"B"},{"id":" z "}])");
  // Four registrations and three removals make seven. The removals of "z" and "nothing" match no
  // item and are announced all the same.
  EXPECT_EQ(events, 7);
}

TEST_F(UiStateTest, ActbarItemNeedsId) {
  // An id of the wrong kind, empty, blank, missing or too long, and an item that is no object, all
  // get the same text. 65 characters is one past the limit that the 64 below just meets.
  const std::vector<ordered_json> bad = {
      {{"id", 5}},
      {{"id", ""}},
      {{"id", "  "}},
      ordered_json::array(),
      "x",
      {{"title", "t"}},
      {{"id", std::string(65, 'a')}},
  };
  for (const auto& item : bad) {
    auto r = register_actbar_item(dir(), item, count_events);
    ASSERT_FALSE(r) << item.dump();
    EXPECT_EQ(r.error().message, "item 须含非空 id");
  }
  EXPECT_TRUE(register_actbar_item(dir(), {{"id", std::string(64, 'a')}}, count_events));
  // The one accepted item accounts for this event; the refused ones raised none.
  EXPECT_EQ(events, 1);
}

TEST_F(UiStateTest, DamagedActbarFileIsSetAside) {
  // Well-formed JSON, but an object where a list is needed. Unlike load_ui_kv, which hands damaged
  // text on as it is, load_actbar answers an empty list.
  put(kActbarFile, "{\"not\":\"a list\"}");
  EXPECT_EQ(load_actbar(dir()), "[]");
  ASSERT_TRUE(register_actbar_item(dir(), {{"id", "x"}}, count_events));
  EXPECT_EQ(load_actbar(dir()), R"([{"id":"x"}])");
  ASSERT_EQ(set_aside(kActbarFile).size(), 1u);
  EXPECT_EQ(**read_state_file(set_aside(kActbarFile)[0]), "{\"not\":\"a list\"}");
}

TEST_F(UiStateTest, FailedWriteSendsNoEvent) {
  // The store does not create missing parent folders, which makes this path a sure way to have the
  // write fail.
  const auto missing = dir() / "no" / "such" / "dir";
  auto r = register_actbar_item(missing, {{"id", "x"}}, count_events);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(events, 0);
  EXPECT_FALSE(set_ui_kv(missing, "k", "v"));
}

}  // namespace
}  // namespace app::local_store
