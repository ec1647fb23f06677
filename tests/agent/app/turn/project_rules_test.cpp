// Project rules files: which file of a directory is used, redirects and their containment, the
// size cap, and the section built from the user and workspace files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "agent/app/turn/project_rules.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::project_rules_test {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// UTF-8 bytes of U+FFFD. The cap case expects it in place of a split character, so a cut text can
// be longer than the cap: kRuleFileMaxBytes - 1 letters plus these 3 bytes is two bytes over.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One row: setup fills a fresh directory, and the other fields state what read_rule_file must then
// return for it.
struct RulesCase {
  const char* what;
  // The two directories are siblings, so a rules file in dir can name a real file in outside that
  // a redirect must not reach.
  std::function<void(const fs::path& dir, const fs::path& outside)> setup;
  std::optional<std::string> path;  // relative to the directory; none: no file is used
  std::string text;
  bool truncated = false;
};

TEST(ProjectRules, FileChoiceRedirectsAndCap) {
  const std::string big(200 * 1024, 'r');
  // The letters leave one byte below the cap and 中 takes three bytes in UTF-8, so the cut falls
  // after its first byte.
  const std::string cut = std::string(kRuleFileMaxBytes - 1, 'a') + "中文" + std::string(10, 'b');
  const RulesCase cases[] = {
      {"AGENTS.md wins over CLAUDE.md",
       [](const fs::path& d, const fs::path&) {
         write_file(d / "AGENTS.md", "agents");
         write_file(d / "CLAUDE.md", "claude");
       },
       "AGENTS.md", "agents"},
      {"blank AGENTS.md gives CLAUDE.md",
       [](const fs::path& d, const fs::path&) {
         // Whitespace alone counts as no rules, so the search moves on to the next name instead of
         // returning a blank text.
         write_file(d / "AGENTS.md", " \n\t\n");
         write_file(d / "CLAUDE.md", "claude");
       },
       "CLAUDE.md", "claude"},
      {"only CLAUDE.md", [](const fs::path& d, const fs::path&) { write_file(d / "CLAUDE.md", "c\n"); },
       "CLAUDE.md", "c\n"},
      {"nothing", [](const fs::path&, const fs::path&) {}, std::nullopt, ""},
      {"redirect into a subdirectory",
       [](const fs::path& d, const fs::path&) {
         // Spaces before and after the @ and at the line end do not belong to the target: this
         // line names sub/rules.md.
         write_file(d / "AGENTS.md", "  @ sub/rules.md \n");
         write_file(d / "sub" / "rules.md", "sub rules");
         write_file(d / "CLAUDE.md", "claude");
       },
       "sub/rules.md", "sub rules"},
      {"absolute redirect ignored",
       [](const fs::path& d, const fs::path&) {
         // A refused redirect is not used as rules text either. The result is as if AGENTS.md were
         // not there.
         write_file(d / "AGENTS.md", "@/etc/passwd");
         write_file(d / "CLAUDE.md", "claude");
       },
       "CLAUDE.md", "claude"},
      {"redirect through .. ignored",
       [](const fs::path& d, const fs::path& out) {
         write_file(out / "x", "outside");
         // This becomes @../outside/x, a file that does exist, so the refusal comes from leaving
         // the directory and not from a missing target.
         write_file(d / "AGENTS.md", "@../" + out.filename().string() + "/x");
         write_file(d / "CLAUDE.md", "claude");
       },
       "CLAUDE.md", "claude"},
      {"redirect through a link out ignored",
       [](const fs::path& d, const fs::path& out) {
         write_file(out / "r.md", "outside");
         // The redirect text out/r.md has no .. in it. That the target lies outside shows only
         // once the link is resolved.
         fs::create_directory_symlink(out, d / "out");
         write_file(d / "AGENTS.md", "@out/r.md");
         write_file(d / "CLAUDE.md", "claude");
       },
       "CLAUDE.md", "claude"},
      {"redirect to a missing file ignored",
       [](const fs::path& d, const fs::path&) {
         write_file(d / "AGENTS.md", "@missing.md");
         write_file(d / "CLAUDE.md", "claude");
       },
       "CLAUDE.md", "claude"},
      {"redirect to an empty file stops the search",
       [](const fs::path& d, const fs::path&) {
         write_file(d / "AGENTS.md", "@empty.md");
         // An empty target differs from a blank AGENTS.md: the redirect was followed, so its empty
         // text is the result and CLAUDE.md is not tried.
         write_file(d / "empty.md", "");
         write_file(d / "CLAUDE.md", "claude");
       },
       "empty.md", ""},
      {"a lone @ is no redirect target",
       [](const fs::path& d, const fs::path&) {
         write_file(d / "AGENTS.md", "@");
         write_file(d / "CLAUDE.md", "claude");
       },
       "CLAUDE.md", "claude"},
      {"two lines are text, not a redirect",
       [](const fs::path& d, const fs::path&) { write_file(d / "AGENTS.md", "@a.md\nmore"); }, "AGENTS.md",
       "@a.md\nmore"},
      {"200 KiB file is cut", [&](const fs::path& d, const fs::path&) { write_file(d / "AGENTS.md", big); },
       "AGENTS.md", big.substr(0, kRuleFileMaxBytes), true},
      {"cut inside a three-byte character",
       [&](const fs::path& d, const fs::path&) { write_file(d / "AGENTS.md", cut); }, "AGENTS.md",
       std::string(kRuleFileMaxBytes - 1, 'a') + std::string(kReplacement), true},
      {"a directory named AGENTS.md is skipped",
       [](const fs::path& d, const fs::path&) {
         // The name exists but is no regular file, so a check for existence alone would choose it.
         fs::create_directories(d / "AGENTS.md");
         write_file(d / "CLAUDE.md", "claude");
       },
       "CLAUDE.md", "claude"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so a failure can be matched to its row only through this
    // name.
    SCOPED_TRACE(c.what);
    // A new directory for each row keeps the files and links of one case from deciding another.
    test_support::TempDir tmp;
    const fs::path dir = tmp.path() / "ws";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(dir);
    fs::create_directories(outside);
    c.setup(dir, outside);
    const auto file = read_rule_file(dir, RuleLevel::Workspace);
    // No file at all is a different result from a file with empty text, which the redirect to
    // empty.md returns.
    if (!c.path) {
      EXPECT_FALSE(file);
      continue;
    }
    ASSERT_TRUE(file);
    // After a redirect this is the path of the target, not of the AGENTS.md that named it.
    EXPECT_EQ(file->path, dir / *c.path);
    EXPECT_EQ(file->text, c.text);
    EXPECT_EQ(file->truncated, c.truncated);
    EXPECT_EQ(file->level, RuleLevel::Workspace);
  }
}

TEST(ProjectRules, AFifoIsSkippedWithoutBlocking) {
  test_support::TempDir tmp;
  // Opening a FIFO for reading normally blocks until a writer opens it. None does here, so a
  // reader that opened it plainly would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((tmp.path() / "AGENTS.md").c_str(), 0600), 0);
  EXPECT_FALSE(read_rule_file(tmp.path(), RuleLevel::User));
  write_file(tmp.path() / "CLAUDE.md", "claude");
  const auto file = read_rule_file(tmp.path(), RuleLevel::User);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, tmp.path() / "CLAUDE.md");
  // A redirect to a FIFO is skipped too.
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe.md").c_str(), 0600), 0);
  // The FIFO has to go first: writing to that name while it is still a FIFO would wait for a
  // reader.
  fs::remove(tmp.path() / "AGENTS.md");
  write_file(tmp.path() / "AGENTS.md", "@pipe.md");
  // CLAUDE.md from the earlier step is still there and is chosen once the redirect is dropped.
  EXPECT_EQ(read_rule_file(tmp.path(), RuleLevel::User)->path, tmp.path() / "CLAUDE.md");
}

