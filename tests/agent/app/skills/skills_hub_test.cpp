// The skills registry: scanning roots, precedence and shadowing, the switches in skills.json with
// the "skills" bus event, seeding of the user root, deletion and writing of user skills.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/skills/skill_prompt.hpp"
#include "agent/app/skills/skill_seed.hpp"
#include "base/runtime.hpp"
#include "skills_fixture.hpp"

namespace agent::app::skills_test {
namespace {

// Runs the skills hub over temporary roots and checks which entry wins for a name, what the
// switches do and what ends up on disk. Tests write skill folders, register plug-in, expert or
// extra workspace roots through the hub's setters, then query it by catalogue, by name or through
// the prompt section. Switches are stored in the state file, so reopening the hub shows what
// survives a restart. entry_of picks one entry by name and source, and skills_events collects the
// change events published so far.
const CatalogueEntry* entry_of(const std::vector<CatalogueEntry>& catalogue, std::string_view name,
                               SkillSource source) {
  // The pointer returned refers into the vector passed in, so it is valid only while that vector
  // lives and is not reassigned.
  for (const auto& entry : catalogue)
    if (entry.skill.name == name && entry.source == source) return &entry;
  // A null result lets a test expect that an entry is absent; other callers must be sure of a
  // match before they dereference.
  return nullptr;
}

// Empties the receiver and returns the count carried by each SkillsChanged event, in order of
// arrival. It does not wait, so an event must already be queued when this is called. A message on
// another topic fails the test.
std::vector<std::uint64_t> skills_events(BusReceiver& receiver) {
  std::vector<std::uint64_t> counts;
  while (auto item = receiver.try_receive()) {
    const auto* message = std::get_if<0>(&*item);
    if (!message) continue;
    EXPECT_EQ(message->topic, "skills");
    if (const auto* changed = std::get_if<EventKind::SkillsChanged>(&message->event.kind))
      counts.push_back(changed->count);
  }
  return counts;
}

TEST(SkillsHub, OneNameInUserWorkspaceAndPluginRootsHasOneEffectiveEntry) {
  SkillsFixture f;
  add_skill(f.user_root, "review", "user review");
  add_skill(f.ws_skills, "review", "workspace review");
  add_skill(f.plugin_skills, "review", "plugin review");
  f.hub->set_plugin_skill_roots({f.plugin_skills});
  // The bus works on this runtime's executor, so the runtime is declared first and therefore
  // destroyed after it.
  base::Runtime runtime(base::Runtime::Options{1, 1});
  EventBus bus(runtime.executor());
  // Subscribed before the switch below is thrown, so that its event reaches this receiver.
  auto receiver = bus.subscribe();
  f.hub->set_event_bus(bus);

  auto catalogue = f.hub->skills_catalogue(f.workspace, std::nullopt, false);
  const auto* ws = entry_of(catalogue, "review", SkillSource::Workspace);
  const auto* user = entry_of(catalogue, "review", SkillSource::User);
  const auto* plugin = entry_of(catalogue, "review", SkillSource::Plugin);
  // Guards the dereferences that follow, since a missing entry would be a null pointer.
  ASSERT_TRUE(ws && user && plugin);
  EXPECT_TRUE(ws->effective());
  // No switch is recorded for this skill yet, so it counts as new, and being new does not keep it
  // from taking effect.
  EXPECT_TRUE(ws->is_new);
  EXPECT_TRUE(user->shadowed);
  EXPECT_TRUE(plugin->shadowed);
  EXPECT_EQ(catalogue.front().skill.name, "review");  // the workspace group comes first
  EXPECT_NE(skills_prompt_section(*f.hub, f.workspace, {}, std::nullopt)
                .find("［工作空间］review：workspace review"),
            std::string::npos);

  ASSERT_TRUE(f.hub->set_skill_enabled(SkillSource::Workspace, "review", f.workspace, false));
  // Keyed by the workspace as well as the name: another workspace's review keeps its own switch.
  EXPECT_EQ(read_file(f.state_file), "{\n  \"enabled\": {\n    \"workspace@" +
                                         canonical_path_string(f.workspace) + ":review\": false\n  }\n}");
  // One event in all since subscribing: the switch published it, while building the catalogue and
  // the prompt section published none.
  EXPECT_EQ(skills_events(receiver).size(), 1u);
  // Reassigning the vector invalidates ws, user and plugin from above, so the entries are looked
  // up again from here on.
  catalogue = f.hub->skills_catalogue(f.workspace, std::nullopt, false);
  EXPECT_FALSE(entry_of(catalogue, "review", SkillSource::Workspace)->effective());
  EXPECT_TRUE(
      entry_of(catalogue, "review", SkillSource::User)->shadowed);  // a switched-off skill still hides
  // Switching off the winner does not bring back the skills it hides, so the prompt names no
  // review at all.
  EXPECT_EQ(skills_prompt_section(*f.hub, f.workspace, {}, std::nullopt).find("review"), std::string::npos);

  // The switch survives a restart; without the workspace the user skill is in effect.
  f.open();
  // find_skill answers the winning entry even when it is off, which allows its switch to be read.
  EXPECT_FALSE(f.hub->find_skill("review", f.workspace, std::nullopt)->enabled);
  EXPECT_EQ(f.hub->effective_skill("review", std::nullopt, std::nullopt)->skill.description, "user review");
}

TEST(SkillsHub, ScanReadsNamesFromFrontMatterOrDirectoryAndMarksBadOnes) {
  SkillsFixture f;
  const auto root = f.dir / "root";
  // Written before a-dir although it sorts after it, so the expected order cannot come from the
  // order of creation.
  add_skill(root, "b-dir", "second", "x", "same");
  add_skill(root, "a-dir", "first", "x", "same");
  write_file(root / "Plain/SKILL.md", "no front matter\n");
  // A name key that is present but empty stays empty and invalid; it does not fall back to the
  // folder name as Plain does.
  write_file(root / "empty-name/SKILL.md", "---\nname:\n---\n");
  // The limit is 64 characters: this name is one too long, the next just fits.
  add_skill(root, "long", "", "x", std::string(65, 'a'));
  add_skill(root, "max", "", "x", std::string(64, 'a'));
  // These bytes are not valid UTF-8, so the folder is left out of the result altogether instead of
  // being marked invalid.
  write_file(root / "latin/SKILL.md", "---\nname: latin\n---\n\xff\xfe");
  std::filesystem::create_directories(root / "no-file");
  write_file(root / "file.md", "not a directory");

  const auto skills = scan_skill_root(root);
  std::vector<std::string> names;
  for (const auto& s : skills) names.push_back(s.name);
  // Entries follow the byte order of the folder names: Plain comes first because capitals sort
  // before small letters, then a-dir, b-dir, empty-name, long and max. latin, no-file and file.md
  // yield nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"Plain", "same", "same", "", std::string(65, 'a'),
                                             std::string(64, 'a')}));
  // Without front matter the whole file is the body.
  EXPECT_EQ(skills[0].body, "no front matter\n");
  EXPECT_EQ(skills[0].description, "");
  EXPECT_EQ(skills[0].invalid,
            "名称「Plain」不合规（仅小写字母/数字/_/-），修正 SKILL.md 的 name 或目录名后生效");
  EXPECT_EQ(skills[1].description, "first");
  EXPECT_FALSE(skills[1].invalid);
  // The first folder in scan order keeps the name, so a-dir stays valid and b-dir is the one
  // marked as a duplicate.
  EXPECT_EQ(skills[2].invalid, "与更早的技能「same」重名，本条不生效——请改名区分");
  EXPECT_TRUE(skills[3].invalid);
  EXPECT_TRUE(skills[4].invalid);
  EXPECT_FALSE(skills[5].invalid);
  // A root that does not exist is an empty result, not an error.
  EXPECT_TRUE(scan_skill_root(f.dir / "missing").empty());
}

