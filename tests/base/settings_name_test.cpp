// Freeing a settings file's name: a damaged file replaces the older backup; what was refused is
// judged by what it is (links not followed): a folder or a regular file moves to the first free
// backup name and never replaces one, anything else is removed.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/settings_name.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace base::settings_name_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

fs::file_type type_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type();
}

TEST(SettingsName, WhatStandsAtTheNameDecidesWhereItGoes) {
  struct Case {
    const char* name;
    SettingsDamage damage;
    std::function<void(const fs::path& file, const fs::path& backup)> plant;
    FreedName::Step step;
    const char* moved_to;  // relative to the folder; "" when nothing moved
  };
  const Case cases[] = {
      {"a damaged file takes the older backup's place", SettingsDamage::Unparsable,
       [](const fs::path& file, const fs::path& backup) {
         write_file(file, "{broken");
         write_file(backup, "older");
       },
       FreedName::Step::Moved, "s.json.bad"},
      {"a damaged file beside a folder at the backup's name", SettingsDamage::Unparsable,
       [](const fs::path& file, const fs::path& backup) {
         write_file(file, "{broken");
         write_file(backup / "kept", "kept");
       },
       FreedName::Step::Moved, "s.json.bad.1"},
      {"a folder beside an earlier backup", SettingsDamage::Refused,
       [](const fs::path& file, const fs::path& backup) {
         write_file(file / "inside", "mine");
         write_file(backup, "older");
       },
       FreedName::Step::Moved, "s.json.bad.1"},
      {"a folder beside two earlier backups", SettingsDamage::Refused,
       [](const fs::path& file, const fs::path& backup) {
         write_file(file / "inside", "mine");
         write_file(backup, "older");
         fs::create_directories(fs::path(backup) += ".1");  // empty: rename would replace it
       },
       FreedName::Step::Moved, "s.json.bad.2"},
      {"an empty folder with no backup yet", SettingsDamage::Refused,
       [](const fs::path& file, const fs::path&) { fs::create_directories(file); }, FreedName::Step::Moved,
       "s.json.bad"},
      {"a FIFO beside an earlier backup", SettingsDamage::Refused,
       [](const fs::path& file, const fs::path& backup) {
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         write_file(backup, "older");
       },
       FreedName::Step::Removed, ""},
      {"a link to a folder", SettingsDamage::Refused,
       [](const fs::path& file, const fs::path& backup) {
         write_file(file.parent_path() / "target" / "inside", "mine");
         fs::create_directory_symlink(file.parent_path() / "target", file);
         write_file(backup, "older");
       },
       FreedName::Step::Removed, ""},
      {"nothing there any more", SettingsDamage::Refused, [](const fs::path&, const fs::path&) {},
       FreedName::Step::Absent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path file = dir.path() / "s.json";
    const fs::path backup = dir.path() / "s.json.bad";
    c.plant(file, backup);
    const bool had_backup = type_at(backup) == fs::file_type::regular;
    const FreedName freed = free_settings_name(file, backup, c.damage);
    EXPECT_EQ(freed.step, c.step) << freed.description();
    EXPECT_EQ(type_at(file), fs::file_type::not_found);
    if (c.step == FreedName::Step::Moved) {
      EXPECT_EQ(freed.moved_to, dir.path() / c.moved_to);
    }
    if (c.damage == SettingsDamage::Unparsable && c.step == FreedName::Step::Moved &&
        freed.moved_to == backup) {
      EXPECT_EQ(read_file(backup), "{broken");
    } else if (had_backup) {
      EXPECT_EQ(read_file(backup), "older");
    }
  }
  // The folder a link pointed to is left as it was.
  test_support::TempDir dir;
  write_file(dir.path() / "target" / "inside", "mine");
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "s.json");
  free_settings_name(dir.path() / "s.json", dir.path() / "s.json.bad", SettingsDamage::Refused);
  EXPECT_EQ(read_file(dir.path() / "target" / "inside"), "mine");
}

