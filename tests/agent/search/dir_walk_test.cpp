// The directory walker: pre-order with links followed, loops and failures as items, depth
// bounds, and the bound on open directory handles.
#include "agent/tools/dir_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "search_fixture.hpp"

namespace agent::tools {
namespace {

namespace fs = std::filesystem;
using search_test::write_file;

// Runs a walk to its end, which next() marks with an empty result, and keeps entries and failures
// together in the order they came.
std::vector<WalkItem> walk_all(const fs::path& root, WalkOptions options = {}) {
  DirWalk walk(root.string(), std::move(options));
  std::vector<WalkItem> items;
  while (auto item = walk.next()) items.push_back(std::move(*item));
  return items;
}

// Drops the failures and marks directories with a trailing "/". The root's relative path is empty,
// so a root directory shows as "/".
std::vector<std::string> relatives(const std::vector<WalkItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* entry = std::get_if<WalkEntry>(&item))
      out.push_back(entry->relative + (entry->is_dir ? "/" : ""));
  }
  return out;
}

TEST(DirWalk, PreOrderWithLinksFollowed) {
  test_support::TempDir dir;
  write_file(dir / "a" / "b" / "f.txt", "x");
  write_file(dir / "g.txt", "y");
  fs::create_directory_symlink(dir / "a" / "b", dir / "link_dir");
  fs::create_symlink(dir / "g.txt", dir / "link_file");

  const auto items = walk_all(dir.path());
  auto rel = relatives(items);
  ASSERT_EQ(rel.front(), "/");  // the root first, as a directory
  // Every directory comes before what is inside it.
  auto before = [&](const std::string& a, const std::string& b) {
    // Works on the walk's own order, so it must be used before the sort below. An absent name
    // counts as last; the comparison of the full list catches that case.
    return std::ranges::find(rel, a) < std::ranges::find(rel, b);
  };
  EXPECT_TRUE(before("a/", "a/b/"));
  EXPECT_TRUE(before("a/b/", "a/b/f.txt"));
  EXPECT_TRUE(before("link_dir/", "link_dir/f.txt"));
  // Sorted because the order of siblings is not fixed, only that of a directory and its content.
  std::ranges::sort(rel);
  EXPECT_EQ(rel, (std::vector<std::string>{"/", "a/", "a/b/", "a/b/f.txt", "g.txt", "link_dir/",
                                           "link_dir/f.txt", "link_file"}));
  for (const auto& item : items) {
    const auto& entry = std::get<WalkEntry>(item);
    // A followed link takes the kind of its target but keeps its own path, so it is both a link
    // and a file.
    if (entry.relative == "link_file") {
      EXPECT_TRUE(entry.is_link);
      EXPECT_TRUE(entry.is_file);
      EXPECT_EQ(entry.path, (dir / "link_file").string());
    }
  }
}

TEST(DirWalk, LinksReportedButNotEnteredWhenNotFollowed) {
  test_support::TempDir dir;
  write_file(dir / "a" / "f.txt", "x");
  fs::create_directory_symlink(dir / "a", dir / "link_dir");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // Points back to the root, which would be a loop if links were followed.
  fs::create_directory_symlink(dir.path(), dir / "a" / "up");

  WalkOptions options;
  options.follow_links = false;
  std::vector<std::string> pruned;
  // Records each name it is asked about and prunes nothing.
  options.prune_dir = [&](const std::string& name) {
    pruned.push_back(name);
    return false;
  };
  const auto items = walk_all(dir.path(), std::move(options));
  auto rel = relatives(items);
  std::ranges::sort(rel);
  EXPECT_EQ(rel, (std::vector<std::string>{"/", "a/", "a/f.txt", "a/up", "dangling", "link_dir"}));
  for (const auto& item : items) {
    const auto& entry = std::get<WalkEntry>(item);  // no failure items: nothing is looked through
    EXPECT_EQ(entry.is_link,
              entry.relative == "link_dir" || entry.relative == "dangling" || entry.relative == "a/up");
    if (entry.is_link) {
      // An unfollowed link has no kind of its own, which is why "link_dir" stands without a slash
      // in the list above.
      EXPECT_FALSE(entry.is_dir || entry.is_file);
    }
  }
  // The callback is asked about real subdirectories only, not about the root, files or links to
  // directories.
  EXPECT_EQ(pruned, std::vector<std::string>{"a"});
}

TEST(DirWalk, LoopsAndDanglingLinksAreItems) {
  test_support::TempDir dir;
  write_file(dir / "a" / "f.txt", "x");
  fs::create_directory_symlink(dir.path(), dir / "a" / "up");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  const auto items = walk_all(dir.path());
  std::vector<std::string> failures;
  for (const auto& item : items) {
    // Path and message are joined so that one sorted list checks both.
    if (const auto* f = std::get_if<WalkFailure>(&item)) failures.push_back(f->path + " | " + f->message);
  }
  std::ranges::sort(failures);
  const std::string up = (dir / "a" / "up").string();
  const std::string dangling = (dir / "dangling").string();
  EXPECT_EQ(
      failures,
      (std::vector<std::string>{
          up + " | File system loop found: " + up + " points to an ancestor " + dir.path().string(),
          dangling + " | IO error for operation on " + dangling + ": No such file or directory (os error 2)",
      }));
  std::vector<std::string> rel = relatives(items);
  std::ranges::sort(rel);
  // A link that fails gives only its failure and no entry beside it, and the walk goes on past it.
  EXPECT_EQ(rel, (std::vector<std::string>{"/", "a/", "a/f.txt"}));
}

