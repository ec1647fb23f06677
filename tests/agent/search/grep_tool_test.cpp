// The grep tool: arguments and their errors in order, the stop rule, the size and text limits,
// line endings, files left out, and roots that are files or missing.
#include "agent/tools/grep_tool.hpp"

#include <gtest/gtest.h>

#include "agent/tools/search_job.hpp"
#include "search_fixture.hpp"

namespace agent::tools {
namespace {

using search_test::context_at;
using search_test::write_file;

// Runs the grep tool on small temporary trees and compares its JSON output with literal values.
// This helper calls grep_run with the given root as the working directory and a stop that nobody
// triggers; calls expected to fail pass through error_text, which also checks the ok flag. Tests
// share no state, since those that search build their own tree. Within a test the order counts: a
// file written later shows up in later calls unless their glob leaves it out.
ToolOutput grep(const Json& args, const std::filesystem::path& root) {
  return grep_run(args, context_at(root), SearchStop());
}

// The check is not fatal, so a call that wrongly succeeds still returns: an object without "error"
// gives the empty text, and the caller's comparison then fails too.
std::string error_text(const ToolOutput& out) {
  EXPECT_FALSE(out.ok) << out.value.dump();
  return out.value.value("error", std::string());
}

TEST(GrepTool, SpecAndSchema) {
  GrepTool tool{base::Executor()};
  const ToolSpec spec = tool.spec();
  EXPECT_EQ(spec.name, "grep");
  EXPECT_EQ(spec.description, "在指定路径（默认工作目录）用正则搜索文件内容，返回匹配行（file:line:text）");
  // The dumped text is compared whole, so key order is fixed as well: "type" comes before
  // "properties", which sorting by name would turn round.
  EXPECT_EQ(
      spec.parameters.dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"搜索路径，支持绝对路径；相对路径基于工作目录，默认 '.'"},)"
      R"("pattern":{"type":"string","description":"正则表达式"},)"
      R"("glob":{"type":"string","description":"可选，仅搜索匹配此 glob 的文件，如 **/*.rs"},)"
      R"("ignore_case":{"type":"boolean","default":false},"max_results":{"type":"integer","default":200}},)"
      R"("required":["pattern"]})");
  ToolTraits traits;
  traits.capability = "fs:read";
  traits.read_only = true;
  EXPECT_EQ(spec.traits, traits);
}

TEST(GrepTool, ErrorsInTheOrderOfTheSteps) {
  test_support::TempDir dir;
  struct Case {
    Json args;
    std::string error;
  };
  // The fourth case has both a bad glob and a bad pattern and must report the glob, so the glob is
  // checked before the pattern. The last case gets past both and fails in the walk, with the
  // relative path already joined to the working directory.
  const Case cases[] = {
      {Json::object(), "grep: 'pattern' is required"},
      {Json{{"pattern", 5}}, "grep: 'pattern' is required"},
      {Json::array(), "grep: 'pattern' is required"},
      {Json{{"pattern", "(a)\\1"}, {"glob", "a**"}},
       "grep: 非法 glob 'a**'：Pattern syntax error near position 0: recursive wildcards must form a single "
       "path component"},
      {Json{{"pattern", "(a)\\1"}},
       "grep: 非法正则 regex parse error:\n    (a)\\1\n       ^^\nerror: backreferences are not supported"},
      {Json{{"pattern", "x"}, {"path", "missing"}},
       "grep: 遍历 " + (dir.path() / "missing").string() + " 失败：IO error for operation on " +
           (dir.path() / "missing").string() +
           ": No such file or directory (os error 2)（路径不存在或无权限？）"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(grep(c.args, dir.path())), c.error) << c.args.dump();
}

TEST(GrepTool, RecordsLimitsAndStopRule) {
  test_support::TempDir dir;
  write_file(dir / "a.txt", "hit one\nmiss\nhit two hit\n");
  // 600 + 1 + 400 + 3 makes 1004 characters but 1006 bytes, as the one in the middle takes three
  // bytes in UTF-8.
  const std::string long_line = std::string(600, 'x') + "变" + std::string(400, 'y') + "hit";
  write_file(dir / "long.txt", long_line + "\n");

  // One record per matching line, with its own number; the text cut to 400 characters.
  Json out = grep(Json{{"pattern", "hit"}, {"glob", "a.txt"}}, dir.path()).value;
  EXPECT_EQ(
      out.dump(),
      R"({"pattern":"hit","count":2,"truncated":false,"matches":[{"file":"a.txt","line":1,"text":"hit one"},)"
      R"({"file":"a.txt","line":3,"text":"hit two hit"}]})");
  // The match is the line's last three characters, far beyond the cut at 400, so the whole line
  // has to be searched before its text is shortened.
  out = grep(Json{{"pattern", "hit$"}, {"glob", "long.txt"}}, dir.path()).value;
  ASSERT_EQ(out["count"], 1);
  EXPECT_EQ(out["matches"][0]["text"], std::string(400, 'x'));

  // Three matching lines in all: exactly max_results, one fewer, and 0.
  struct Case {
    Json max_results;
    std::size_t count;
    bool truncated;
  };
  // Three matches with a limit of 3 are not truncated: the flag means that a further match was
  // found, not that the limit was reached. Limits of -1, 2.0 and "2" are not used; had 2.0 or "2"
  // counted as 2, the result would be two records and truncated.
  const Case cases[] = {{3, 3, false},  {2, 2, true},    {0, 0, true},
                        {-1, 3, false}, {2.0, 3, false}, {"2", 3, false}};
  for (const Case& c : cases) {
    out = grep(Json{{"pattern", "hit"}, {"max_results", c.max_results}}, dir.path()).value;
    EXPECT_EQ(out["count"], c.count) << c.max_results;
    EXPECT_EQ(out["matches"].size(), c.count);
    EXPECT_EQ(out["truncated"], c.truncated) << c.max_results;
  }
  // A limit of 0 does not set the flag by itself; there has to be a matching line that was left
  // out.
  out = grep(Json{{"pattern", "nothing here"}, {"max_results", 0}}, dir.path()).value;
  EXPECT_EQ(out["truncated"], false);
}

TEST(GrepTool, FilesLeftOutAndLineEndings) {
  test_support::TempDir dir;
  // 2,000,000 bytes is the largest size still searched. The replacement swaps four bytes for four,
  // so the sizes stay exact, and both files start with a matching line: only the extra byte can
  // keep over.txt out.
  std::string exact(2'000'000, 'a');
  exact.replace(0, 4, "hit\n");
  write_file(dir / "exact.txt", exact);
  std::string over(2'000'001, 'a');
  over.replace(0, 4, "hit\n");
  write_file(dir / "over.txt", over);
  // The matching line comes before the invalid bytes, so this file is missing from the result only
  // if bad UTF-8 drops the whole file, earlier lines included.
  write_file(dir / "bad.txt", "hit\n\xff\xfe\n");
  // A "\r" belongs to the line ending only when "\n" follows it; the last line has none and keeps
  // its "\r" in the reported text.
  write_file(dir / "crlf.txt", "hit a\r\nhit b\r\nhit c\r");
  write_file(dir / ".git" / "config", "hit hidden\n");

  Json out = grep(Json{{"pattern", "hit"}}, dir.path()).value;
  std::map<std::string, std::vector<std::string>> texts;
  for (const auto& m : out["matches"]) texts[m["file"].get<std::string>()].push_back(m["text"]);
  // The size has to be checked before the lookups below, because operator[] adds an empty entry
  // for a name that is not there.
  EXPECT_EQ(texts.size(), 3u) << out.dump();
  EXPECT_EQ(texts["exact.txt"], std::vector<std::string>{"hit"});
  EXPECT_EQ(texts["crlf.txt"], (std::vector<std::string>{"hit a", "hit b", "hit c\r"}));
  EXPECT_EQ(texts[".git/config"], std::vector<std::string>{"hit hidden"});

  // ignore_case only for the JSON value true.
  write_file(dir / "case.log", "ERROR\n");
  EXPECT_EQ(
      grep(Json{{"pattern", "error"}, {"ignore_case", true}, {"glob", "*.log"}}, dir.path()).value["count"],
      1);
  EXPECT_EQ(
      grep(Json{{"pattern", "error"}, {"ignore_case", "true"}, {"glob", "*.log"}}, dir.path()).value["count"],
      0);
}

TEST(GrepTool, RootThatIsAFileAndGlobs) {
  test_support::TempDir dir;
  write_file(dir / "src" / "x" / "y" / "a.ts", "hit\n");
  write_file(dir / "src" / "b.ts", "hit\n");
  write_file(dir / "lib" / "c.ts", "hit\n");
  write_file(dir / "d.rs", "hit\n");

  // Sorted, so that the expected lists do not depend on the order in which the walk meets the
  // files.
  auto files = [&](const Json& args) {
    std::vector<std::string> out;
    const ToolOutput found = grep(args, dir.path());
    for (const auto& m : found.value["matches"]) out.push_back(m["file"]);
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(files(Json{{"pattern", "hit"}, {"glob", "src/*.ts"}}),
            (std::vector<std::string>{"src/b.ts", "src/x/y/a.ts"}));
  // Globs respect letter case. An empty glob is still applied and matches none of these paths,
  // whereas a glob that is not a string, such as 7 below, is ignored and all four files are found.
  EXPECT_EQ(files(Json{{"pattern", "hit"}, {"glob", "*.RS"}}), std::vector<std::string>{});
  EXPECT_EQ(files(Json{{"pattern", "hit"}, {"glob", ""}}), std::vector<std::string>{});
  EXPECT_EQ(files(Json{{"pattern", "hit"}, {"glob", 7}}).size(), 4u);
  // A file as the root: its records carry the empty text as `file`.
  EXPECT_EQ(files(Json{{"pattern", "hit"}, {"path", "d.rs"}, {"glob", ""}}), std::vector<std::string>{""});
  // The glob is tested against that empty text and not against "d.rs", so "*.rs" leaves the file
  // out although the empty glob above let it in.
  EXPECT_EQ(files(Json{{"pattern", "hit"}, {"path", (dir / "d.rs").string()}, {"glob", "*.rs"}}),
            std::vector<std::string>{});
}

// A Unicode class by name and a hex escape in braces are read whole, in and out of a class: their
// braces are no counted repetition, whatever letters they hold.
TEST(GrepBracedEscapes, UnicodeClassesAndHexEscapesInAndOutOfClasses) {
  test_support::TempDir dir;
  write_file(dir / "words.txt", "ascii\ncafé\n变量\n123\n😀\n");
  struct Case {
    const char* pattern;
    std::vector<int> lines;
  };
  const Case cases[] = {
      {"^\\p{L}+$", {1, 2, 3}},
      {"^[\\p{L}]+$", {1, 2, 3}},
      {"\\p{Han}", {3}},
      {"[\\p{Han}]", {3}},
      {"^\\P{L}+$", {4, 5}},
      {"^[\\P{L}]+$", {4, 5}},
      {"\\x{e9}", {2}},
      {"[\\x{e9}]", {2}},
      {"\\x{41}", {}},
      {"[\\x{41}]", {}},
      {"\\x{61}", {1, 2}},
      {"[\\x{61}]", {1, 2}},
      {"\\x{1F600}", {5}},
      {"[\\x{1f600}]", {5}},
      // A count after the escape still counts; verbose mode reads the escape whole too.
      {"\\p{Han}{2}", {3}},
      {"(?x) \\x{e9} {1} $", {2}},
      // A word boundary beside the escape.
      {"\\b\\p{Han}+\\b", {3}},
  };
  for (const Case& c : cases) {
    const ToolOutput out = grep(Json{{"pattern", c.pattern}}, dir.path());
    ASSERT_TRUE(out.ok) << c.pattern << ": " << out.value.dump();
    std::vector<int> lines;
    for (const auto& m : out.value["matches"]) lines.push_back(m["line"].get<int>());
    EXPECT_EQ(lines, c.lines) << c.pattern;
  }
}

TEST(GrepTool, CancelledTokenGivesNoPartialList) {
  test_support::TempDir dir;
  write_file(dir / "a.txt", "hit\n");
  ToolContext ctx = context_at(dir.path());
  ctx.cancel = CancelToken();
  ctx.cancel->cancel();
  // The token is cancelled before the search begins, so although a.txt holds a match the output
  // must equal the plain error, with no matches beside it.
  const ToolOutput out = grep_run(Json{{"pattern", "hit"}}, ctx, SearchStop(ctx.cancel));
  EXPECT_EQ(out, json_error("cancelled by user"));
}

}  // namespace
}  // namespace agent::tools
