// The start's sweep of temporary files that a crashed writer left: exactly write_atomic's names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace stale_temporaries_test {

namespace fs = std::filesystem;

TEST(StaleTemporaries, NamesOfTheSettingsNamingAreRecognisedExactly) {
  using base::atomic_file_detail::settings_temp_pid;
  using base::atomic_file_detail::temp_path_for;
  // What write_atomic makes is recognised, with its pid.
  for (const char* target : {"meta.json", "a.b.c", "x", "/"}) {
    const auto made = temp_path_for(fs::path("/d") / target, 4242, 9).filename().string();
    EXPECT_EQ(settings_temp_pid(made), 4242u) << made;
  }
  for (const char* other : {".meta.json.12.tmp", "meta.json.12.3.tmp", ".meta.json.12.3.tmpx", "..12.3.tmp",
                            ".meta.json.1a.3.tmp", ".meta.json.12.-3.tmp", ".zel-tmp-12-3-meta.json", ".tmp",
                            ".meta.json.99999999999999999999.3.tmp"})
    EXPECT_FALSE(settings_temp_pid(other)) << other;
}

TEST(StaleTemporaries, OnlyThoseOfGoneProcessesAreRemovedDownToTheDepth) {
  test_support::TempDir dir;
  auto touch = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  };
  const std::string dead = ".meta.json.2147483646.1.tmp";  // past any pid_max
  const std::string own = ".meta.json." + std::to_string(::getpid()) + ".1.tmp";
  touch(dir / dead);
  touch(dir / "a/b/c" / dead);    // three levels down
  touch(dir / "a/b/c/d" / dead);  // four: past the depth
  touch(dir / own);
  touch(dir / ".meta.json.1.1.tmp");  // pid 1 runs
  touch(dir / "keep.json");
  test_support::TempDir elsewhere;
  touch(elsewhere / dead);
  fs::create_directory_symlink(elsewhere.path(), dir / "link");  // never followed

  EXPECT_EQ(base::remove_stale_temporaries(dir.path(), 3), 2u);
  EXPECT_FALSE(fs::exists(dir / dead));
  EXPECT_FALSE(fs::exists(dir / "a/b/c" / dead));
  for (const fs::path& kept :
       {dir / "a/b/c/d" / dead, dir / own, dir / ".meta.json.1.1.tmp", dir / "keep.json"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::exists(elsewhere / dead));
  EXPECT_EQ(base::remove_stale_temporaries(elsewhere.path(), 0), 1u);
}

// The folders kept out are never entered, however their paths are spelt, and the root kept out
// is not looked into at all.
TEST(StaleTemporaries, FoldersKeptOutAreNeverEntered) {
  test_support::TempDir dir;
  const std::string dead = ".notes.2147483646.12.tmp";
  for (const char* folder : {"", "own", "work", "work/src", "deep/a/work"}) {
    fs::create_directories(dir / folder);
    std::ofstream(dir / folder / dead) << "x";
  }
  const std::vector<fs::path> kept = {dir.path() / "work/", dir.path() / "own/../deep/./a/work",
                                      dir.path() / "missing"};
  EXPECT_EQ(base::remove_stale_temporaries(dir.path(), 3, kept), 2u);
  EXPECT_FALSE(fs::exists(dir / dead));
  EXPECT_FALSE(fs::exists(dir / "own" / dead));
  for (const char* folder : {"work", "work/src", "deep/a/work"})
    EXPECT_TRUE(fs::exists(dir / folder / dead)) << folder;
  const std::vector<fs::path> root = {dir.path()};
  EXPECT_EQ(base::remove_stale_temporaries(dir.path() / "work/..", 3, root), 0u);
  EXPECT_TRUE(fs::exists(dir / "work" / dead));
}

}  // namespace stale_temporaries_test
