// The private folders of git calls that a killed run left: swept at the next start, in the places
// they are made, by their exact names and owner, never through a link, and never one that a live
// call holds or one just made (empty until its call holds it).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/tools/git/git_user_settings.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace git_private_folders_test {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(GitPrivateFolders, WhatAKilledRunLeftIsSweptAndNothingElse) {
  test_support::TempDir dir;
  const fs::path temp = dir.path() / "tmp";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(temp);
  put(outside / "keep.txt", "KEEP\n");
  test_support::ScopedEnv env;
  env.set("TMPDIR", temp.string());

  // A live call's folder, held, with its copy in it.
  auto live = agent::git_private_folder(dir.path() / "workspace", "tilvaron-git-", "测试目录");
  ASSERT_TRUE(live) << live.error();
  put(live->path / "global", "[user]\n");

  const struct {
    std::string name;
    std::string
        kind;  // "left" (a folder with a file), "marked" (held once), "empty", "link", "file", "other user"
    bool swept;
  } rows[] = {
      {"tilvaron-git-Ab3dE9", "left", true},        {"tilvaron-git-tmp-x1Y2z3", "left", true},
      {"tilvaron-git-Empty1", "empty", false},      {"tilvaron-git-Held01", "marked", true},
      {"tilvaron-git-Link01", "link", false},       {"tilvaron-git-File01", "file", false},
      {"tilvaron-git-Other1", "other user", false}, {"tilvaron-git-abc12", "left", false},
      {"tilvaron-git-abc1234", "left", false},      {"tilvaron-gitx-abc123", "left", false},
      {"tilvaron-git-ab-123", "left", false},       {"tilvaron-git-tmp-ab", "left", false},
      {"other-git-abc123", "left", false},
  };
  // Only root can give a folder to another user: elsewhere that row is left out.
  const auto left_out = [](const auto& row) { return row.kind == "other user" && ::geteuid() != 0; };
  for (const auto& row : rows) {
    const fs::path path = temp / row.name;
    if (left_out(row)) continue;
    if (row.kind == "left" || row.kind == "other user") {
      put(path / "global", "[url \"https://u:TOKEN@host/\"]\n\tinsteadOf = https://host/\n");
      fs::create_symlink(outside / "keep.txt", path / "link-out");
      fs::create_directory_symlink(outside, path / "folder-out");
      if (row.kind == "other user") {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
    } else if (row.kind == "marked") {
      put(path / ".held", "");
    } else if (row.kind == "empty") {
      fs::create_directories(path);
    } else if (row.kind == "link") {
      fs::create_directory_symlink(outside, path);
    } else {
      put(path, "x\n");
    }
  }

  agent::git_sweep_private_folders();

  for (const auto& row : rows) {
    if (left_out(row)) continue;
    EXPECT_EQ(fs::exists(fs::symlink_status(temp / row.name)), !row.swept) << row.name;
  }
  EXPECT_TRUE(fs::exists(live->path / "global")) << "a live call's folder was swept";
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  fs::remove_all(live->path);
}

}  // namespace git_private_folders_test