TEST(SkillsHub, FreshRootIsSeededAndEditsAreKept) {
  SkillsFixture f;
  // Building the catalogue is what seeds the root; opening the hub has not created it.
  auto catalogue = f.hub->skills_catalogue(std::nullopt, std::nullopt, false);
  ASSERT_EQ(catalogue.size(), 3u);
  EXPECT_EQ(catalogue[0].skill.name, "create-expert");
  EXPECT_EQ(catalogue[1].skill.name, "create-skill");
  EXPECT_EQ(catalogue[1].skill.display, "新建技能");
  EXPECT_EQ(catalogue[2].skill.name, "create-team");
  // Exact byte counts pin the seeded texts, so a change to one of them needs a new number here.
  EXPECT_EQ(std::filesystem::file_size(f.user_root / "README.txt"), 633u);
  EXPECT_EQ(std::filesystem::file_size(f.user_root / "create-skill/SKILL.md"), 3576u);
  EXPECT_EQ(std::filesystem::file_size(f.user_root / "create-expert/SKILL.md"), 3248u);
  EXPECT_EQ(std::filesystem::file_size(f.user_root / "create-team/SKILL.md"), 3192u);

  // Four kinds of edit are made before the next catalogue: a rewritten skill, a rewritten README,
  // a folder removed whole, and a folder that has lost only its SKILL.md.
  write_file(f.user_root / "create-skill/SKILL.md", "---\nname: create-skill\n---\nmine\n");
  write_file(f.user_root / "README.txt", "mine");
  std::filesystem::remove_all(f.user_root / "create-expert");
  std::filesystem::remove(f.user_root / "create-team/SKILL.md");
  catalogue = f.hub->skills_catalogue(std::nullopt, std::nullopt, false);
  EXPECT_EQ(read_file(f.user_root / "create-skill/SKILL.md"), "---\nname: create-skill\n---\nmine\n");
  EXPECT_EQ(read_file(f.user_root / "README.txt"), "mine");
  EXPECT_EQ(read_file(f.user_root / "create-expert/SKILL.md"), builtin_skills()[1].text);
  // Seeding goes by the folder, not the file. create-team still has its folder and is left alone,
  // while create-expert, whose folder was gone, is written anew.
  EXPECT_FALSE(std::filesystem::exists(f.user_root / "create-team/SKILL.md"));
  // create-skill and create-expert remain; a folder without SKILL.md gives no entry.
  EXPECT_EQ(catalogue.size(), 2u);

  // A lookup by name does not seed.
  SkillsFixture g;
  EXPECT_TRUE(g.hub->find_skill("create-skill", std::nullopt, std::nullopt) == std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(g.user_root));
}

