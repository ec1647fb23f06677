// The project memory on disk: key and entry-id rules, the strict fact reader and its canonical
// writer, listings, one entry for display and the project list; and the three switches.
#include <gtest/gtest.h>

#include "agent/app/memory/memory_config.hpp"
#include "agent/app/memory/memory_entry.hpp"
#include "agent/app/memory/memory_store.hpp"
#include "memory_rig.hpp"

namespace agent::app {
namespace {

namespace fs = std::filesystem;

using memory_rig::fact;
using memory_rig::MemoryRig;
using memory_rig::write_file;

TEST(MemoryKeys, ProjectKeysAndEntryIds) {
  struct Case {
    std::string key;
    bool valid;
  };
  // Device names are refused whatever their case, but as whole keys with the digits 1 to 9: `lpt9`
  // is refused, while `com0`, `LPT10` and `con.txt` pass. Dots are allowed inside a key, though
  // not doubled or at the end. The row with a NUL gives its length explicitly, since a plain
  // literal would stop at `a`.
  const Case keys[] = {
      {"Con", false},
      {"lpt9", false},
      {"LPT1", false},
      {"nul", false},
      {"a..b", false},
      {"a/b", false},
      {"a\\b", false},
      {"", false},
      {".", false},
      {"/", false},
      {"ab.", false},
      {"ab ", false},
      {std::string("a\0b", 3), false},
      {"a.b", true},
      {"LPT10", true},
      {"con.txt", true},
      {"com0", true},
      {"工作区", true},
  };
  for (const auto& c : keys) EXPECT_EQ(is_valid_project_key(c.key), c.valid) << c.key;

  // The limit is inclusive: 80 characters pass and 81 do not.
  const std::string id80(80, 'a');
  // Reuses the struct, with the id in `key`. `__index__` is not a valid id, so the name reserved
  // for the index cannot collide with a fact.
  const Case ids[] = {{id80, true},    {id80 + "a", false}, {"", false},    {"fact-1", true},
                      {"Fact", false}, {"a_b", false},      {"a.b", false}, {"__index__", false}};
  for (const auto& c : ids) EXPECT_EQ(is_valid_memory_entry_id(c.key), c.valid) << c.key;

  // These functions work out paths without needing the folders: the test creates nothing under
  // this root. The second `data` in the expected paths is the folder below the root, not a
  // repetition.
  const fs::path root = "/data";
  EXPECT_EQ(project_memory_dir(root, "con").error(),
            (AppError{AppErrorKind::BadRequest, "非法的工作区 id 'con'"}));
  EXPECT_EQ(*project_memory_dir(root, "ws"), fs::path("/data/data/memories/projects/ws/memory"));
  // The id is checked before the key.
  EXPECT_EQ(memory_entry_path(root, "con", "Bad").error(),
            (AppError{AppErrorKind::BadRequest, "非法的记忆条目 id 'Bad'"}));
  EXPECT_EQ(*memory_entry_path(root, "ws", "x-1"), fs::path("/data/data/memories/projects/ws/memory/x-1.md"));
}

TEST(MemoryEntryFile, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<MemoryEntry> expected;
  };
  // Sets the fields that the text of a file can supply. `id` and `updated_at` keep their defaults,
  // as the parser sees neither the file name nor the time.
  auto entry = [](std::string name, std::string description, std::string type,
                  std::optional<std::string> origin, std::string content) {
    MemoryEntry e;
    e.name = std::move(name);
    e.description = std::move(description);
    e.entry_type = std::move(type);
    e.origin_session_id = std::move(origin);
    e.content = std::move(content);
    return std::optional<MemoryEntry>(e);
  };
  // The first line must be exactly `---` and LF, while a CR ending a later header line is dropped.
  // `type` and `origin_session_id` count only when indented under `metadata:`, and the next
  // unindented line ends that block, so `s9` after `name: a` is ignored. An unknown type becomes
  // `reference`. The header closes at the first later line beginning with `---`, so `----more`
  // leaves `-more` as the start of the content.
  const Case cases[] = {
      {"canonical", fact("a", "b", "user"), entry("a", "b", "user", std::nullopt, "body of a")},
      {"CR LF first line", "---\r\nname: a\r\n---\r\nbody", std::nullopt},
      {"no space after the colon", "---\nname:a\n---\nbody", std::nullopt},
      {"empty name", "---\nname: \ndescription: d\n---\nbody", std::nullopt},
      {"no closing line", "---\nname: a\n", std::nullopt},
      {"capital type", "---\nname: a\nmetadata:\n  type: Feedback\n---\nx",
       entry("a", "", "reference", {}, "x")},
      {"top-level type is ignored", "---\nname: a\ntype: user\n---\nx", entry("a", "", "reference", {}, "x")},
      {"indented lines outside a block", "---\nname: a\n  type: user\n---\nx",
       entry("a", "", "reference", {}, "x")},
      {"block ended by a top-level line",
       "---\nmetadata:\n  type: user\nname: a\n  origin_session_id: s9\n---\nx",
       entry("a", "", "user", {}, "x")},
      {"origin, CR inside lines, last key wins",
       "---\nname: a\r\nname: b\ndescription: c\nmetadata:  \n\ttype: project\n  origin_session_id: "
       "s1\n---\n\n  body\n\n",
       entry("b", "c", "project", "s1", "body")},
      {"empty origin stays absent", "---\nname: a\nmetadata:\n  origin_session_id: \n---\nx",
       entry("a", "", "reference", {}, "x")},
      {"closing line only begins with ---", "---\nname: a\n----more\nbody",
       entry("a", "", "reference", {}, "-more\nbody")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_memory_entry_file(c.text), c.expected) << c.what;
}

TEST(MemoryEntryFile, CanonicalFormReadsBack) {
  MemoryEntry e;
  // Line breaks in the fields are deliberate: written as they are, they would split a value over
  // several header lines, and the rest could be read as another key.
  e.name = "line\rone\n";
  e.description = " two\r\nlines ";
  e.entry_type = "feedback";
  e.origin_session_id = "s-1";
  // The body comes from the second argument, not from `e.content`. It is trimmed and given one
  // final newline. In the fields each CR or LF becomes one space before trimming, so `two`, CR,
  // LF, `lines` ends up with two spaces.
  const std::string text = render_memory_entry_file(e, "\n  the body \n");
  EXPECT_EQ(text,
            "---\nname: line one\ndescription: two  lines\nmetadata:\n  node_type: memory\n  type: feedback\n"
            "  origin_session_id: s-1\n---\n\nthe body\n");
  // Reading must give back the cleaned values, double space included; otherwise a file would
  // change again each time it was normalised.
  auto back = parse_memory_entry_file(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "line one");
  EXPECT_EQ(back->description, "two  lines");
  EXPECT_EQ(back->origin_session_id, "s-1");
  EXPECT_EQ(back->content, "the body");
  // An empty origin is treated as absent when writing, matching the reader, which also turns an
  // empty value into no origin.
  e.origin_session_id = "";
  EXPECT_EQ(render_memory_entry_file(e, "x").find("origin_session_id"), std::string::npos);
}

class MemoryStore : public MemoryRig {};

TEST_F(MemoryStore, ListingIsNewestFirstWithTiesInFileNameOrder) {
  // `b-fact` is written before `a-fact` with the same time, so the order of creation cannot
  // produce the expected order by chance.
  put("b-fact.md", fact("b"), 10);
  put("a-fact.md", fact("a"), 10);
  put("newest.md", fact("n"), 20);
  // This file and the ones after it carry the latest time, so one wrongly accepted would head the
  // list. They fail on the CR in the first line, the file name, the extension, or the lone 0xE9
  // bytes, which are not UTF-8.
  put("broken.md", "---\r\nname: x\r\n---\r\n", 30);
  put("Upper.md", fact("u"), 30);
  put("under_score.md", fact("u"), 30);
  put("other.txt", fact("o"), 30);
  put("MEMORY.md", "- [a](a-fact.md) — d\n", 30);
  put("latin1.md", "---\nname: \xE9t\xE9\n---\n", 30);
  auto listed = scan_memory_entries(root(), "ws");
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"newest", "a-fact", "b-fact"}));
  EXPECT_EQ((*listed)[0].updated_at, "2025-01-01T00:00:20+00:00");
  // With `false` the content is left out, and an absent origin is written as null instead of being
  // dropped.
  EXPECT_EQ(
      memory_entry_json((*listed)[1], false).dump(),
      R"({"id":"a-fact","name":"a","description":"d","entry_type":"project","updated_at":"2025-01-01T00:00:10+00:00","origin_session_id":null})");

  // A valid key without a folder gives an empty list, while a reserved name is an error.
  EXPECT_TRUE(scan_memory_entries(root(), "missing")->empty());
  EXPECT_EQ(scan_memory_entries(root(), "NUL").error().kind, AppErrorKind::BadRequest);
}