TEST(ProjectRules, Rendering) {
  const fs::path path = "/w/AGENTS.md";
  // The text is trimmed at both ends before it goes under the heading, and the level picks the
  // words in brackets.
  EXPECT_EQ(render_rule_file(RuleFile{path, "\n  rules \n", RuleLevel::User, false}),
            "Contents of /w/AGENTS.md (user default instructions):\n\nrules");
  // The truncation note names just the file name, while the heading has the full path.
  EXPECT_EQ(render_rule_file(RuleFile{path, "x", RuleLevel::Workspace, true}),
            "Contents of /w/AGENTS.md (workspace instructions):\n\nx\n\n[File truncated: AGENTS.md]");
  // Blank text gives nothing at all, so no heading is left standing without rules under it.
  EXPECT_EQ(render_rule_file(RuleFile{path, " \n", RuleLevel::Workspace, false}), std::nullopt);
  // A list whose one file renders to nothing counts as an empty list, so the section head does not
  // appear either.
  EXPECT_EQ(agents_md_section({RuleFile{path, "", RuleLevel::User, false}}), std::nullopt);
  EXPECT_EQ(agents_md_section({}), std::nullopt);
}

TEST(ProjectRules, UserFileComesFirstInTheSection) {
  test_support::TempDir tmp;
  const fs::path config = tmp.path() / "config";
  const fs::path ws = tmp.path() / "ws";
  write_file(config / "AGENTS.md", "user");
  // The two directories use different file names, which shows that the choice is made for each
  // directory by itself.
  write_file(ws / "CLAUDE.md", "workspace");
  const std::string expected =
      "\n\n# agentsMd\nCodebase and user instructions are shown below. Be sure to adhere to these "
      "instructions. IMPORTANT: These instructions OVERRIDE any default behavior and you MUST follow them "
      "exactly as written.\n\nContents of " +
      (config / "AGENTS.md").string() + " (user default instructions):\n\nuser\n\nContents of " +
      (ws / "CLAUDE.md").string() + " (workspace instructions):\n\nworkspace";
  EXPECT_EQ(project_rules_section(config, ws), expected);
  // Without directories this form gives an empty string, which can be appended as it is. The
  // provider below reports the same state as no value.
  EXPECT_EQ(project_rules_section(std::nullopt, std::nullopt), "");

  // The sub-agent task tool gets the same section for its working directory.
  const ProjectRulesFiles provider(config);
  EXPECT_EQ(provider.rules_for(ws), expected);
  EXPECT_EQ(ProjectRulesFiles(std::nullopt).rules_for(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace agent::app::project_rules_test