TEST(SkillsHub, ExpertSkillsComeFirstForTheirSessionAndLastOtherwise) {
  SkillsFixture f;
  const auto expert_root = f.dir / "experts/analyst/skills";
  add_skill(expert_root, "report", "expert report");
  add_skill(f.ws_skills, "report", "workspace report");
  add_skill(expert_root, "only-expert", "mine");
  // Registers the root under the expert's name, the same name the lookup below returns for a
  // session.
  f.hub->set_expert_skill_roots({{"analyst", expert_root}});
  // Ties a session to its expert. Any session other than s-expert has none, which puts expert
  // skills last for it.
  f.hub->set_expert_lookup([](const std::string& session) -> std::optional<std::string> {
    if (session == "s-expert") return "analyst";
    return std::nullopt;
  });

  EXPECT_EQ(f.hub->skill_body_for_call("report", f.workspace, "s-expert")->skill.description,
            "expert report");
  EXPECT_EQ(f.hub->skill_body_for_call("report", f.workspace, "s-plain")->skill.description,
            "workspace report");
  // No other root offers this name, so the search reaches the expert root even for a session
  // without an expert.
  const auto reached = f.hub->skill_body_for_call("only-expert", f.workspace, "s-plain");
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->source, SkillSource::Expert);
  // Without all experts the catalogue has none of them.
  EXPECT_EQ(
      entry_of(f.hub->skills_catalogue(f.workspace, std::nullopt, false), "only-expert", SkillSource::Expert),
      nullptr);
  // Leaving experts out of the catalogue does not unregister their roots.
  EXPECT_EQ(f.hub->expert_skill_roots().size(), 1u);
}

TEST(SkillsHub, ExtraWorkspaceRootsFollowTheWorkspaceOwnRoot) {
  SkillsFixture f;
  const auto extra = f.dir / "ws-plugin/skills";
  add_skill(extra, "lint", "extra lint");
  add_skill(f.user_root, "lint", "user lint");
  // The key is a canonical path, so the added "." disappears and the entry matches f.workspace.
  // The workspace has no skills folder of its own here, which leaves the extra root to supply the
  // skill.
  f.hub->set_extra_workspace_skill_roots({{canonical_path_string(f.workspace / "."), {extra}}});
  const auto found = f.hub->effective_skill("lint", f.workspace, std::nullopt);
  ASSERT_TRUE(found);
  // Skills from an extra root count as workspace skills and so win over the user's.
  EXPECT_EQ(found->source, SkillSource::Workspace);
  EXPECT_EQ(found->skill.description, "extra lint");
}