TEST_F(MemoryStore, UnreadableTimesComeLastAndFractionsShow) {
  put("a.md", fact("a"), 5);
  const auto b = put("b.md", fact("b"), 5);
  // A quarter of a second is enough to put `b` ahead of `a`, so sorting uses the full time and not
  // whole seconds. The fraction is printed when there is one; other times end at the seconds.
  fs::last_write_time(b, fs::last_write_time(b) + std::chrono::milliseconds(250));
  // A dangling link is no regular file and is not listed; a link to a fact is, with the fact's time.
  fs::create_symlink(memory_dir() / "a.md", memory_dir() / "c.md");
  auto listed = scan_memory_entries(root(), "ws");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "b");
  EXPECT_EQ((*listed)[0].updated_at, "2025-01-01T00:00:05.250+00:00");
  // A time that cannot be read gives an empty string, not an error.
  EXPECT_EQ(memory_entry_timestamp(memory_dir() / "gone.md"), "");
}

TEST_F(MemoryStore, OneEntryOrTheIndexForDisplay) {
  // The spaces around the body are there to be trimmed for display. The index below also has
  // leading spaces and a final newline, but comes back byte for byte.
  put("fact-1.md", "---\nname: n\nmetadata:\n  origin_session_id: s1\n---\n\n  body  \n", 1);
  put("crlf.md", "---\r\nname: n\r\n---\r\nbody\r\n", 1);
  put("latin1.md", "\xE9", 1);
  put("MEMORY.md", "  - [n](fact-1.md) — d\n", 2);
  auto one = load_memory_entry(root(), "ws", "fact-1");
  ASSERT_TRUE(one);
  EXPECT_EQ(
      memory_entry_json(*one, true).dump(),
      R"({"id":"fact-1","name":"n","description":"","entry_type":"reference","updated_at":"2025-01-01T00:00:01+00:00","origin_session_id":"s1","content":"body"})");
  // `__index__` fails the id rule, so loading has to recognise it before ids are checked. The
  // result has the shape of a fact, with the file name as its name and the default type.
  auto index = load_memory_entry(root(), "ws", "__index__");
  ASSERT_TRUE(index);
  EXPECT_EQ(
      memory_entry_json(*index, true).dump(),
      R"({"id":"__index__","name":"MEMORY.md","description":"","entry_type":"reference","updated_at":"2025-01-01T00:00:02+00:00","origin_session_id":null,"content":"  - [n](fact-1.md) — d\n"})");

  struct Case {
    std::string key, id;
    AppError error;
  };
  // A file that is text but not a fact is reported as damaged, whereas one that is not UTF-8 is
  // reported as not found, like a missing file. Bad ids and keys are named as such, and the key is
  // checked for the index too.
  const Case cases[] = {
      {"ws", "crlf", {AppErrorKind::BadRequest, "记忆条目 'crlf' 文件损坏"}},
      {"ws", "latin1", {AppErrorKind::NotFound, "记忆条目 'latin1'"}},
      {"ws", "gone", {AppErrorKind::NotFound, "记忆条目 'gone'"}},
      {"other", "__index__", {AppErrorKind::NotFound, "记忆索引 MEMORY.md"}},
      {"ws", "Gone", {AppErrorKind::BadRequest, "非法的记忆条目 id 'Gone'"}},
      {"aux", "__index__", {AppErrorKind::BadRequest, "非法的工作区 id 'aux'"}},
  };
  for (const auto& c : cases) EXPECT_EQ(load_memory_entry(root(), c.key, c.id).error(), c.error) << c.id;
}