// Reading a settings file: the kind of what stands at the name says whether it can be the file,
// whatever an open of it answered; only a regular file that cannot be read is an error.
TEST(SettingsName, ReadingJudgesWhatStandsAtTheNameByItsKind) {
  using test_support::NotAFile;
  test_support::TempDir dir;
  for (const NotAFile kind : test_support::kNotAFileKinds) {
    SCOPED_TRACE(test_support::not_a_file_name(kind));
    const fs::path file = dir.path() / "odd.json";
    fs::remove_all(file);
    ASSERT_TRUE(test_support::plant_not_a_file(file, kind));
    auto read = base::read_settings_file(file);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->text);
    EXPECT_EQ(read->refused, "不是普通文件：odd.json");
  }
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> plant;
    std::optional<std::string> text;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"a plain file", [](const fs::path& file) { write_file(file, "{}"); }, "{}", std::nullopt},
      {"nothing", [](const fs::path&) {}, std::nullopt, std::nullopt},
      {"a link that leads nowhere", [](const fs::path& file) { fs::create_symlink("gone.json", file); },
       std::nullopt, std::nullopt},
      {"a link to itself", [](const fs::path& file) { fs::create_symlink(file.filename(), file); },
       std::nullopt, "不是普通文件：s.json"},
      {"a link to a socket",
       [](const fs::path& file) {
         ASSERT_TRUE(
             test_support::plant_not_a_file(file.parent_path() / "sock", test_support::NotAFile::Socket));
         fs::create_symlink("sock", file);
       },
       std::nullopt, "不是普通文件：s.json"},
      {"a file too long", [](const fs::path& file) { write_file(file, std::string(65, 'x')); }, std::nullopt,
       "文件过大：s.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir here;
    const fs::path file = here.path() / "s.json";
    c.plant(file);
    auto read = base::read_settings_file(file, 64);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->text, c.text);
    EXPECT_EQ(read->refused, c.refused);
  }
}

TEST(SettingsName, WhatCannotBeMovedStaysAndSaysWhy) {
  test_support::TempDir dir;
  write_file(dir.path() / "s.json" / "inside", "mine");
  // The backup's folder does not exist, so no rename can succeed.
  const FreedName freed =
      free_settings_name(dir.path() / "s.json", dir.path() / "gone" / "s.json.bad", SettingsDamage::Refused);
  EXPECT_EQ(freed.step, FreedName::Step::Failed);
  EXPECT_FALSE(freed.freed());
  EXPECT_TRUE(freed.description().starts_with("未能移开（")) << freed.description();
  EXPECT_EQ(read_file(dir.path() / "s.json" / "inside"), "mine");
}

// Reads as a user other than the owner of the files planted: as root, through the file system's
// user id of nobody for as long as it lives (root reads every file otherwise).
class AsAnotherUser {
 public:
  AsAnotherUser() : root_(::geteuid() == 0) {
    if (root_) ::setfsuid(65534);
  }
  ~AsAnotherUser() {
    if (root_) ::setfsuid(0);
  }
  AsAnotherUser(const AsAnotherUser&) = delete;
  AsAnotherUser& operator=(const AsAnotherUser&) = delete;

 private:
  bool root_;
};

// A regular file that cannot be read is the user's and stays, also where a link at the name leads
// to it (the user keeps the settings elsewhere); a link that leads where nothing can be looked at
// can be no settings file.
TEST(SettingsName, AFileThatCannotBeReadStaysAlsoThroughALink) {
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path locked = dir.path() / "elsewhere" / "settings.json";
  write_file(locked, "{\"kept\": true}");
  fs::permissions(locked, fs::perms::none);
  fs::permissions(locked.parent_path(), fs::perms(0755));
  write_file(dir.path() / "shut" / "settings.json", "{}");
  fs::permissions(dir.path() / "shut", fs::perms::none);
  struct Case {
    const char* name;
    fs::path target;  // empty: the locked file itself at the name
    bool stays;
  };
  const Case cases[] = {
      {"a file without access", {}, true},
      {"a link to a file without access", locked, true},
      {"a link into a folder without access", dir.path() / "shut" / "settings.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path name = dir.path() / "s.json";
    fs::remove(name);
    if (c.target.empty()) {
      write_file(name, "{}");
      fs::permissions(name, fs::perms::none);
    } else {
      fs::create_symlink(c.target, name);
    }
    std::optional<Result<SettingsText>> read;
    {
      AsAnotherUser other;
      read = base::read_settings_file(name);
    }
    if (c.stays) {
      EXPECT_FALSE(*read) << ((*read)->refused ? *(*read)->refused : "read");
      continue;
    }
    ASSERT_TRUE(*read) << (*read).error().message;
    EXPECT_EQ((*read)->refused, "不是普通文件：s.json");
  }
  fs::permissions(dir.path() / "shut", fs::perms(0700));
  fs::permissions(locked, fs::perms(0600));
  EXPECT_EQ(read_file(locked), "{\"kept\": true}");
}

}  // namespace
}  // namespace base::settings_name_test
