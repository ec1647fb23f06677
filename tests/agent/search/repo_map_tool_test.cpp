// The repo_map tool: the tree text, counts per extension, skipped directories and the limits.
#include "agent/tools/repo_map_tool.hpp"

#include <gtest/gtest.h>

#include "search_fixture.hpp"

namespace agent::tools {
namespace {

namespace fs = std::filesystem;
using search_test::context_at;
using search_test::write_file;

// Runs repo_map on small temporary trees and checks the JSON it returns: the tree text, the file
// total, the counts per extension and the truncated flag. This helper sets the working directory
// to the given root, against which relative "path" arguments are resolved, and passes a stop that
// nobody triggers. Where the order of siblings may vary, the tests accept either order or look for
// a part of the tree, while by_ext has a fixed order and is compared whole.
ToolOutput repo_map(const Json& args, const fs::path& root) {
  return repo_map_run(args, context_at(root), SearchStop());
}

TEST(RepoMapTool, SpecAndSchema) {
  const ToolSpec spec = RepoMapTool{base::Executor()}.spec();
  EXPECT_EQ(spec.name, "repo_map");
  EXPECT_EQ(spec.description, "生成工作区目录树 + 文件统计（按扩展名），给模型建立仓库全局观");
  // The schema has no "required" list: an empty object is a complete call, as the next test makes.
  EXPECT_EQ(
      spec.parameters.dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"目标目录，支持绝对路径；相对路径基于工作目录，默认 '.'"},)"
      R"("include_ignored":{"type":"boolean","default":false,"description":"展示 .git、target 等默认省略的目录"},)"
      R"("max_depth":{"type":"integer","default":3},"max_entries":{"type":"integer","default":400}}})");
  EXPECT_EQ(spec.traits.capability, "fs:read");
  EXPECT_TRUE(spec.traits.read_only);
}

TEST(RepoMapTool, TheExampleTree) {
  test_support::TempDir dir;
  write_file(dir / "proj" / "src" / "main.rs", "");
  write_file(dir / "proj" / "README.md", "");
  const Json out = repo_map(Json::object(), dir / "proj").value;
  // The listing order is the system's; each directory's contents follow it directly.
  const std::string tree = out["tree"];
  EXPECT_TRUE(tree == "src/\n  main.rs\nREADME.md" || tree == "README.md\nsrc/\n  main.rs") << tree;
  EXPECT_EQ(out["root"], "proj");
  EXPECT_EQ(out["total_files"], 2);
  EXPECT_EQ(out["max_depth"], 3);
  EXPECT_EQ(out["truncated"], false);
  EXPECT_EQ(out["by_ext"].dump(), R"([{"ext":"md","count":1},{"ext":"rs","count":1}])");
  std::vector<std::string> keys;
  // Iteration gives the keys in their stored order, so the order of the output's fields is checked
  // along with their names.
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"root", "total_files", "max_depth", "truncated", "tree", "by_ext"}));
}

TEST(RepoMapTool, SkipsDirectoriesByNameAndCountsExtensions) {
  test_support::TempDir dir;
  write_file(dir / "node_modules" / "x" / "index.js", "");
  write_file(dir / "sub" / ".git" / "HEAD", "");
  write_file(dir / "sub" / "Target" / "keep.TXT", "");  // letter case counts
  write_file(dir / "build", "");                        // a file, not a directory
  write_file(dir / ".gitignore", "");
  write_file(dir / "a.txt", "");
  write_file(dir / "trailing.", "");
  write_file(dir / "b.Txt", "");
  write_file(dir / "1.9z", "");

  Json out = repo_map(Json::object(), dir.path()).value;
  const std::string tree = out["tree"];
  EXPECT_EQ(tree.find("node_modules"), std::string::npos);
  // The slash matters: ".git" alone would also be found in ".gitignore", which is listed.
  EXPECT_EQ(tree.find(".git/"), std::string::npos);
  EXPECT_NE(tree.find("Target/"), std::string::npos);
  EXPECT_NE(tree.find("build"), std::string::npos);
  // Nine files are written, but index.js and HEAD lie in skipped directories and are not counted.
  EXPECT_EQ(out["total_files"], 7);
  // Sorted by the bytes of the extension and not by count, with letter case kept apart.
  // "trailing." has an empty extension, while "build" and ".gitignore" have none, as a leading dot
  // starts no extension.
  EXPECT_EQ(
      out["by_ext"].dump(),
      R"j([{"ext":"","count":1},{"ext":"(no-ext)","count":2},{"ext":"9z","count":1},{"ext":"TXT","count":1},)j"
      R"j({"ext":"Txt","count":1},{"ext":"txt","count":1}])j");

  out = repo_map(Json{{"include_ignored", true}, {"max_depth", 5}}, dir.path()).value;
  EXPECT_EQ(out["total_files"], 9);
  // The root is never left out, whatever its name.
  out = repo_map(Json{{"path", "node_modules"}}, dir.path()).value;
  EXPECT_EQ(out["tree"], "x/\n  index.js");
  EXPECT_EQ(out["root"], "node_modules");
}