TEST_F(MemoryStore, PreviewLimitIsFiveMebibytes) {
  // The header counts towards the limit. It is 16 bytes long, so `exact.md` holds 16 bytes less of
  // `x` than the limit and lands on it, while `over.md` is one byte longer.
  const std::string head = "---\nname: n\n---\n";
  put("exact.md", head + std::string(kMemoryPreviewLimit - head.size(), 'x'), 1);
  put("over.md", head + std::string(kMemoryPreviewLimit - head.size() + 1, 'x'), 2);
  put("MEMORY.md", std::string(kMemoryPreviewLimit + 1, 'x'), 1);
  EXPECT_TRUE(load_memory_entry(root(), "ws", "exact"));
  const AppError too_large{AppErrorKind::BadRequest, "记忆内容超过 5 MiB 预览上限，无法展示"};
  EXPECT_EQ(load_memory_entry(root(), "ws", "over").error(), too_large);
  EXPECT_EQ(load_memory_entry(root(), "ws", "__index__").error(), too_large);
  // Listing reads big facts whole.
  EXPECT_EQ(scan_memory_entries(root(), "ws")->size(), 2u);
}

TEST_F(MemoryStore, ProjectListHoldsProjectsWithFacts) {
  // `proj-1` has two facts and an index, giving a count of 3 and the time of its newer fact.
  put("a.md", fact("a"), 5, "proj-1");
  put("b.md", fact("b"), 9, "proj-1");
  put("MEMORY.md", "", 1, "proj-1");
  // The entries from here on, apart from `a.b`, must be left out: a folder without facts, two keys
  // that are not valid though they hold a fact, a plain file among the projects and an empty
  // folder.
  put("MEMORY.md", "only an index", 1, "index-only");
  put("x.md", fact("x"), 3, "a.b");
  put("x.md", fact("x"), 3, "CON");
  put("x.md", fact("x"), 3, "a..b");
  write_file(root() / "data" / "memories" / "projects" / "notes.txt", "x");
  fs::create_directories(memory_dir("empty"));
  // Projects are not sorted by time: `a.b` at second 3 stands before `proj-1` at second 9.
  EXPECT_EQ(list_memory_projects_on_disk(root()),
            (std::vector<MemoryProjectSummary>{{"a.b", "2025-01-01T00:00:03+00:00", 1},
                                               {"proj-1", "2025-01-01T00:00:09+00:00", 3}}));
  // A root that does not exist has no projects; it is not an error.
  EXPECT_TRUE(list_memory_projects_on_disk(dir_.path() / "nowhere").empty());
}