TEST(DirWalk, RootsThatAreFilesOrMissing) {
  test_support::TempDir dir;
  write_file(dir / "f.txt", "x");
  auto items = walk_all(dir / "f.txt");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::get<WalkEntry>(items[0]).is_file);
  // A root that is a file is its own single entry, and nothing is left of its path relative to
  // itself.
  EXPECT_EQ(std::get<WalkEntry>(items[0]).relative, "");

  items = walk_all(dir / "missing");
  // A missing root gives one failure, not an empty walk.
  ASSERT_EQ(items.size(), 1u);
  const auto& failure = std::get<WalkFailure>(items[0]);
  EXPECT_EQ(failure.path, (dir / "missing").string());
  EXPECT_EQ(failure.message, "IO error for operation on " + (dir / "missing").string() +
                                 ": No such file or directory (os error 2)");
}

TEST(DirWalk, DepthBoundsAndPruning) {
  test_support::TempDir dir;
  write_file(dir / "a" / "b" / "c" / "f.txt", "x");
  write_file(dir / "skip" / "inner.txt", "x");
  WalkOptions options;
  // The root has depth 0 and is left out by the minimum. "a" is at 1 and "a/b" at 2, while "c" at
  // 3 is beyond the maximum. "skip" lies within the bounds, so only the pruning keeps it out of
  // the list.
  options.min_depth = 1;
  options.max_depth = 2;
  options.prune_dir = [](const std::string& name) { return name == "skip"; };
  auto rel = relatives(walk_all(dir.path(), std::move(options)));
  std::ranges::sort(rel);
  EXPECT_EQ(rel, (std::vector<std::string>{"a/", "a/b/"}));
}

TEST(DirWalk, UnreadableDirectoryIsAFailureAfterItsEntry) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  test_support::TempDir dir;
  write_file(dir / "locked" / "f.txt", "x");
  fs::permissions(dir / "locked", fs::perms::none);
  const auto items = walk_all(dir.path());
  // Restored before the first ASSERT, which could leave the test early and skip this step.
  fs::permissions(dir / "locked", fs::perms::owner_all);
  // The root, the entry for "locked" and the failure to open it, in that order: listing a
  // directory needs no right to read it.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<WalkEntry>(items[1]).relative, "locked");
  EXPECT_EQ(std::get<WalkFailure>(items[2]).path, (dir / "locked").string());
}

// Counts this process's descriptors that refer to directories, through Linux's /proc. The
// iterator's own handle is counted too, but equally in every call, so it drops out when two counts
// are compared.
std::size_t open_directory_fds() {
  std::size_t count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Descriptors for pipes and sockets link to names such as "pipe:[n]", which are not
    // directories and so are not counted.
    if (fs::is_directory(fs::read_symlink(fd.path(), ec)) && !ec) ++count;
  }
  return count;
}

TEST(DirWalk, ThirtyDeepHoldsAtMostTenHandles) {
  test_support::TempDir dir;
  fs::path deep = dir.path();
  // One chain, d0/d1/.../d29, with two files at each level. Each level gives three items, so with
  // the root the walk returns 1 + 30 * 3 = 91.
  for (int i = 0; i < 30; ++i) {
    deep /= "d" + std::to_string(i);
    write_file(deep / "f.txt", "x");
    write_file(deep / "g.txt", "y");
  }
  const std::size_t before = open_directory_fds();
  std::size_t most = 0;
  // Samples the handles while the walk is under way, less those that were open before it.
  set_dir_walk_item_hook([&] { most = std::max(most, open_directory_fds() - before); });
  const auto items = walk_all(dir.path());
  // The hook outlives the walk and refers to locals of this test, so it must be cleared before
  // they go.
  set_dir_walk_item_hook(nullptr);
  EXPECT_EQ(items.size(), 1u + 30 * 3);
  // An exact value: thirty levels are enough to reach the default bound, and it must not be
  // passed.
  EXPECT_EQ(most, 10u);
  EXPECT_EQ(open_directory_fds(), before);
  // With the bound of one the walk still finds everything.
  WalkOptions one;
  one.max_open = 1;
  EXPECT_EQ(walk_all(dir.path(), std::move(one)).size(), items.size());
}

TEST(DirWalk, StopEndsTheWalk) {
  test_support::TempDir dir;
  for (int i = 0; i < 20; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
  int seen = 0;
  WalkOptions options;
  // Asked again as the walk proceeds: with five items seen it turns true, and the next call to
  // next() returns nothing although 21 items exist.
  options.stop = [&] { return seen >= 5; };
  // Built directly, since walk_all keeps its walk to itself and stopped() is needed here.
  DirWalk walk(dir.path().string(), std::move(options));
  while (walk.next()) ++seen;
  EXPECT_EQ(seen, 5);
  // Tells a walk that was stopped from one that ran out of items; next() returns empty in both
  // cases.
  EXPECT_TRUE(walk.stopped());
}

}  // namespace
}  // namespace agent::tools
