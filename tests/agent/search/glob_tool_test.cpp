// The glob tool: the sorted list, the stop rule, roots that are files or missing, and errors.
#include "agent/tools/glob_tool.hpp"

#include <gtest/gtest.h>

#include "search_fixture.hpp"

namespace agent::tools {
namespace {

namespace fs = std::filesystem;
using search_test::context_at;
using search_test::write_file;

// Runs the search directly, without the tool object or an executor. The root becomes the work
// root, against which a relative "path" is resolved, and the stop object is left at its default.
ToolOutput glob(const Json& args, const fs::path& root) {
  return glob_run(args, context_at(root), SearchStop());
}

TEST(GlobTool, SpecAndSchema) {
  const ToolSpec spec = GlobTool{base::Executor()}.spec();
  EXPECT_EQ(spec.name, "glob");
  EXPECT_EQ(spec.description, "在指定目录（默认工作目录）按 glob 模式列出文件（如 **/*.rs），返回相对路径");
  // Compared as dumped text, so the order of the keys is fixed too.
  EXPECT_EQ(
      spec.parameters.dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"搜索目录，支持绝对路径；相对路径基于工作目录，默认 '.'"},)"
      R"("pattern":{"type":"string","description":"相对搜索目录的 glob，如 **/*.rs、src/*.ts"},)"
      R"("max_results":{"type":"integer","default":500}},"required":["pattern"]})");
  EXPECT_EQ(spec.traits.capability, "fs:read");
  EXPECT_TRUE(spec.traits.read_only);
}

TEST(GlobTool, ListsSortedAndStopsAfterMaxResults) {
  test_support::TempDir dir;
  write_file(dir / "src" / "z.rs", "");
  write_file(dir / "src" / "deep" / "a.rs", "");
  write_file(dir / "b.rs", "");
  // Hidden directories are searched like others, so this file is expected in the list.
  write_file(dir / ".git" / "x.rs", "");
  // Must not match, because a pattern has to cover the whole path.
  write_file(dir / "b.rs.txt", "");
  fs::create_directories(dir / "dir.rs");  // directories never appear

  Json out = glob(Json{{"pattern", "*.rs"}}, dir.path()).value;
  EXPECT_EQ(
      out.dump(),
      R"({"pattern":"*.rs","count":4,"truncated":false,"files":[".git/x.rs","b.rs","src/deep/a.rs","src/z.rs"]})");
  struct Case {
    Json max_results;
    std::size_t count;
    bool truncated;
  };
  // Four files match. A limit of 4 is met exactly and nothing is cut, 3 cuts the list, and 0 gives
  // an empty list marked as truncated. With -3 or the text "1" all four files come back, so
  // neither acts as a limit.
  const Case cases[] = {{4, 4, false},  {3, 3, true},    {0, 0, true},
                        {-3, 4, false}, {5.0, 4, false}, {"1", 4, false}};
  for (const Case& c : cases) {
    out = glob(Json{{"pattern", "*.rs"}, {"max_results", c.max_results}}, dir.path()).value;
    EXPECT_EQ(out["count"], c.count) << c.max_results;
    EXPECT_EQ(out["files"].size(), c.count);
    EXPECT_EQ(out["truncated"], c.truncated) << c.max_results;
    // A cut list is sorted too; which files it keeps is not checked.
    EXPECT_TRUE(std::ranges::is_sorted(out["files"].get<std::vector<std::string>>()));
  }
  // An empty pattern matches only the empty path, which no file below a directory has.
  EXPECT_EQ(glob(Json{{"pattern", ""}}, dir.path()).value["count"], 0);
  EXPECT_EQ(glob(Json{{"pattern", "*.RS"}}, dir.path()).value["count"], 0);
  EXPECT_EQ(glob(Json{{"pattern", "src/**"}}, dir.path()).value["files"],
            Json::array({"src/deep/a.rs", "src/z.rs"}));
}

TEST(GlobTool, RootsAndErrors) {
  test_support::TempDir dir;
  write_file(dir / "f.txt", "");
  // A root that is a file has the empty relative path.
  EXPECT_EQ(glob(Json{{"pattern", "*"}, {"path", "f.txt"}}, dir.path()).value["files"], Json::array({""}));
  EXPECT_EQ(glob(Json{{"pattern", "**"}, {"path", "f.txt"}}, dir.path()).value["files"], Json::array({""}));
  // The file's own name plays no part: the path matched is empty, so "f*" finds nothing.
  EXPECT_EQ(glob(Json{{"pattern", "f*"}, {"path", "f.txt"}}, dir.path()).value["count"], 0);

  const std::string missing = (dir / "missing").string();
  // A root that cannot be reached fails the whole call, unlike an entry further down, which is
  // skipped.
  EXPECT_EQ(glob(Json{{"pattern", "*"}, {"path", "missing"}}, dir.path()),
            json_error("glob: 遍历 " + missing + " 失败：IO error for operation on " + missing +
                       ": No such file or directory (os error 2)（路径不存在或无权限？）"));
  EXPECT_EQ(glob(Json{{"path", "."}}, dir.path()), json_error("glob: 'pattern' is required"));
  // Both arguments are bad here, and the pattern's error must win, so the pattern is compiled
  // before the root is looked at.
  EXPECT_EQ(glob(Json{{"pattern", "[ab"}, {"path", "missing"}}, dir.path()),
            json_error("glob: 非法模式 Pattern syntax error near position 0: invalid range pattern"));
  // A path that is not text searches the work root.
  EXPECT_EQ(glob(Json{{"pattern", "*.txt"}, {"path", 3}}, dir.path()).value["files"], Json::array({"f.txt"}));
}

TEST(GlobTool, LinkLoopIsOneDiagnosticLine) {
  test_support::TempDir dir;
  write_file(dir / "a" / "f.txt", "");
  fs::create_directory_symlink(dir.path(), dir / "a" / "up");
  testing::internal::CaptureStderr();
  const ToolOutput out = glob(Json{{"pattern", "**"}}, dir.path());
  // Collected before the first ASSERT, which could leave the test while stderr is still being
  // captured.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.ok) << out.value.dump();
  // The loop does not fail the call: the file beside the link is still listed and the link is not.
  EXPECT_EQ(out.value["files"], Json::array({"a/f.txt"}));
  // The root is the work root joined with ".", unnormalised.
  const std::string root = (dir.path() / ".").string();
  const std::string up = root + "/a/up";
  // The whole captured text is compared, so a second line, or the loop reported twice, would fail.
  EXPECT_EQ(err, "glob: 跳过无法访问的条目 " + up + "：File system loop found: " + up +
                     " points to an ancestor " + root + "\n");
}

}  // namespace
}  // namespace agent::tools
