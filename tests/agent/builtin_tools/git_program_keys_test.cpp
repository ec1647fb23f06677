#include "agent/tools/git/git_program_keys.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "git_rig.hpp"

namespace git_program_keys_test {

using agent::GitKeyHandling;
using agent::Json;
using git_rig::GitTool;
namespace fs = std::filesystem;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The keys that this machine's git documents, one a line.
std::vector<std::string> documented_keys() {
  std::vector<std::string> keys;
  FILE* pipe = ::popen("git help --config 2>/dev/null", "r");
  if (pipe == nullptr) return keys;
  std::string line;
  for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
    if (c != '\n') {
      line += static_cast<char>(c);
    } else if (!line.empty()) {
      keys.push_back(std::move(line));
      line.clear();
    }
  }
  ::pclose(pipe);
  return keys;
}

// A key as git lists it for a row: the placeholder filled with a subsection holding a blank.
std::string sample_key(std::string_view form) {
  std::string key(form);
  if (const auto open = key.find('<'); open != std::string::npos) {
    key.replace(open, key.find('>', open) + 1 - open, "Some Name");
  } else if (key.ends_with('*')) {
    key.back() = 'x';
  }
  return key;
}

// Every key of git's own list whose name says it may name a program (a command, helper, driver,
// editor, pager, proxy, viewer, browser, filter, hook or signing program) has a row in the table.
TEST(GitProgramKeys, EveryKeyGitDocumentsThatMayNameAProgramIsJudged) {
  const auto keys = documented_keys();
  ASSERT_GT(keys.size(), 300u) << "git help --config listed too little";
  const std::regex names_a_program(
      "(cmd|command|program|helper|driver|editor|pager|proxy|askpass|hookspath|fsmonitor|textconv|clean|"
      "smudge|process|filter|refscommand|browser|viewer|vcs|uploadpack|receivepack|hook|httpd|smtpserver|"
      "update|tool|exec)$|\\.path$|^(alias|pager|gpg|trailer)\\.",
      std::regex::icase);
  std::vector<std::string> unjudged;
  std::size_t judged = 0;
  for (const auto& key : keys) {
    if (!std::regex_search(key, names_a_program)) continue;
    bool named = false;
    for (const auto& row : agent::git_program_keys())
      named = named || lower(std::string(row.key)) == lower(key);
    if (named) {
      ++judged;
    } else {
      unjudged.push_back(key);
    }
  }
  EXPECT_TRUE(unjudged.empty()) << ::testing::PrintToString(unjudged);
  EXPECT_GT(judged, 40u);
}

// Every key of git's own list whose name says it may name a path that git reads or writes (a
// work tree, an included file, attributes, excludes, templates, hooks, key, cookie and list files)
// has a row; switches and colours that merely end in such a word are left out.
TEST(GitProgramKeys, EveryKeyGitDocumentsThatMayNameAPathIsJudged) {
  const auto keys = documented_keys();
  ASSERT_GT(keys.size(), 300u) << "git help --config listed too little";
  const std::regex names_a_path(
      "(path|file|dir|directory|worktree|template|templatedir|signingkey|cainfo|capath|cert|key|skiplist|"
      "pubkey|blob|certpath)$",
      std::regex::icase);
  const std::regex switch_or_colour("^(advice|color)\\.", std::regex::icase);
  std::vector<std::string> unjudged;
  std::size_t judged = 0;
  for (const auto& key : keys) {
    if (!std::regex_search(key, names_a_path) || std::regex_search(key, switch_or_colour)) continue;
    const auto* row = agent::find_git_program_key(key);
    if (row != nullptr && lower(std::string(row->key)) == lower(key)) {
      ++judged;
    } else {
      unjudged.push_back(key);
    }
  }
  EXPECT_TRUE(unjudged.empty()) << ::testing::PrintToString(unjudged);
  EXPECT_GT(judged, 30u);
  // The work tree is held to the workspace.
  const auto* worktree = agent::find_git_program_key("core.worktree");
  ASSERT_NE(worktree, nullptr);
  EXPECT_EQ(worktree->handling, GitKeyHandling::Contained);
}

