// Market entry summaries with their component rows and presence marks, whether an entry is already
// on this machine, and writing a skill entry's files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/core/plugin_dir_name.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_index.hpp"
#include "agent/app/market/market_local.hpp"
#include "agent/app/market/market_summary.hpp"
#include "agent/app/market/package_files.hpp"
#include "agent/app/market/plugin_components.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_bundle.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "base/json_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::market_summary_test {
namespace {

using base::Json;
using test_support::read_file;
using test_support::write_file;

// Checks how a market entry's payload becomes the summary shown for it, how an entry is recognised
// as already present, and how its files reach the disk. Tests build an entry in memory, plant
// files in a temporary market tree where presence matters, and compare the whole resulting JSON,
// so an added or missing key also fails. The later tests cover the pieces next to this path:
// selecting files from a package, listing an installed plugin's commands and skills, and finding
// experts' skill directories.
struct SummaryFixture {
  test_support::TempDir dir;
  Market market{dir.path() / "config", dir.path() / "skills", dir.path() / "plugins", dir.path() / "tmp"};
  std::filesystem::path skills() const { return dir.path() / "skills"; }
};

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. On a parse
// failure the null Json comes back, and the caller's comparison normally fails as well.
Json json_of(std::string_view text) {
  auto parsed = base::parse_json_text(text, base::decode_json_value);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// Sets just the fields these tests depend on; the rest of MarketEntry keeps its defaults.
MarketEntry entry_of(std::string type, std::string name, Json payload) {
  MarketEntry entry;
  entry.market = "m";
  entry.type = std::move(type);
  entry.name = std::move(name);
  entry.payload = std::move(payload);
  return entry;
}

// The manifest mixes usable and unusable items to pin the fallbacks. Skill "plain" has no front
// matter and takes its directory name, "skills/trail/" has nothing after its last slash and gives
// an empty name, and the number 7 gives no row.
TEST(MarketSummary, PluginEntryWithItsComponentRows) {
  SummaryFixture f;
  const Json manifest{
      {"name", "kit"},
      {"skills", {"skills/review", "skills/plain", "skills/trail/", 7}},
      {"commands", {"commands/deploy.md", "cmd/x.md.md"}},
      {"mcpServers",
       {{"local", {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", 3, "pkg"}}, {"approval", "never"}}},
        {"remote",
         {{"url", "https://r/mcp"},
          {"oauth", true},
          {"auth_inputs", {{{"key", "k"}}}},
          {"description", "d"}}},
        {"bare", {{"type", "stdio"}}}}},
      {"userConfig", {{{"key", "token"}, {"sensitive", true}}}},
      {"authorize_url", "  "},
      {"login_url", "https://login"}};
  // Here the manifest arrives as text inside "files", so the summary has to parse it first; the
  // last case of this test passes it as an object under "manifest" instead.
  const Json payload{{"files",
                      {{"zel-plugin/plugin.json", manifest.dump()},
                       {"skills/review/SKILL.md", "---\nname: code-review\ndescription: 审查\n---\n"},
                       {"skills/plain/SKILL.md", "no front matter"},
                       {"commands/deploy.md", "---\nname: Deploy Now\ndescription: 发布\n---\n"}}}};
  const Json summary = market_entry_summary(f.market, entry_of("plugin", "kit", payload));
  // Commands are named after their path, not their front matter: deploy.md stays "deploy" despite
  // "Deploy Now", and x.md.md loses both suffixes to become "x". In the mcp rows the endpoint
  // joins the command with its string arguments, so the 3 disappears and "npx -y pkg" remains. A
  // url without a type means http, and a missing approval becomes on_request. The blank
  // authorize_url gives null and does not fall through to login_url.
  const Json expected = json_of(R"({
    "files": ["zel-plugin/plugin.json", "skills/review/SKILL.md", "skills/plain/SKILL.md", "commands/deploy.md"],
    "components": {
      "skills": [{"name": "code-review", "description": "审查"}, {"name": "plain", "description": ""},
                 {"name": "", "description": ""}],
      "mcp": [
        {"name": "local", "type": "stdio", "endpoint": "npx -y pkg", "env": {},
         "run": {"type": "stdio", "command": "npx", "args": ["-y", "pkg"], "env": []}, "approval": "never", "oauth": false,
         "auth_inputs": null, "description": null},
        {"name": "remote", "type": "http", "endpoint": "https://r/mcp",
         "run": {"type": "http", "url": "https://r/mcp", "headers": []}, "approval": "on_request", "oauth": true,
         "auth_inputs": [{"key": "k"}], "description": "d"},
        {"name": "bare", "type": "stdio", "endpoint": "", "env": {},
         "run": {"type": "stdio", "command": "", "args": [], "env": []}, "approval": "on_request", "oauth": false,
         "auth_inputs": null, "description": null}],
      "commands": [{"name": "deploy", "description": "发布"}, {"name": "x", "description": ""}],
      "hooks": []
    },
    "user_config": [{"key": "token", "sensitive": true}],
    "plugin_authorize_url": null
  })");
  EXPECT_EQ(summary, expected) << summary.dump(2);

  // A manifest text that does not parse leaves "files" alone.
  const Json broken{{"files", {{"zel-plugin/plugin.json", "{"}, {"x", "y"}}}};
  // The file list holds the keys without their contents, and neither components nor user_config
  // appears when the manifest is unreadable.
  EXPECT_EQ(market_entry_summary(f.market, entry_of("plugin", "kit", broken)),
            Json({{"files", {"zel-plugin/plugin.json", "x"}}}));
  // A number as authorize_url lets login_url stand in.
  Json numbered = manifest;
  numbered["authorize_url"] = 5;
  const Json with_login{{"manifest", numbered}};
  EXPECT_EQ(market_entry_summary(f.market, entry_of("plugin", "kit", with_login))["plugin_authorize_url"],
            "https://login");
}

// Covers the three sources of a "local" mark in a team summary: files in the package, files on
// this machine, and the connector lookup.
TEST(MarketSummary, TeamEntryWithRosterAndEquipment) {
  SummaryFixture f;
  // Stands in for the hub: it knows one connector, so "other" must come out as not local.
  f.market.attach_connector_lookup([](std::string_view name) { return name == "hub-known"; });
  write_file(f.skills() / "user-only" / "SKILL.md", "---\nname: user-only\n---\n");
  // "-y--ool" is the directory name for "My Tool": M, the blank and T each become a hyphen. The
  // manifest sits under .claude-plugin, so that location counts as an installed plugin too,
  // besides the zel-plugin one used elsewhere.
  write_file(f.dir.path() / "plugins" / "-y--ool" / ".claude-plugin" / "plugin.json", "{}");
  const Json manifest{{"format", "zel-expert-bundle/1"},
                      {"type", "team"},
                      {"mcpServers", {{"hub-known", {{"url", "https://h"}, {"description", "已知"}}}}},
                      {"login_url", "https://team-login"},
                      {"profile",
                       {{"id", "crew"},
                        {"description", "团队"},
                        {"skills", {"notes", "user-only", "absent"}},
                        {"connectors", {"hub-known", "other"}},
                        {"plugins", {"My Tool", "missing"}},
                        {"leader", {{"name", "Lead"}, {"title", "主理人"}, {"prompt", "charter"}}},
                        {"members",
                         {{{"id", "analyst"}, {"title", "分析"}, {"brief", "b"}},
                          {{"id", "m2"}, {"name", "   "}},
                          {{"id", "m3"}, {"name", "Named"}, {"expert", "x"}}}}}}};
  // Only "notes" travels with the package. That makes it both bundled and local although it is not
  // on disk, whereas "user-only" is local purely through the skills directory.
  const Json payload{{"manifest", manifest},
                     {"files", {{"skills/notes/SKILL.md", "---\nname: notes\ndescription: 笔记\n---\n"}}}};
  const Json summary = market_entry_summary(f.market, entry_of("expert", "crew", payload));
  // "members" is 3 because the leader is not counted, while the roster has four rows with the
  // leader first. A member's name falls back to its id when absent ("analyst") or blank ("m2").
  // The approval default is spelled "on-request" here, with a hyphen, unlike the plugin rows'
  // "on_request".
  const Json expected = json_of(R"({
    "bundle_type": "team", "description": "团队", "tags": null,
    "skills": [{"name": "notes", "description": "笔记", "bundled": true, "local": true},
               {"name": "user-only", "description": null, "bundled": false, "local": true},
               {"name": "absent", "description": null, "bundled": false, "local": false}],
    "connectors": [{"name": "hub-known", "description": "已知", "local": true},
                   {"name": "other", "description": "", "local": false}],
    "plugins": [{"name": "My Tool", "local": true}, {"name": "missing", "local": false}],
    "mcp": [{"name": "hub-known", "kind": "http", "endpoint": "https://h",
             "run": {"type": "http", "url": "https://h", "headers": []}, "approval": "on-request",
             "auth_inputs": null, "description": "已知"}],
    "expert_authorize_url": "https://team-login",
    "welcome_prompts": null,
    "members": 3,
    "roster": [{"name": "Lead", "title": "主理人", "leader": true},
               {"name": "analyst", "title": "分析", "brief": "b", "expert": null, "agent": null},
               {"name": "m2", "title": null, "brief": null, "expert": null, "agent": null},
               {"name": "Named", "title": null, "brief": null, "expert": "x", "agent": null}],
    "prompt": null, "charter": "charter", "disclaimer": null, "author": null, "version": null
  })");
  EXPECT_EQ(summary, expected) << summary.dump(2);
  // Without a hub no connector is local.
  Market bare(f.dir.path() / "config", f.skills(), f.dir.path() / "plugins", f.dir.path() / "tmp");
  // This second Market uses the same directories but never gets a lookup, so even "hub-known" is
  // not local.
  EXPECT_EQ(market_entry_summary(bare, entry_of("expert", "crew", payload))["connectors"][0]["local"], false);
}

TEST(MarketSummary, ConnectorAndOtherEntries) {
  SummaryFixture f;
  // "streamable-http" is reported as plain "http". The run part lists header names without their
  // values, so "a" appears and "b" does not. The oauth value is a string rather than a boolean and
  // therefore reads as false.
  const Json http{
      {"transport", {{"type", "streamable-http"}, {"url", "https://s"}, {"headers", {{"a", "b"}}}}},
      {"oauth", "yes"},
      {"approval", "never"}};
  EXPECT_EQ(
      market_entry_summary(f.market, entry_of("connector", "c", http)),
      json_of(
          R"({"transport":{"type":"http","url":"https://s"},"run":{"type":"http","url":"https://s","headers":["a"]},)"
          R"("auth_inputs":null,"oauth":false,"approval":"never"})"));
  const Json stdio{{"transport", {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y"}}}},
                   {"auth_inputs", Json::array()}};
  // A stdio transport carries an "env" object even when the payload has none.
  EXPECT_EQ(market_entry_summary(f.market, entry_of("connector", "c", stdio))["transport"],
            json_of(R"({"type":"stdio","command":"npx","args":["-y"],"env":{}})"));
  // An entry type without a summary of its own yields an empty object, not null or an error.
  EXPECT_EQ(market_entry_summary(f.market, entry_of("theme", "t", Json::object())), Json::object());
  // A command without a type is the stdio connector that the install writes.
  EXPECT_EQ(server_transport_summary(Json{{"command", "npx"}}),
            (std::pair<std::string, std::string>{"stdio", "npx"}));
  // An agent without an id is dropped, and one without a title shows its id instead.
  EXPECT_EQ(inline_agent_summaries(Json::array({Json{{"id", "x"}}, Json{{"title", "no id"}}})),
            json_of(R"([{"id":"x","title":"x","description":""}])"));
}

// Each type is asked before and after its trace is created, so a true result can only come from
// the file or registry entry just added.
TEST(MarketLocal, PresenceByType) {
  SummaryFixture f;
  const auto experts = std::make_shared<ExpertRegistry>(f.dir.path() / "experts");
  const auto teams = std::make_shared<TeamRegistry>(f.dir.path() / "teams");
  EXPECT_FALSE(entry_present_locally(f.market, "skill", "notes"));
  write_file(f.skills() / "notes" / "SKILL.md", "---\nname: notes\n---\n");
  EXPECT_TRUE(entry_present_locally(f.market, "skill", "notes"));
  EXPECT_FALSE(entry_present_locally(f.market, "plugin", "Web Search"));
  // "Web Search" maps to "-eb--earch": the capitals and the blank become hyphens, one for one.
  write_file(f.dir.path() / "plugins" / "-eb--earch" / "zel-plugin" / "plugin.json", "{}");
  EXPECT_TRUE(entry_present_locally(f.market, "plugin", "Web Search"));
  // Lower-case letters, digits, underscores and hyphens pass through unchanged.
  EXPECT_EQ(plugin_dir_name("web_search-2"), "web_search-2");
  EXPECT_FALSE(entry_present_locally(f.market, "connector", "c"));
  // No registries are attached yet, and the question must still be answered, with false.
  EXPECT_FALSE(entry_present_locally(f.market, "expert", "crew"));
  f.market.attach_registries(experts, teams);
  TeamProfile team;
  team.id = "crew";
  team.name = "Crew";
  team.leader.name = "L";
  team.leader.prompt = "p";
  team.members.push_back(
      Member{team_member::Inline{"m1", "M", "", "p", ToolSelection{ToolSelection::All{}}, std::nullopt}});
  ASSERT_TRUE(write_team_bundle(*teams, std::nullopt, team));
  // The team bundle is found under type "expert", because team packages are published as expert
  // entries, as in the roster test. The type "team" itself is not recognised, as the next check
  // shows.
  EXPECT_TRUE(entry_present_locally(f.market, "expert", "crew"));
  EXPECT_FALSE(entry_present_locally(f.market, "team", "crew"));
}

TEST(MarketLocal, WritingASkillEntry) {
  SummaryFixture f;
  // Turns the result into text: an empty string means the files were written, anything else is the
  // error message.
  const auto failure = [&](Json files) {
    auto written = write_entry_files(f.market, entry_of("skill", "s", Json{{"files", files}}));
    return written ? std::string() : written.error();
  };
  // Two separate refusals: "files" that is not an object counts as missing, while an object
  // without keys counts as empty.
  EXPECT_EQ(failure(Json("text")), "技能条目「s」缺少 inline files");
  EXPECT_EQ(failure(Json::object()), "技能条目「s」的 files 为空");
  EXPECT_FALSE(std::filesystem::exists(f.skills() / "s"));
  EXPECT_EQ(failure(Json{{"a.md", "x"}}), "技能条目「s」缺少 SKILL.md");
  // SKILL.md is supplied here so that the missing-file check passes and the illegal path is what
  // refuses the entry.
  EXPECT_EQ(failure(Json{{"SKILL.md", "x"}, {"../evil.md", "x"}}),
            "条目「s」文件键非法：「../evil.md」含非法路径段（.. / 根等）");
  // Every key is checked before any file is written: a refused entry leaves nothing, not even an
  // earlier key's file (a SKILL.md alone would be a skill, and on).
  EXPECT_FALSE(std::filesystem::exists(f.skills() / "s"));
  EXPECT_EQ(failure(Json{{"SKILL.md", 5}}), "条目「s」文件 SKILL.md 的内容不是字符串");

  // A backslash in a key is treated as a separator, so "scripts\tool.py" must land in the scripts
  // directory rather than in a file with a backslash in its name.
  ASSERT_EQ(failure(Json{{"SKILL.md", "v1"}, {"scripts/run.py", "print()"}, {"scripts\\tool.py", "t"}}), "");
  EXPECT_EQ(read_file(f.skills() / "s" / "scripts" / "run.py"), "print()");
  EXPECT_EQ(read_file(f.skills() / "s" / "scripts" / "tool.py"), "t");
  // Writing again replaces the whole set: run.py is not in the second version and must disappear,
  // tool.py is overwritten, and scripts remains because it is still in use.
  ASSERT_EQ(failure(Json{{"SKILL.md", "v2"}, {"scripts\\tool.py", "t2"}}), "");
  EXPECT_EQ(read_file(f.skills() / "s" / "SKILL.md"), "v2");
  EXPECT_FALSE(std::filesystem::exists(f.skills() / "s" / "scripts" / "run.py"));
  EXPECT_EQ(read_file(f.skills() / "s" / "scripts" / "tool.py"), "t2");
  EXPECT_TRUE(std::filesystem::is_directory(f.skills() / "s" / "scripts"));
}

TEST(MarketPackagePieces, PackageFilesBelowTheRoot) {
  // The root-level meta.json and the deeper skills/a/meta.json have the same file name on purpose,
  // and other.txt lies outside the "pdf/" root.
  const PackageEntries entries = {{"pdf/zel-plugin/plugin.json", "m"},
                                  {"pdf/meta.json", "x"},
                                  {"pdf/config.json", "c"},
                                  {"pdf/skills/a/SKILL.md", "s"},
                                  {"pdf/skills/a/meta.json", "deep"},
                                  {"other.txt", "o"}};
  // The root's meta.json and config.json are left out and the nested meta.json stays, so the
  // filter looks at the whole relative path, not the file name. Results carry paths relative to
  // the root.
  const std::vector<PackageFile> plugin = {
      {"skills/a/SKILL.md", "s"}, {"skills/a/meta.json", "deep"}, {"zel-plugin/plugin.json", "m"}};
  EXPECT_EQ(plugin_package_files(entries, "pdf/"), plugin);
  // Differs from the plugin list in one row: an expert package keeps its root config.json.
  const std::vector<PackageFile> expert = {{"config.json", "c"},
                                           {"skills/a/SKILL.md", "s"},
                                           {"skills/a/meta.json", "deep"},
                                           {"zel-plugin/plugin.json", "m"}};
  EXPECT_EQ(expert_package_files(entries, "pdf/"), expert);
  // An empty root means the package lies at the top of the archive, and meta.json is still removed
  // there.
  EXPECT_EQ(expert_package_files({{"meta.json", "x"}, {"a", "b"}}, ""),
            (std::vector<PackageFile>{{"a", "b"}}));
  // The root's own directory entry leaves an empty remainder and so has no relative name.
  EXPECT_FALSE(package_relative_name("pdf/", "pdf/"));
}

TEST(MarketPackagePieces, InstalledPluginComponentRows) {
  SummaryFixture f;
  const auto root = f.dir.path() / "plugins" / "kit";
  write_file(root / "commands" / "Deploy.md", "---\nname: deploy\n---\n");
  // "Deploy Now" is not taken as the command name, so the row uses the file stem "Ship" but keeps
  // the description. In Deploy.md the front matter name "deploy" does win over the stem.
  write_file(root / "commands" / "Ship.md", "---\nname: Deploy Now\ndescription: d\n---\n");
  // Only the final .md is removed, which gives "a.b".
  write_file(root / "commands" / "a.b.md", "no front matter");
  write_file(root / "commands" / "notes.txt", "not a command");
  write_file(root / "skills" / "PDF" / "SKILL.md", "---\nname: Pdf Tools\n---\n");
  write_file(root / "skills" / "plain" / "SKILL.md", "body");
  // A skill directory without SKILL.md must not produce a row.
  std::filesystem::create_directories(root / "skills" / "empty");
  Json commands = collect_plugin_command_entries(root / "commands");
  // Directory iteration order is unspecified, so rows are sorted before comparing. The order is by
  // byte, which puts "Ship" before "a.b".
  std::sort(commands.begin(), commands.end(),
            [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
  EXPECT_EQ(commands, json_of(R"([{"name":"Ship","description":"d"},{"name":"a.b","description":""},
                                   {"name":"deploy","description":""}])"));
  Json skills = collect_plugin_skill_entries(root / "skills");
  std::sort(skills.begin(), skills.end(), [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
  EXPECT_EQ(skills, json_of(R"([{"name":"Pdf Tools","description":""},{"name":"plain","description":""}])"));
  // The row above displays "Pdf Tools", yet this function answers with the directory name.
  EXPECT_EQ(plugin_skill_name(root / "skills" / "PDF"), "PDF");
  // A plugin without a skills directory gives an empty list, not an error.
  EXPECT_TRUE(collect_plugin_skill_entries(root / "missing").empty());
}

TEST(MarketPackagePieces, ExpertSkillRootsKeepTheGivenOrder) {
  SummaryFixture f;
  const auto experts = f.dir.path() / "experts";
  std::filesystem::create_directories(experts / "b" / "skills");
  // A regular file named "skills" must be skipped, so expert "a" gives no root.
  write_file(experts / "a" / "skills", "a file, not a directory");
  std::filesystem::create_directories(experts / "c" / "skills");
  // The ids are deliberately not in alphabetical order: c, a, b must give c then b.
  const auto roots = expert_skill_roots({"c", "a", "b"}, experts);
  // Fatal on a mismatch, since the lines below index both elements.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], (ExpertSkillRoot{"c", experts / "c" / "skills"}));
  EXPECT_EQ(roots[1].expert_id, "b");
}

}  // namespace
}  // namespace agent::app::market_summary_test
