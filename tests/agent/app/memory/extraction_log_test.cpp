// What an extraction run reports: the id sets, the outcome words, the preview and the log line,
// appended to a file that may not exist yet but never to a missing directory.
#include <gtest/gtest.h>

#include "agent/app/memory/extraction_log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::extraction_log_test {
namespace {

// Checks the extraction log from its parts to the file: ids are gathered from entries, two id sets
// become an outcome, and outcome and preview are joined into one line that is appended. All but
// the append work on values alone. The helper makes an entry with a given id and a fixed body, as
// only the ids matter here.
MemoryEntry entry(std::string id) {
  MemoryEntry out;
  out.id = std::move(id);
  out.content = "long body";
  return out;
}

TEST(ExtractionLog, IdSetsKeepEachIdOnceInByteOrder) {
  EXPECT_TRUE(memory_entry_id_set({}).empty());
  EXPECT_EQ(memory_entry_ids({entry("b"), entry("a"), entry("b")}),
            (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(memory_entry_id_set({entry("b"), entry("a"), entry("b"), entry("B")}),
            (std::set<std::string>{"B", "a", "b"}));
  const auto ordered = memory_entry_id_set({entry("b"), entry("B")});
  EXPECT_EQ(*ordered.begin(), "B");
}

TEST(ExtractionLog, OutcomeWordsTheRun) {
  using Ids = std::set<std::string>;
  // The fields of `end` are the error, the canceled flag, and the ids before and after the run.
  // With {c,x} before and {a,b,x} after, a and b are new, c is gone and x is not mentioned: "+a,b
  // -c". An error outranks the canceled flag, and both outrank the difference between the sets.
  struct Case {
    ExtractionEnd end;
    std::string outcome;
  } cases[] = {
      {{std::nullopt, false, {}, {}}, "nothing-to-save"},
      {{std::nullopt, false, Ids{"x"}, Ids{"x"}}, "nothing-to-save"},
      {{std::nullopt, false, Ids{"c", "x"}, Ids{"b", "a", "x"}}, "+a,b -c"},
      {{std::nullopt, false, Ids{}, Ids{"a"}}, "+a"},
      {{std::nullopt, false, Ids{"c", "d"}, Ids{}}, "-c,d"},
      {{std::nullopt, true, Ids{"c"}, Ids{}}, "canceled"},
      {{std::string("model error: boom"), true, Ids{}, Ids{"a"}}, "error: model error: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(extraction_outcome(c.end), c.outcome) << c.outcome;
}

TEST(ExtractionLog, PreviewKeeps120CharactersOnOneLine) {
  EXPECT_EQ(log_preview(std::string(200, 'x')), std::string(120, 'x'));
  // Each line-break character becomes its own space, so "\r\n" leaves two.
  EXPECT_EQ(log_preview("first\r\nsecond\nthird"), "first  second third");
  // The limit counts characters, not bytes: 119 letters and one three-byte character make 120
  // characters in 122 bytes.
  EXPECT_EQ(log_preview(std::string(119, 'a') + "好好"), std::string(119, 'a') + "好");
  EXPECT_EQ(log_preview(""), "");
}

TEST(ExtractionLog, LineHasTimeSessionRangeOutcomeAndPreview) {
  // 3661 seconds after midnight is 01:01:01; the 789 milliseconds do not appear in the line.
  const auto at = base::SystemTime(std::chrono::sys_days(std::chrono::year{2025} / 3 / 4)) +
                  std::chrono::seconds(3661) + std::chrono::milliseconds(789);
  EXPECT_EQ(extraction_log_line(at, "s1", 3, 17, "+a,b -c", std::string("Saved.\nDone")),
            "2025-03-04T01:01:01Z | s1 | seq 3..17 | +a,b -c | Saved. Done\n");
  // With no preview the last separator stays, so the line has the same number of fields.
  EXPECT_EQ(extraction_log_line(at, "s1", 0, 4, "error: x", std::nullopt),
            "2025-03-04T01:01:01Z | s1 | seq 0..4 | error: x | \n");
}

TEST(ExtractionLog, AppendsWholeLinesButNeverMakesTheDirectory) {
  test_support::TempDir dir;
  // With no directory the append does nothing and raises no error.
  append_extraction_log(dir.path(), "s1", 0, 2, "canceled", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));

  std::filesystem::create_directories(dir.path() / "data" / "memories");
  append_extraction_log(dir.path(), "s1", 0, 2, "canceled", std::nullopt);
  append_extraction_log(dir.path(), "s2", 2, 9, "nothing-to-save", std::string("Nothing to save."));
  const std::string text = test_support::read_file(dir.path() / "data" / "memories" / "extraction.log");
  const auto second = text.find('\n') + 1;
  // Only the end of each line is compared, because the append stamps it with a time the test does
  // not choose.
  EXPECT_TRUE(text.substr(0, second).ends_with(" | s1 | seq 0..2 | canceled | \n")) << text;
  EXPECT_TRUE(text.substr(second).ends_with(" | s2 | seq 2..9 | nothing-to-save | Nothing to save.\n"))
      << text;
  EXPECT_EQ(std::ranges::count(text, '\n'), 2);
}

// A line a killed process left cut inside a character: the next run's line comes on a line of its
// own after it, and the cut line stays as it was.
TEST(ExtractionLog, ALineCutShortIsEndedBeforeTheNextOne) {
  test_support::TempDir dir;
  const auto path = dir.path() / "data" / "memories" / "extraction.log";
  // Ends with two bytes of a three-byte UTF-8 character and has no newline, so a plain append
  // would run the next record into this one.
  const std::string cut = "2025-03-04T01:01:01Z | s1 | seq 0..2 | nothing-to-save | 没有\xe8\xa6";
  test_support::write_file(path, cut);
  append_extraction_log(dir.path(), "s2", 2, 9, "nothing-to-save", std::string("无需保存"));
  const std::string text = test_support::read_file(path);
  ASSERT_TRUE(text.starts_with(cut)) << text;
  const std::string_view rest = std::string_view(text).substr(cut.size());
  EXPECT_TRUE(rest.starts_with("\r\n")) << text;
  EXPECT_TRUE(rest.ends_with(" | s2 | seq 2..9 | nothing-to-save | 无需保存\n")) << text;
  // One newline ends the cut line and one ends the new record, so no blank line comes between
  // them.
  EXPECT_EQ(std::ranges::count(text, '\n'), 2);
}

}  // namespace
}  // namespace agent::app::extraction_log_test