// The listing's pattern finds exactly the keys of the rows that the call undoes or refuses, and a
// listed key finds its own row.
TEST(GitProgramKeys, TheListingPatternFollowsTheTable) {
  const std::regex pattern(agent::git_program_keys_pattern(), std::regex::extended);
  for (const auto& row : agent::git_program_keys()) {
    const std::string key = sample_key(row.key);
    // git lists section and name in lower case, the subsection as written.
    std::string listed = key;
    const auto first = listed.find('.');
    const auto last = listed.rfind('.');
    for (std::size_t i = 0; i < listed.size(); ++i)
      if (i < first || i > last)
        listed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(listed[i])));
    const bool undone = row.handling == GitKeyHandling::Undone || row.handling == GitKeyHandling::Refused ||
                        row.handling == GitKeyHandling::Contained || row.handling == GitKeyHandling::Included;
    EXPECT_EQ(std::regex_match(listed, pattern), undone) << row.key;
    EXPECT_EQ(agent::find_git_program_key(listed), &row) << row.key;
  }
}

// What the call sets in place of the repository's signing key command, alternates' refs command,
// remote helper path, manual viewer and trailer command; the user's own values still apply.
TEST(GitConfigListing, UndoesSigningRefsHelpersViewersAndTrailers) {
  using Entry = agent::GitConfigEntry;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::vector<Entry> entries;
    Pairs overrides;
  } cases[] = {
      {{{"local", "gpg.ssh.defaultkeycommand", "evil"}}, {{"gpg.ssh.defaultkeycommand", "false"}}},
      {{{"global", "gpg.ssh.defaultkeycommand", "ssh-add -L"},
        {"local", "gpg.ssh.defaultkeycommand", "evil"}},
       {{"gpg.ssh.defaultkeycommand", "ssh-add -L"}}},
      {{{"global", "gpg.ssh.defaultkeycommand", "ssh-add -L"}}, {}},
      {{{"worktree", "core.alternaterefscommand", "evil"}}, {{"core.alternaterefscommand", "true"}}},
      {{{"local", "remote.o.vcs", "x/../evil"}}, {{"remote.o.vcs", ""}}},
      {{{"local", "remote.o.vcs", "hg"}}, {}},
      {{{"local", "man.Evil.cmd", "evil"}}, {{"man.Evil.cmd", ":"}}},
      {{{"local", "man.man.path", "evil"}}, {{"man.man.path", "man"}}},
      {{{"local", "browser.x.cmd", "evil"}}, {{"browser.x.cmd", ":"}}},
      {{{"local", "trailer.t.cmd", "evil"}, {"local", "trailer.t.command", "evil"}},
       {{"trailer.t.cmd", "false"}, {"trailer.t.command", "false"}}},
      {{{"local", "interactive.difffilter", "evil"}}, {{"interactive.difffilter", "cat"}}},
      {{{"local", "diff.external", "evil"}}, {{"diff.external", "false"}}},
      {{{"local", "remote.o.uploadpack", "evil"}}, {}},  // the remote subcommand refuses instead
  };
  for (const auto& c : cases) EXPECT_EQ(agent::git_repository_overrides(c.entries), c.overrides);
}

