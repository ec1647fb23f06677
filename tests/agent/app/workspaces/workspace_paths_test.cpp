// Workspace paths: the relative path rules, containment on canonical paths, and the listing of a
// workspace directory with its order and link rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/workspaces/workspace_paths.hpp"
#include "agent/app/workspaces/workspace_rig.hpp"
#include "base/json_record.hpp"

namespace agent::app {
namespace {

using workspace_rig::write_file;
namespace fs = std::filesystem;

// Checks three layers of path handling: the rules on the text of a relative path, containment of a
// target in a root after links are resolved, and the directory listing, whose failures carry
// messages from both. The first layer needs no files, while the others build folders and links in
// the scratch directory. Most checks are tables that pair an input with its error text.
class WorkspacePathsTest : public workspace_rig::LoadedWorkspaceRig {
 protected:
  // Runs while the fixture is being constructed, before SetUp, so default_folder() must not depend
  // on the loaded registry.
  fs::path ws_ = default_folder();
};

TEST_F(WorkspacePathsTest, RelativePathRules) {
  // An empty text means accepted. The cases place the device name before the first dot, in either
  // letter case: "Aux.tar.gz" is refused for "Aux", while ".con" has nothing before its dot and
  // "com10" is no device. Dots are refused only as a whole segment, so "a..b" passes.
  const std::pair<std::string, std::string> cases[] = {
      {"docs/readme.md", ""},
      {"docs\\readme.md", ""},
      {"com10/.con/con1/a..b", ""},
      {"/etc", "路径必须相对工作空间根"},
      {"\\x", "路径必须相对工作空间根"},
      {"C:docs", "路径必须相对工作空间根"},
      {"docs/", "路径含空目录段"},
      {"a//b", "路径含空目录段"},
      {"./docs", "路径不允许 . 或 .. 分量"},
      {"a/../b", "路径不允许 . 或 .. 分量"},
      {"nul", "路径段 'nul' 为 Windows 保留设备名"},
      {"x/con.txt", "路径段 'con.txt' 为 Windows 保留设备名"},
      {"Aux.tar.gz", "路径段 'Aux.tar.gz' 为 Windows 保留设备名"},
      {"lpt9", "路径段 'lpt9' 为 Windows 保留设备名"},
  };
  for (const auto& [path, error] : cases) {
    auto got = validate_workspace_relative_path(path);
    EXPECT_EQ(got ? std::string() : got.error().text, error) << path;
    if (!got) {
      EXPECT_EQ(got.error().kind, AppErrorKind::BadRequest);
    }
  }
}

TEST_F(WorkspacePathsTest, ContainmentComparesCanonicalPathsComponentByComponent) {
  const fs::path a = dir_.path() / "a";
  fs::create_directories(a / "x");
  fs::create_directories(a / "y");
  // A sibling whose name starts with the root's name: a plain text prefix test would count "ab" as
  // inside "a".
  fs::create_directories(dir_.path() / "ab");
  // Both links lie inside the root, but this one leads out and the next stays within; where a link
  // ends decides, not where it lies.
  fs::create_directory_symlink("/etc", a / "etc-link");
  fs::create_directory_symlink(a / "y", a / "inner-link");
  struct Case {
    fs::path root;
    fs::path target;
    std::string error;  // empty when contained
  };
  // "x/../y" resolves to a/y and stays inside, while "x/../../ab" climbs to the sibling and is
  // refused. The root counts as contained in itself, and a missing root has another message than a
  // missing target.
  const Case cases[] = {
      {a, a / "x" / ".." / "y", ""},
      {a, a, ""},
      {a, a / "inner-link", ""},
      {a, dir_.path() / "ab", "路径越出工作空间"},
      {a, a / "x" / ".." / ".." / "ab", "路径越出工作空间"},
      {a, a / "etc-link", "路径越出工作空间"},
      {a, a / "missing", "路径不存在"},
      {dir_.path() / "gone", a, "工作空间目录不存在或无法访问"},
  };
  for (const auto& c : cases) {
    auto got = workspace_path_contained(c.root, c.target);
    EXPECT_EQ(got ? std::string() : got.error().text, c.error) << c.target;
    if (got) {
      // Every contained case has `a` as its root, so one expected root is enough. The target comes
      // back resolved: inner-link is answered as a/y.
      EXPECT_EQ(got->root, fs::canonical(a));
      EXPECT_EQ(got->target, fs::canonical(c.target));
    }
  }
  EXPECT_EQ(workspace_path_contained(a, a / "missing").error().kind, AppErrorKind::NotFound);
}

TEST_F(WorkspacePathsTest, ListingPutsFoldersFirstAndShowsLinksAsFiles) {
  // Written in reverse order, so the sorted rows do not simply repeat the order of creation.
  write_file(ws_ / "b.txt", "b");
  write_file(ws_ / "a.txt", "a");
  fs::create_directories(ws_ / "A");
  fs::create_directories(ws_ / "B" / "inner");
  // Leads to a folder, yet its row has the type "file" and sorts among the files, after b.txt.
  fs::create_directory_symlink(ws_ / "B", ws_ / "link");
  auto rows = list_workspace_dir(*registry_, "default", std::nullopt);
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(base::json::encode(*rows), R"([{"name":"A","path":"A","type":"dir","is_symlink":false},)"
                                       R"({"name":"B","path":"B","type":"dir","is_symlink":false},)"
                                       R"({"name":"a.txt","path":"a.txt","type":"file","is_symlink":false},)"
                                       R"({"name":"b.txt","path":"b.txt","type":"file","is_symlink":false},)"
                                       R"({"name":"link","path":"link","type":"file","is_symlink":true}])");
  // A blank path lists the root; a sub-directory gives paths from the root.
  EXPECT_EQ(list_workspace_dir(*registry_, "default", std::string_view("  ")).value().size(), 5u);
  auto inner = list_workspace_dir(*registry_, "default", std::string_view("B"));
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0].path, "B/inner");
}

TEST_F(WorkspacePathsTest, ListingFailures) {
  write_file(ws_ / "f.txt", "x");
  fs::create_directory_symlink("/etc", ws_ / "etc");
  // "etc" passes the text rules and fails once its link is resolved, whereas "../x" is already
  // refused by its text.
  const std::tuple<std::string, std::optional<std::string_view>, std::string> cases[] = {
      {"nope", std::nullopt, "workspace 'nope'"},     {"default", "f.txt", "路径不是目录"},
      {"default", "etc", "路径越出工作空间"},         {"default", "missing", "路径不存在"},
      {"default", "../x", "路径不允许 . 或 .. 分量"},
  };
  for (const auto& [id, path, error] : cases) {
    auto got = list_workspace_dir(*registry_, id, path);
    ASSERT_FALSE(got) << error;
    EXPECT_EQ(got.error().text, error);
  }
  // Done last because the cases above need the folder. The entry is still registered, so the error
  // speaks of the folder and not of an unknown id.
  fs::remove_all(ws_);
  EXPECT_EQ(list_workspace_dir(*registry_, "default", std::nullopt).error().text,
            "工作空间目录不存在或无法访问");
}

}  // namespace
}  // namespace agent::app