TEST_F(MemoryStore, SwitchesAreReadAfreshAndWrittenWhole) {
  const auto file = memory_config_file(root());
  struct Case {
    const char* what;
    std::optional<std::string> text;
    MemoryConfig expected;
  };
  // A file is taken as a whole or not at all: in `{"enabled":false,"use":1}` the bad `use` also
  // discards the valid `enabled`, and the defaults, all true, apply. Unknown members do no harm,
  // but a repeated one spoils the file. The array form fills the switches by position, so
  // `[false]` changes just `enabled`; a fourth element is an error.
  const Case cases[] = {
      {"no file", std::nullopt, {true, true, true}},
      {"only enabled false", R"({"enabled":false})", {false, true, true}},
      {"syntax error", R"({"enabled":false,)", {true, true, true}},
      {"array form", "[false,false,false]", {false, false, false}},
      {"array of one", "[false]", {false, true, true}},
      {"array of two", " [true,false] ", {true, false, true}},
      {"empty array", "[]", {true, true, true}},
      {"array too long", "[true,true,true,false]", {true, true, true}},
      {"array of a null", "[null]", {true, true, true}},
      {"not a boolean", R"({"enabled":false,"use":1})", {true, true, true}},
      {"member twice", R"({"use":false,"use":false})", {true, true, true}},
      {"other members", R"({"extraction_enabled":false,"x":[1]})", {true, true, false}},
      {"not UTF-8", "{\"x\":\"\xFF\",\"use\":false}", {true, true, true}},
  };
  for (const auto& c : cases) {
    // Each row starts without a file, and removing one that is not there is no error. All rows
    // share one root, which works because the switches are read from disk on each call.
    std::filesystem::remove(file);
    if (c.text) write_file(file, *c.text);
    EXPECT_EQ(load_memory_config(root()), c.expected) << c.what;
  }
  // Use needs `enabled` as well as its own switch, and does not depend on extraction.
  EXPECT_FALSE(MemoryConfig({false, true, true}).in_use());
  EXPECT_FALSE(MemoryConfig({true, true, false}).extraction_allowed());
  EXPECT_TRUE(MemoryConfig({true, true, false}).in_use());

  // The root `fresh` does not exist yet, so saving has to create the folders. It writes all three
  // switches, also those equal to their defaults.
  ASSERT_TRUE(save_memory_config(dir_.path() / "fresh", {true, false, true}));
  EXPECT_EQ(memory_rig::read_file(memory_config_file(dir_.path() / "fresh")),
            R"({"enabled":true,"use":false,"extraction_enabled":true})");
  EXPECT_EQ(load_memory_config(dir_.path() / "fresh"), (MemoryConfig{true, false, true}));
  // A file where the config directory should be fails as Io.
  write_file(dir_.path() / "blocked" / "config", "x");
  EXPECT_EQ(save_memory_config(dir_.path() / "blocked", {}).error().kind, AppErrorKind::Io);
}

}  // namespace
}  // namespace agent::app
