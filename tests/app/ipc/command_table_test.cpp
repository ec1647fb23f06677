/*
 * The table of commands is pinned from several sides, so that an accidental edit to a row fails a
 * test. Totals per kind and per name length guard the table as a whole, lookups tie find_command
 * to the very rows that command_table returns, and selected rows are compared key by key.
 * Everything here is read-only and needs no dispatcher or application state.
 */
#include "app/ipc/command_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using app::ipc::ArgKind;
using app::ipc::command_table;
using app::ipc::CommandKind;
using app::ipc::find_command;

TEST(CommandTable, CountsPerKindAndNameLength) {
  std::map<CommandKind, int> kinds;
  std::map<std::size_t, int> lengths;
  // Duplicate names collapse in the set, so its size equals the row count only if every name is
  // unique.
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) {
    ++kinds[spec.kind];
    ++lengths[spec.name.size()];
    names.insert(spec.name);
  }
  EXPECT_EQ(command_table().size(), 148u);
  EXPECT_EQ(names.size(), 148u);
  EXPECT_EQ(kinds[CommandKind::Sync], 44);
  EXPECT_EQ(kinds[CommandKind::Inline], 4);
  EXPECT_EQ(kinds[CommandKind::Async], 100);
  // Adding a command means changing the total, one kind count and one entry here. A rename to
  // another length moves one from one entry to another; a rename of equal length passes this test
  // unseen.
  const std::map<std::size_t, int> expected_lengths = {
      {4, 1},   {5, 2},   {6, 1},   {7, 3},   {8, 5},  {9, 11}, {10, 13}, {11, 24}, {12, 19},
      {13, 17}, {14, 14}, {15, 12}, {16, 13}, {17, 5}, {18, 1}, {19, 2},  {20, 2},  {21, 3}};
  // The maps must match in both directions, so a name of a length not listed, such as 22, fails as
  // well.
  EXPECT_EQ(lengths, expected_lengths);
}

TEST(CommandTable, InlineCommandsAreTheDispatchersOwnFour) {
  std::set<std::string_view> inline_names;
  for (const auto& spec : command_table()) {
    if (spec.kind == CommandKind::Inline) inline_names.insert(spec.name);
  }
  // The whole set is compared, so a fifth inline command fails just as a missing one does.
  EXPECT_EQ(inline_names,
            (std::set<std::string_view>{"blob_cached", "llm_model_set_key", "recover", "unlock"}));
}

TEST(CommandTable, LookupIsExactAndCaseSensitive) {
  for (const auto& spec : command_table()) {
    // Addresses are compared, not contents: the lookup must return the table's own row. The loop
    // therefore has to take the rows by reference, as a copy would have another address.
    ASSERT_EQ(find_command(spec.name), &spec) << spec.name;
  }
  // Near misses of real names: cut short, in other case, or with a character or blank appended.
  // Neither prefixes nor trimming may help a lookup, and the empty name finds nothing.
  for (const char* name : {"loc", "Unlock", "UNLOCK", "zel_stop", "group_delete", "lock_vault", "",
                           "pick_attachment_files_", "llm_model_issue_grant2", "unlock "}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
}

// The order of the arguments is part of the check, because extraction reports the first failure in
// that order. With both passwords missing, change_master must complain about old, not new.
TEST(CommandTable, ArgumentKeysAndKindsOfSelectedRows) {
  struct Case {
    const char* command;
    std::vector<std::pair<std::string_view, ArgKind>> args;
  };
  const Case cases[] = {
      {"change_master", {{"old", ArgKind::Text}, {"new", ArgKind::Text}}},
      {"recover", {{"mnemonic", ArgKind::Text}, {"newPassword", ArgKind::Text}}},
      {"account_passwd",
       {{"local", ArgKind::Text},
        {"domain", ArgKind::Text},
        {"oldPassword", ArgKind::Text},
        {"password", ArgKind::Text}}},
      {"chat_mark",
       {{"user", ArgKind::Text},
        {"conv", ArgKind::Text},
        {"id", ArgKind::Text},
        {"gramId", ArgKind::GramId},
        {"status", ArgKind::I64},
        {"me", ArgKind::Text}}},
      {"ui_kv_set", {{"key", ArgKind::Text}, {"value", ArgKind::OptText}}},
      {"pair_confirm", {{"sas", ArgKind::Text}}},
      {"invite_create",
       {{"groupId", ArgKind::OptText}, {"channelId", ArgKind::OptText}, {"ttlSecs", ArgKind::U64}}},
      {"send_stream",
       {{"sessionId", ArgKind::Text},
        {"text", ArgKind::Text},
        {"channel", ArgKind::Text},
        {"images", ArgKind::OptList},
        {"files", ArgKind::OptList}}},
      {"tray_prefs_set", {{"patch", ArgKind::Value}}},
      {"llm_chat_stream",
       {{"target", ArgKind::Text}, {"messages", ArgKind::Record}, {"streamId", ArgKind::Text}}},
      {"platform", {}},
  };
  for (const Case& c : cases) {
    const auto* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr) << c.command;
    // Each row is reduced to key and kind so that it compares directly with the expected list. An
    // empty list, as for platform, demands a row without arguments.
    std::vector<std::pair<std::string_view, ArgKind>> got;
    for (const auto& arg : spec->args) got.emplace_back(arg.key, arg.kind);
    EXPECT_EQ(got, c.args) << c.command;
  }
}

// Both properties must be off for each name listed. A command that begins to use the application
// handle or a managed state has to leave this list.
TEST(CommandTable, CommandsWithoutHandleOrState) {
  for (const char* name :
       {"node_users", "account_domains", "account_suggest", "ticker_feed", "capture_window", "invite_parse",
        "open_https", "open_external", "pick_expert_package", "pick_attachment_files", "pick_local_directory",
        "pick_plugin_package"}) {
    const auto* spec = find_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_FALSE(spec->takes_app) << name;
    EXPECT_EQ(spec->state, app::ipc::ManagedState::None) << name;
  }
}

}  // namespace