TEST(SkillsHub, StateFileLoadsOnlyAValidStateAndKeepsUnknownKeysUntilSaved) {
  SkillsFixture f;
  add_skill(f.user_root, "alpha", "a");
  add_skill(f.user_root, "beta", "b");
  // plugin:x belongs to no skill here, and "extra" is not a key the state knows. The first
  // survives the next save, the second does not.
  write_file(f.state_file, R"({"enabled": {"user:alpha": false, "plugin:x": false}, "extra": 1})");
  f.open();
  EXPECT_FALSE(f.hub->find_skill("alpha", std::nullopt, std::nullopt)->enabled);
  ASSERT_TRUE(f.hub->set_skill_enabled(SkillSource::User, "beta", std::nullopt, true));
  EXPECT_EQ(read_file(f.state_file),
            "{\n  \"enabled\": {\n    \"plugin:x\": false,\n    \"user:alpha\": false,\n    \"user:beta\": "
            "true\n  }\n}");

  // Broken JSON, a switch of the wrong type and text after the closing brace each discard the
  // whole state; no part of it is kept.
  for (const std::string bad :
       {"{not json", R"({"enabled": {"user:alpha": "no"}})", R"({"enabled": {}} x)"}) {
    write_file(f.state_file, bad);
    f.open();
    EXPECT_TRUE(f.hub->enabled_state().empty()) << bad;
  }
  // A bad file does not block later changes: the next switch replaces it with a valid one.
  ASSERT_TRUE(f.hub->set_skill_enabled(SkillSource::User, "alpha", std::nullopt, false));
  EXPECT_EQ(read_file(f.state_file), "{\n  \"enabled\": {\n    \"user:alpha\": false\n  }\n}");
}

TEST(SkillsHub, SwitchingRefusesWhatItCannotSwitch) {
  SkillsFixture f;
  add_skill(f.home_root, "homely", "from home");
  add_skill(f.user_root, "Bad", "", "x", "Bad");
  struct Case {
    SkillSource source;
    std::string name;
    std::optional<std::filesystem::path> ws;
    std::string error;
  };
  // Expert and plug-in requests are refused for their source alone: "x" exists nowhere, yet the
  // message does not call it missing. homely is a user skill, so asking for it as a workspace
  // skill finds nothing.
  const Case cases[] = {
      {SkillSource::Expert, "x", std::nullopt, "专家自带技能随专家整体管理，更新或卸载专家时一并处理"},
      {SkillSource::Plugin, "x", std::nullopt, "插件技能随所在插件启停，请到 设置 → 插件 操作"},
      {SkillSource::Workspace, "homely", std::nullopt, "技能「homely」不存在或无效，不可启停"},
      {SkillSource::User, "Bad", std::nullopt, "技能「Bad」不存在或无效，不可启停"},
      {SkillSource::User, "ghost", std::nullopt, "技能「ghost」不存在或无效，不可启停"},
  };
  for (const auto& c : cases) {
    const auto result = f.hub->set_skill_enabled(c.source, c.name, c.ws, false);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error);
  }
  // None of the refusals may leave a state file behind.
  EXPECT_FALSE(std::filesystem::exists(f.state_file));
  // A home skill switches under its user key.
  ASSERT_TRUE(f.hub->set_skill_enabled(SkillSource::User, "homely", std::nullopt, false));
  EXPECT_FALSE(f.hub->enabled_state().at("user:homely"));
}

TEST(SkillsHub, DeleteChecksTheNameAndTheRoot) {
  SkillsFixture f;
  add_skill(f.user_root, "mine", "m");
  add_skill(f.home_root, "homely", "h");
  // Covers an empty name, path separators, a drive colon, "..", spaces at either end and a
  // trailing dot. "a..b" is refused although it would not climb out of the folder.
  for (const std::string bad : {"", "a/b", "a\\b", "c:x", "a..b", " a", "a ", "a."}) {
    const auto result = f.hub->delete_user_skill(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), "技能名「" + bad + "」不合法（不得含路径分隔符、`..`、盘符、首尾空白或尾点）");
  }
  // Skills from the home root are listed as the user's but are not the hub's to delete; the
  // refusal names the folder instead.
  const auto home = f.hub->delete_user_skill("homely");
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error(), "该技能位于用户目录 " + f.home_root.string() + "，请在该目录中删除");
  EXPECT_TRUE(std::filesystem::exists(f.home_root / "homely"));

  // Records a switch first, so that the deletion has one to clear. A later skill of the same name
  // then starts without the old setting.
  ASSERT_TRUE(f.hub->set_skill_enabled(SkillSource::User, "mine", std::nullopt, false));
  ASSERT_TRUE(f.hub->delete_user_skill("mine"));
  EXPECT_FALSE(std::filesystem::exists(f.user_root / "mine"));
  EXPECT_FALSE(f.hub->enabled_state().contains("user:mine"));
  // Deleting a skill that is not there counts as success.
  EXPECT_TRUE(f.hub->delete_user_skill("nowhere"));
}