TEST(RepoMapTool, DepthAndEntryLimits) {
  test_support::TempDir dir;
  write_file(dir / "a" / "b" / "c" / "d.txt", "");
  write_file(dir / "top.txt", "");

  // At depth 0 the root's own entries are still listed, but "a" is not opened, so top.txt is the
  // only file counted.
  Json out = repo_map(Json{{"max_depth", 0}}, dir.path()).value;
  EXPECT_EQ(out["max_depth"], 0);
  EXPECT_EQ(out["total_files"], 1);
  const std::string tree = out["tree"];
  EXPECT_TRUE(tree == "a/\ntop.txt" || tree == "top.txt\na/") << tree;

  out = repo_map(Json{{"max_depth", 2}}, dir.path()).value;
  EXPECT_NE(out["tree"].get<std::string>().find("  b/"), std::string::npos);  // listed, not opened
  EXPECT_EQ(out["total_files"], 1);
  // Leaving out what lies below the depth limit does not count as truncation; only the entry limit
  // sets the flag in this test.
  EXPECT_EQ(out["truncated"], false);

  // The entry limit cuts the listing, not the counting: the tree is empty, yet both files are in
  // the total.
  out = repo_map(Json{{"max_entries", 0}, {"max_depth", 9}}, dir.path()).value;
  EXPECT_EQ(out["tree"], "");
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(out["total_files"], 2);
  out = repo_map(Json{{"max_entries", 5}, {"max_depth", 9}}, dir.path()).value;  // exactly five entries
  EXPECT_EQ(out["truncated"], false);
  // The entries are a, b, c, d.txt and top.txt, so a limit of 4 leaves one out, where 5 just fits.
  out = repo_map(Json{{"max_entries", 4}, {"max_depth", 9}}, dir.path()).value;
  EXPECT_EQ(out["truncated"], true);
  // 2.0 is not taken as the integer 2, so the default depth of 3 is reported.
  out = repo_map(Json{{"max_depth", 2.0}, {"max_entries", "1"}}, dir.path()).value;
  EXPECT_EQ(out["max_depth"], 3);
}

TEST(RepoMapTool, RootsThatAreFilesMissingOrDot) {
  test_support::TempDir dir;
  write_file(dir / "proj" / "f.rs", "");
  // A file as the root is no error: it gives its own name, an empty tree and a total of 0, since
  // the root itself is not counted.
  EXPECT_EQ(repo_map(Json{{"path", "proj/f.rs"}}, dir.path()).value.dump(),
            R"({"root":"f.rs","total_files":0,"max_depth":3,"truncated":false,"tree":"","by_ext":[]})");
  EXPECT_EQ(repo_map(Json{{"path", "."}}, dir / "proj").value["root"], "proj");
  EXPECT_EQ(repo_map(Json{{"path", "proj/./"}}, dir.path()).value["root"], "proj");
  // A path ending in ".." has no last name to show and gives the empty text; it is not resolved to
  // the directory it leads to.
  EXPECT_EQ(repo_map(Json{{"path", "proj/.."}}, dir.path()).value["root"], "");
  // This walks the real file system, and an entry limit does not end the counting, so the depth of
  // 1 is what keeps the walk short.
  EXPECT_EQ(repo_map(Json{{"path", "/"}, {"max_depth", 1}, {"max_entries", 0}}, dir.path()).value["root"],
            "");
  const std::string missing = (dir / "missing").string();
  EXPECT_EQ(repo_map(Json{{"path", "missing"}}, dir.path()),
            json_error("repo_map: 遍历 " + missing + " 失败：IO error for operation on " + missing +
                       ": No such file or directory (os error 2)（路径不存在或无权限？）"));
}

}  // namespace
}  // namespace agent::tools