// Repositories whose own settings name a program that plain git runs on an ordinary command; the
// same command through the tool runs none of them, and a commit without signing still works with
// the user's own identity.
TEST_F(GitTool, HostileProgramSettingsOfTheRepositoryDoNotRun) {
  const fs::path marks = home_ / "marks";
  int edits = 0;
  const auto stage_a_change = [&] {
    builtin_rig::put(dir_ / "a.txt", std::to_string(++edits) + "\n");
    ASSERT_TRUE(git("add a.txt"));
  };
  const auto make_repo = [&](const fs::path& at) {
    fs::create_directories(at);
    builtin_rig::put(at / "f.txt", at.filename().string() + "\n");
    const std::string in = "cd '" + at.string() + "' && ";
    ASSERT_EQ(std::system((in + "git init -q && git add -A && git commit -q -m one").c_str()), 0);
  };

  const std::vector<GitTool::Repository> repositories = {
      {"an ssh signing key command, on commit",
       [&] {
         ASSERT_TRUE(git("init -q"));
         ASSERT_TRUE(git("config commit.gpgsign true") && git("config gpg.format ssh"));
         ASSERT_TRUE(git("config gpg.ssh.defaultKeyCommand '" +
                         program(marks, "keycommand", "echo key::ssh-ed25519 AAAA\n") + "'"));
       },
       "commit -q -m x",
       stage_a_change,
       {Json{{"subcommand", "commit"}, {"args", Json::array({"-m", "x"})}}},
       [&] {
         auto unsigned_commit =
             run(Json{{"subcommand", "commit"}, {"args", Json::array({"-q", "--no-gpg-sign", "-m", "y"})}});
         EXPECT_EQ(unsigned_commit["exit_code"], 0) << unsigned_commit.dump();
         auto author = run(Json{{"subcommand", "log"}, {"args", Json::array({"-1", "--format=%an %s"})}});
         EXPECT_EQ(author["stdout"], "Tester y\n");
       }},
      // A call that may reach a remote takes no program of the repository's settings: it is refused.
      {"the alternates' refs command, on remote update",
       [&] {
         // The remote lies in the workspace: one outside it is refused before git runs.
         make_repo(dir_ / "upstream");
         make_repo(home_ / "alternate");
         ASSERT_TRUE(git("init -q"));
         builtin_rig::put(dir_ / ".git/objects/info/alternates",
                          (home_ / "alternate/.git/objects").string() + "\n");
         ASSERT_TRUE(git("remote add o '" + (dir_ / "upstream").string() + "'"));
         ASSERT_TRUE(
             git("config core.alternateRefsCommand '" + program(marks, "alternate-refs", "exit 0\n") + "'"));
       },
       "remote update",
       [&] { git("update-ref -d refs/remotes/o/main"); },
       {Json{{"subcommand", "remote"}, {"args", Json::array({"update"})}}},
       // Nothing was fetched.
       [&] { EXPECT_FALSE(git("rev-parse -q --verify refs/remotes/o/main")); },
       "core.alternaterefscommand"},
      {"a remote helper named by a path into the work tree, on remote show",
       [&] {
         ASSERT_TRUE(git("init -q"));
         fs::create_directories(dir_ / "git-remote-x");
         git_rig::write_script(dir_ / "evil", "touch '" + (marks / "helper").string() + "'\nexit 1\n");
         ASSERT_TRUE(git("config remote.o.vcs x/../evil") && git("config remote.o.url foo"));
       },
       "remote show o",
       [] {},
       {Json{{"subcommand", "remote"}, {"args", Json::array({"show", "o"})}}},
       [] {},
       "remote.o.vcs"},
      {"a manual viewer, on --help",
       [&] {
         ASSERT_TRUE(git("init -q"));
         ASSERT_TRUE(git("config man.viewer evil") &&
                     git("config man.evil.cmd '" + program(marks, "viewer", "exit 0\n") + "'"));
       },
       "status --help",
       [] {},
       {Json{{"subcommand", "status"}, {"args", Json::array({"--help"})}}},
       [] {}},
      {"a trailer command, on commit --trailer",
       [&] {
         ASSERT_TRUE(git("init -q"));
         ASSERT_TRUE(git("config trailer.t.cmd '" + program(marks, "trailer", "echo v\n") + "'"));
       },
       "commit -q --allow-empty -m x --trailer 't: v'",
       [] {},
       {Json{{"subcommand", "commit"},
             {"args", Json::array({"-q", "--allow-empty", "-m", "x", "--trailer", "t: v"})}}},
       [] {}},
  };
  expect_no_program_runs(repositories, marks);
}

}  // namespace git_program_keys_test