TEST(SkillsHub, EnableAllWorkspaceSkillsSwitchesValidUnshadowedOnes) {
  SkillsFixture f;
  // With no workspace, or one without skills, the result is 0 and no state file is created.
  EXPECT_EQ(f.hub->enable_all_workspace_skills(std::nullopt), 0u);
  EXPECT_EQ(f.hub->enable_all_workspace_skills(f.workspace), 0u);
  EXPECT_FALSE(std::filesystem::exists(f.state_file));
  add_skill(f.ws_skills, "one", "1");
  add_skill(f.ws_skills, "two", "2");
  add_skill(f.ws_skills, "Bad", "", "x", "Bad");
  ASSERT_TRUE(f.hub->set_skill_enabled(SkillSource::Workspace, "two", f.workspace, false));
  // The result is 1 although two workspace skills are valid, so it must not be read as the number
  // of valid ones. Both are in effect and no longer new afterwards.
  EXPECT_EQ(f.hub->enable_all_workspace_skills(f.workspace), 1u);
  for (const auto& entry : f.hub->skills_catalogue(f.workspace, std::nullopt, false))
    if (entry.source == SkillSource::Workspace && !entry.skill.invalid) {
      EXPECT_TRUE(entry.effective());
      EXPECT_FALSE(entry.is_new);
    }
  // A repeated call finds nothing left to switch.
  EXPECT_EQ(f.hub->enable_all_workspace_skills(f.workspace), 0u);
}

TEST(SkillsHub, WriteUserSkillComposesTheFileAndKeepsOtherFiles) {
  SkillsFixture f;
  add_skill(f.home_root, "homely", "h");
  // Runs of whitespace in the description become single spaces and the ends are trimmed. A newline
  // left in would break the one-line front matter entry.
  const auto dir = f.hub->write_user_skill("create", "demo", "  line one\n  line\ttwo  ", "Body text");
  ASSERT_TRUE(dir);
  // The body lacked a final newline and gets one; the update below already has one and gets no
  // second.
  EXPECT_EQ(read_file(*dir / "SKILL.md"),
            "---\nname: demo\ndescription: line one line two\n---\nBody text\n");
  write_file(*dir / "run.py", "print(1)\n");
  ASSERT_TRUE(f.hub->write_user_skill("update", "demo", "", "new\n"));
  // The empty description replaces the old one; an update does not carry it over.
  EXPECT_EQ(read_file(*dir / "SKILL.md"), "---\nname: demo\ndescription: \n---\nnew\n");
  EXPECT_TRUE(std::filesystem::exists(*dir / "run.py"));
  // 64 characters is the longest name accepted.
  EXPECT_TRUE(f.hub->write_user_skill("create", std::string(64, 'z'), "", "x"));
}

TEST(SkillListRows, PluginRowsNameTheirPluginAndAreNotToggleable) {
  SkillsFixture f;
  add_skill(f.plugin_skills, "report", "r");
  // Hides the create-skill that listing seeds into the user root, which gives the shadowed row
  // checked below.
  add_skill(f.ws_skills, "create-skill", "workspace version");
  f.hub->set_plugin_skill_roots({f.plugin_skills});
  const auto rows = f.hub->skill_list_json(f.workspace);
  std::map<std::string, base::Json> by_key;
  // Names repeat across sources, so the source is made part of the key.
  for (const auto& row : rows)
    by_key[row["source"].get<std::string>() + ":" + row["name"].get<std::string>()] = row;
  const auto& plugin = by_key.at("plugin:report");
  // The plug-in's name is the folder that holds its skills directory: plugins/acme/skills gives
  // acme.
  EXPECT_EQ(plugin["plugin"], "acme");
  EXPECT_EQ(plugin["enabled"], true);
  EXPECT_EQ(plugin["toggleable"], false);
  const auto& shadowed = by_key.at("user:create-skill");
  // enabled is false without any switch being set: the row reports whether the skill is in effect,
  // and a hidden one is not. The description is copied from the row itself, so this comparison
  // does not check its text.
  EXPECT_EQ(shadowed.dump(), base::Json({{"name", "create-skill"},
                                         {"description", shadowed["description"]},
                                         {"source", "user"},
                                         {"plugin", nullptr},
                                         {"path", (f.user_root / "create-skill").string()},
                                         {"enabled", false},
                                         {"toggleable", false},
                                         {"is_new", false},
                                         {"invalid", nullptr},
                                         {"shadowed", true}})
                                 .dump());
  EXPECT_EQ(by_key.at("workspace:create-skill")["is_new"], true);
}

}  // namespace
}  // namespace agent::app::skills_test
