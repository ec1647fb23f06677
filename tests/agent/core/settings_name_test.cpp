// Freeing a settings file's name: a damaged file replaces the older backup; what was refused is
// judged by what it is (links not followed): a folder or a regular file moves to the first free
// backup name and never replaces one, anything else is removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "agent/core/settings_name.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::settings_name_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Gives the type of what stands at the path itself: a link is reported as a link, even if its
// target is a folder or is gone. With the error_code form, a missing path comes back as not_found
// instead of throwing.
fs::file_type type_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type();
}

TEST(SettingsName, WhatStandsAtTheNameDecidesWhereItGoes) {
  // One starting state and its expected outcome. The damage value chooses the rule, as the same
  // folder contents lead to different moves for Unparsable and Refused.
  struct Case {
    const char* name;
    SettingsDamage damage;
    // Sets up the file and backup paths in an empty folder before the call; it may leave either of
    // them out.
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
         // Writing a file below the backup path makes that path a folder, which a file cannot
         // replace, so the damaged file must go on to the name ending in .1.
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
         // A failed ASSERT inside the lambda leaves only the lambda, and the loop below still goes
         // on with its checks.
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         write_file(backup, "older");
       },
       FreedName::Step::Removed, ""},
      {"a link to a folder", SettingsDamage::Refused,
       [](const fs::path& file, const fs::path& backup) {
         write_file(file.parent_path() / "target" / "inside", "mine");
         // The target lies beside the link in the same temporary folder, so removing the link and
         // removing the folder can be told apart.
         fs::create_directory_symlink(file.parent_path() / "target", file);
         write_file(backup, "older");
       },
       FreedName::Step::Removed, ""},
      {"nothing there any more", SettingsDamage::Refused, [](const fs::path&, const fs::path&) {},
       FreedName::Step::Absent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no backup from an earlier one shifts the numbering.
    test_support::TempDir dir;
    const fs::path file = dir.path() / "s.json";
    const fs::path backup = dir.path() / "s.json.bad";
    c.plant(file, backup);
    // Must be noted before the call, which may replace the backup or create one at that name.
    const bool had_backup = type_at(backup) == fs::file_type::regular;
    const FreedName freed = free_settings_name(file, backup, c.damage);
    EXPECT_EQ(freed.step, c.step) << freed.description();
    // Holds for all cases, including the one where nothing was there: afterwards the settings name
    // is free. For the link this checks the link and not its target.
    EXPECT_EQ(type_at(file), fs::file_type::not_found);
    if (c.step == FreedName::Step::Moved) {
      EXPECT_EQ(freed.moved_to, dir.path() / c.moved_to);
    }
    // Only here may the older backup be lost, so its name must now hold the damaged text. In the
    // other cases a regular file that was the backup must still read as before.
    if (c.damage == SettingsDamage::Unparsable && c.step == FreedName::Step::Moved &&
        freed.moved_to == backup) {
      EXPECT_EQ(read_file(backup), "{broken");
    } else if (had_backup) {
      EXPECT_EQ(read_file(backup), "older");
    }
  }
  // The folder a link pointed to is left as it was.
  test_support::TempDir dir;
  // Repeated outside the table, because the loop looks only at the two names and not at the
  // contents of the target.
  write_file(dir.path() / "target" / "inside", "mine");
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "s.json");
  free_settings_name(dir.path() / "s.json", dir.path() / "s.json.bad", SettingsDamage::Refused);
  EXPECT_EQ(read_file(dir.path() / "target" / "inside"), "mine");
}

// When the move fails, the step is Failed, freed() is false, and the folder stays under its old
// name with its contents, so nothing of the user's is lost.
TEST(SettingsName, WhatCannotBeMovedStaysAndSaysWhy) {
  test_support::TempDir dir;
  write_file(dir.path() / "s.json" / "inside", "mine");
  // The backup's folder does not exist, so no rename can succeed.
  const FreedName freed =
      free_settings_name(dir.path() / "s.json", dir.path() / "gone" / "s.json.bad", SettingsDamage::Refused);
  EXPECT_EQ(freed.step, FreedName::Step::Failed);
  EXPECT_FALSE(freed.freed());
  // The text in brackets after this start is the reason; it is left open here because it may
  // depend on the platform.
  EXPECT_TRUE(freed.description().starts_with("未能移开（")) << freed.description();
  EXPECT_EQ(read_file(dir.path() / "s.json" / "inside"), "mine");
}

}  // namespace
}  // namespace agent::settings_name_test
