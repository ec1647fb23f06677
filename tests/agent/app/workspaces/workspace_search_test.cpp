// The workspace file finder: scores and their order on a fixture tree, ignored folders, links,
// the quick listing of an empty query, and the entry and time bounds of the walk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "agent/app/workspaces/workspace_rig.hpp"
#include "agent/app/workspaces/workspace_search.hpp"

namespace agent::app {
namespace {

using workspace_rig::write_file;
namespace fs = std::filesystem;

class WorkspaceSearchTest : public workspace_rig::WorkspaceRig {
 protected:
  void SetUp() override {
    ws_ = dir_.path() / "ws";
    for (const char* name : {"README.md", "docs/readme.md", "Build/readme.md", "src/main.rs", "a/b/c.txt",
                             "A.txt", "a.txt", "node_modules/readme.md", "deep/x/.git/readme.md",
                             "target/readme.md", "deep/x/y/z/readme.md.bak"}) {
      write_file(ws_ / name, "x");
    }
    fs::create_directory_symlink(ws_ / "docs", ws_ / "docs-link");
  }
  std::vector<std::string> paths(std::string_view query, std::size_t limit = 80,
                                 const SearchBounds& bounds = {}) const {
    auto got = search_workspace_tree(ws_, query, limit, bounds);
    EXPECT_TRUE(got);
    std::vector<std::string> out;
    for (const auto& file : got.value_or(std::vector<WorkspaceFile>{}))
      out.push_back(file.path + ":" + file.type);
    return out;
  }
  fs::path ws_;
};

TEST_F(WorkspaceSearchTest, ScoreRows) {
  struct Case {
    std::string query, rel, name;
    std::optional<int> score;
  };
  const std::string long_rel = std::string(2000, 'x') + "/q";
  const Case cases[] = {
      {"readme.md", "readme.md", "readme.md", 1200},
      {"readme.md", "docs/readme.md", "readme.md", 1000},
      {"read", "docs/readme.md", "readme.md", 900},
      {"src/main", "src/main.rs", "main.rs", 800},
      {"dme", "docs/readme.md", "readme.md", 700},
      {"s/r", "docs/readme.md", "readme.md", 600},
      {"abc", "a/b/c.txt", "c.txt", 300},
      {"zz", "a/b/c.txt", "c.txt", std::nullopt},
      {"ü", "dir/über", "über", 900},
      // About one point per 20 bytes, at most 50.
      {"q", std::string(40, 'x') + "/q", "q", 1000 - 2},
      {"q", long_rel, "q", 1000 - 50},
  };
  for (const auto& c : cases)
    EXPECT_EQ(search_score(c.query, c.rel, c.name), c.score) << c.query << " in " << c.rel;
}

TEST_F(WorkspaceSearchTest, RankedWalkOrdersByScoreThenPathAndSkipsIgnoredFolders) {
  // The root file equals the query after lower-casing; equal scores go by path, "B" before "d".
  EXPECT_EQ(paths("README.md"),
            (std::vector<std::string>{"README.md:file", "Build/readme.md:file", "docs/readme.md:file",
                                      "deep/x/y/z/readme.md.bak:file"}));
  EXPECT_EQ(paths("README.md", 1), std::vector<std::string>{"README.md:file"});
  // Same score: "A.txt" before "a.txt"; the link to a folder is a file and is not entered.
  EXPECT_EQ(paths("a.txt"), (std::vector<std::string>{"A.txt:file", "a.txt:file", "a/b/c.txt:file"}));
  EXPECT_EQ(paths("docs"), (std::vector<std::string>{"docs:dir", "docs-link:file", "docs/readme.md:file"}));
  EXPECT_EQ(paths("src/main"), std::vector<std::string>{"src/main.rs:file"});
}

TEST_F(WorkspaceSearchTest, EmptyQueryListsTheTopLevelWithIgnoredNames) {
  // Directories (links followed) first; "A.txt" and "a.txt" share a key and keep the system's order.
  const std::vector<std::string> dirs = {"a:dir",         "Build:dir",        "deep:dir", "docs:dir",
                                         "docs-link:dir", "node_modules:dir", "src:dir",  "target:dir"};
  auto top = paths("   ");
  ASSERT_EQ(top.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(top.begin(), top.begin() + 8), dirs);
  EXPECT_EQ(top.back(), "README.md:file");
  EXPECT_EQ(paths("", 3).size(), 3u);
  EXPECT_FALSE(search_workspace_tree(dir_.path() / "gone", "", 10));
  EXPECT_TRUE(search_workspace_tree(dir_.path() / "gone", "x", 10).value().empty());
}

TEST_F(WorkspaceSearchTest, RootInsideAnIgnoredFolderFindsNothingButStillLists) {
  const fs::path inside = dir_.path() / "build" / "ws";
  write_file(inside / "readme.md", "x");
  EXPECT_TRUE(search_workspace_tree(inside, "readme", 10).value().empty());
  EXPECT_EQ(search_workspace_tree(inside, "", 10).value().size(), 1u);
}

TEST_F(WorkspaceSearchTest, LookupFallsBackToTheCurrentWorkspace) {
  auto registry = load();
  ASSERT_TRUE(registry);
  ASSERT_TRUE(registry->add_local_workspace_entry(ws_.string(), {}));
  const std::string id = registry->current_workspace()->id;
  ASSERT_TRUE(registry->select_workspace_entry("default"));
  write_file(default_folder() / "only-default.txt", "x");
  EXPECT_EQ(search_workspace_files_in(*registry, id, "main", 5).value().size(), 1u);
  EXPECT_EQ(search_workspace_files_in(*registry, std::string_view("unknown"), "only", 5).value().size(), 1u);
  EXPECT_EQ(search_workspace_files_in(*registry, std::nullopt, "only", 5).value().size(), 1u);
}

TEST_F(WorkspaceSearchTest, TimeBoundEndsTheWalkWithWhatWasFound) {
  // Each look at the clock takes a millisecond: the 251st look is past the bound.
  auto ticks = std::make_shared<int>(0);
  SearchBounds bounds;
  bounds.now = [ticks] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds((*ticks)++));
  };
  for (int i = 0; i < 400; ++i) write_file(ws_ / "many" / ("f" + std::to_string(i)), "");
  SearchReport report;
  auto got = search_workspace_tree(ws_, "f", 1000, bounds, &report);
  ASSERT_TRUE(got);
  EXPECT_TRUE(report.time_bound);
  EXPECT_FALSE(report.entry_bound);
  EXPECT_EQ(report.scored, 250u);
  EXPECT_LE(got->size(), 250u);
}

// The walk counts entries against the bound it is given, by default the search's own: a tree of
// twice the bound ends at it, with the best matches among what was scored.
TEST(WorkspaceSearchBoundTest, ATreeOfTwiceTheEntryBoundStopsAtTheBound) {
  EXPECT_EQ(SearchBounds{}.max_entries, kSearchMaxEntries);
  test_support::TempDir dir;
  const fs::path root = dir / "big";
  for (int d = 0; d < 20; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 199; ++f) {
      const std::string path = (folder / ("f" + std::to_string(f))).string();
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  SearchBounds bounds;
  bounds.max_entries = 2000;
  bounds.max_time = std::chrono::hours(1);  // only the entry bound may end this walk
  SearchReport report;
  auto got = search_workspace_tree(root, "d1/f99", 3, bounds, &report);
  ASSERT_TRUE(got);
  EXPECT_TRUE(report.entry_bound);
  EXPECT_EQ(report.scored, bounds.max_entries);
  EXPECT_EQ(got->size(), 3u);
}

}  // namespace
}  // namespace agent::app
