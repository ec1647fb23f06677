// Team profiles as bundle directories: validation, the files written, reading back, listings with
// broken bundles, lookups across workspace and user level, removal, and the save_team member form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "team_rig.hpp"

namespace agent::app::team_bundle_test {
namespace {

using namespace team_rig;

TEST(TeamValidation, FirstFailedRuleIsTheAnswer) {
  struct Case {
    const char* label;
    std::function<void(TeamProfile&)> change;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](TeamProfile&) {}, std::nullopt},
      {"bad id", [](TeamProfile& t) { t.id = "Bad"; }, "团队 id「Bad」无效（规则同专家 id）"},
      {"blank name", [](TeamProfile& t) { t.name = " \u3000"; }, "团队名称不能为空"},
      {"blank charter", [](TeamProfile& t) { t.leader.prompt = "  "; }, "主理人名字与章程不能为空"},
      {"empty leader title is fine", [](TeamProfile& t) { t.leader.title.clear(); }, std::nullopt},
      {"no members", [](TeamProfile& t) { t.members.clear(); }, "至少一名成员"},
      {"cap", [](TeamProfile& t) { t.max_members = 9; }, "成员上限封顶 8"},
      {"limit 0", [](TeamProfile& t) { t.max_members = 0; }, "成员数 2 超过上限 0"},
      {"nine members",
       [](TeamProfile& t) {
         t.members.clear();
         for (int i = 0; i < 9; ++i) t.members.push_back(inline_member("m" + std::to_string(i)));
       },
       "成员数 9 超过上限 8"},
      {"repeat", [](TeamProfile& t) { t.members.push_back(inline_member("a")); }, "成员 id「a」重复"},
      {"device name", [](TeamProfile& t) { t.members[0] = inline_member("com1"); },
       "成员 id「com1」无效（规则同专家 id）"},
      {"reserved", [](TeamProfile& t) { t.members[0] = inline_member("subtask-x"); },
       "成员 id「subtask-x」无效（规则同专家 id）"},
      {"blank expert", [](TeamProfile& t) { t.members[1] = expert_member("b", " "); },
       "成员「b」的 expert 引用为空"},
      {"blank agent", [](TeamProfile& t) { t.members[1] = agent_member("b", ""); },
       "成员「b」的 agent 引用为空"},
  };
  for (const auto& c : cases) {
    TeamProfile profile = team("growth", {inline_member("a"), expert_member("b", "x")});
    c.change(profile);
    EXPECT_EQ(validate_team_profile(profile), c.expected) << c.label;
  }
}

TEST(TeamBundle, WritesStemsManifestAndChartersAndReadsBack) {
  TeamRig rig;
  TeamProfile profile = team("growth", {inline_member("growth-lead"), expert_member("ana", "analyst", "看数"),
                                        agent_member("run", "general-purpose")});
  profile.leader.model = "p1";
  profile.avatar = "🚀";
  profile.tags = {"电商"};
  profile.welcome_prompts = {"开始"};
  profile.disclaimer = "仅供参考";
  profile.author = "我";
  profile.version = "1.0.0";
  auto& deny = std::get<Member::Inline>(profile.members[0]);
  deny.tools = ToolSelection{ToolSelection::Deny{{"shell"}}};
  deny.title = "a\nb";
  rig.save(profile);

  const fs::path dir = rig.teams().root() / "growth";
  // The members' files are the ones member_file_names gives, a member named as the leader's stem
  // told apart from it.
  EXPECT_EQ(member_file_names({"growth-lead", "ana", "run"}, "growth-lead"),
            (std::vector<std::string>{"growth-lead-2.md", "ana.md", "run.md"}));
  const Json manifest = parse(read_file(dir / "zel-expert/expert.json"));
  EXPECT_EQ(
      manifest.dump(),
      R"({"format":"zel-expert-bundle/1","type":"team","profile":{"avatar":"🚀","tags":["电商"],)"
      R"("disclaimer":"仅供参考","welcome_prompts":["开始"],"max_members":8},"agents":["agents/growth-lead.md",)"
      R"("agents/growth-lead-2.md","agents/ana.md","agents/run.md"],"leader":"growth-lead","experts":[]})");
  EXPECT_EQ(
      read_file(dir / "agents/growth-lead-2.md"),
      "---\nname: 名growth-lead\ntitle: a b\ntools-mode: deny\ntools:\n  - shell\nid: growth-lead\n---\n\n"
      "做 growth-lead\n");
  EXPECT_EQ(read_file(dir / "agents/ana.md"),
            "---\nname: 专家成员\ntitle: 顾问\nbrief: 看数\nexpert: analyst\nid: ana\n---\n");
  EXPECT_EQ(read_file(dir / "agents/growth-lead.md"),
            "---\nname: 老王\ntitle: 主理人\nmodel: p1\nid: growth-lead\n---\n\n先拆解再派单\n");

  auto read = parse_team_dir(rig.teams().root(), "growth");
  ASSERT_TRUE(read) << read.error();
  std::get<Member::Inline>(profile.members[0]).title = "a b";
  EXPECT_EQ(*read, profile);

  // One member fewer: its charter goes, other files stay.
  write_file(dir / "agents/notes.txt", "x");
  profile.members.pop_back();
  rig.save(profile);
  EXPECT_FALSE(fs::exists(dir / "agents/run.md"));
  EXPECT_TRUE(fs::exists(dir / "agents/notes.txt"));
}

TEST(TeamBundle, ReadsHandWrittenDirectoriesLeniently) {
  TeamRig rig;
  const fs::path dir = rig.teams().root() / "t";
  write_file(dir / "meta.json", R"({"name":"ignored","display_name":"","icon":"i.png"})");
  write_file(dir / "zel-expert/expert.json",
             R"({"format":"zel-expert-bundle/1","type":"team","leader":"boss","profile":{"max_members":-3},)"
             R"("agents":["agents/boss.md","x/boss","m1.md",7,"both"]})");
  write_file(dir / "agents/boss.md", "---\nmodel: m\n---\n章程\n");
  write_file(dir / "agents/m1.md", "---\nname: A\ntools: [fs_read, grep]\n---\n做事\n");
  write_file(dir / "agents/both.md", "---\nexpert: e1\nagent: g1\nid: b\n---\n");
  auto read = parse_team_dir(rig.teams().root(), "t");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->id, "t");
  EXPECT_EQ(read->name, "ignored");
  EXPECT_EQ(read->avatar, "i.png");
  EXPECT_EQ(read->max_members, 8u);
  EXPECT_EQ(read->leader, (TeamLeader{"ignored", "主理人", "m", "章程"}));
  ASSERT_EQ(read->members.size(), 2u);
  EXPECT_EQ(read->members[0],
            Member(Member::Inline{"m1", "A", "", "做事",
                                  ToolSelection{ToolSelection::Allow{{"fs_read", "grep"}}}, std::nullopt}));
  EXPECT_EQ(read->members[1], Member(Member::ExpertRef{"b", "e1", "", "", ""}));

  struct Broken {
    std::string manifest;
    std::string reason;
  };
  for (const auto& c : std::vector<Broken>{
           {R"({"format":"zel-expert-bundle/1","type":"expert"})", "不是专家团包清单（format/type 不符）"},
           {R"({"format":"zel-expert-bundle/1","type":"team","leader":""})", "包清单缺主理人引用"},
           {R"({"format":"zel-expert-bundle/1","type":"team","leader":"gone"})",
            "章程文件 agents/gone.md 读取失败："},
       }) {
    write_file(dir / "zel-expert/expert.json", c.manifest);
    auto broken = parse_team_dir(rig.teams().root(), "t");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with(c.reason)) << broken.error();
  }
}

TEST(TeamRegistryDirs, ListsWorkspaceTeamsFirstAndKeepsBrokenOnes) {
  TeamRig rig;
  rig.save(team("b", {inline_member("a")}));
  rig.save(team("a", {inline_member("a")}));
  write_file(rig.teams().root() / "c/zel-expert/expert.json",
             R"({"format":"zel-expert-bundle/1","type":"expert"})");
  write_file(rig.teams().root() / "plain-file", "x");
  const auto ws = rig.add_workspace("w1");
  rig.save(team("a", {inline_member("w")}), ws.root);

  const auto entries = list_teams_all_roots(rig.teams());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].workspace, ws);
  EXPECT_EQ(entries[1].view.profile.id, "a");
  EXPECT_EQ(entries[2].view.profile.id, "b");
  TeamProfile placeholder;
  placeholder.id = "c";
  EXPECT_EQ(entries[3].view.profile, placeholder);
  EXPECT_EQ(entries[3].view.invalid, "不是专家团包清单（format/type 不符）");
  const Json view = serialize_team_view(entries[3].view);
  EXPECT_EQ(
      view.dump().find(R"("source":"local","invalid":"不是专家团包清单（format/type 不符）","roster":[])") !=
          std::string::npos,
      true);
  EXPECT_FALSE(serialize_team_view(entries[1].view).contains("invalid"));

  EXPECT_EQ(find_team_entry(entries, "a", std::nullopt)->workspace, std::nullopt);
  EXPECT_EQ(find_team_entry(entries, "a", ws.canonical)->workspace, ws);
  EXPECT_FALSE(find_team_entry(entries, "b", ws.canonical));

  // Lookups: the workspace first, the user level as fall-back.
  EXPECT_EQ(std::get<Member::Inline>((*read_team_bundle(rig.teams(), ws.root, "a"))->members[0]).id, "w");
  const auto other = rig.add_workspace("w2");
  EXPECT_EQ(std::get<Member::Inline>((*read_team_bundle(rig.teams(), other.root, "a"))->members[0]).id, "a");
  EXPECT_EQ(*team_bundle_profile(rig.teams(), "zz"), std::optional<TeamProfile>());
  EXPECT_EQ(team_bundle_profile(rig.teams(), "Bad Id").error(),
            (AppError{AppErrorKind::BadRequest, "团队 id「Bad Id」非法"}));
  EXPECT_EQ(team_bundle_profile(rig.teams(), "c").error().text,
            "团队档案「c」无效：不是专家团包清单（format/type 不符）");
}

TEST(TeamRegistryDirs, RemovalChecksTheIdFirstAndReportsMissingTeams) {
  TeamRig rig;
  rig.save(team("t", {inline_member("a")}));
  EXPECT_TRUE(remove_team_dir(rig.teams(), std::nullopt, "t"));
  EXPECT_FALSE(fs::exists(rig.teams().root() / "t"));
  EXPECT_EQ(remove_team_dir(rig.teams(), std::nullopt, "t").error(),
            (AppError{AppErrorKind::NotFound, "团队 't'"}));
  EXPECT_EQ(remove_team_dir(rig.teams(), std::nullopt, "../x").error().kind, AppErrorKind::BadRequest);
  // A team directory that is a link goes, what it points to stays.
  rig.save(team("real", {inline_member("a")}));
  fs::create_directory_symlink(rig.teams().root() / "real", rig.teams().root() / "linked");
  EXPECT_TRUE(remove_team_dir(rig.teams(), std::nullopt, "linked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(rig.teams().root() / "linked")));
  EXPECT_TRUE(fs::exists(rig.teams().root() / "real/meta.json"));
}

TEST(TeamMemberArg, ConvertsTheToolForm) {
  struct Case {
    std::string json;
    std::size_t position;
    std::optional<Member> expected;
  };
  const ToolSelection all{ToolSelection::All{}};
  const std::vector<Case> cases = {
      {R"({"mode":"inline","name":" A ","prompt":"p"})", 0,
       Member::Inline{"m1", "A", "", "p", all, std::nullopt}},
      {R"({"mode":"inline","name":"B","prompt":"q","tools":{"mode":"nope"},"model":"x"})", 2,
       Member::Inline{"m3", "B", "", "q", all, std::nullopt}},
      {R"({"mode":"inline","name":"B","prompt":"q","tools":{"mode":"deny","names":["shell"]},"id":" k "})", 0,
       Member::Inline{"k", "B", "", "q", ToolSelection{ToolSelection::Deny{{"shell"}}}, std::nullopt}},
      {R"({"mode":"inline","name":"B"})", 0, std::nullopt},
      {R"({"mode":"Inline","name":"B","prompt":"q"})", 0, std::nullopt},
      {R"({"mode":"x"})", 1, std::nullopt},
      {R"({"name":"x"})", 1, std::nullopt},
      {R"([1])", 1, std::nullopt},
      {R"({"mode":"expert","expert":" analyst "})", 0, Member::ExpertRef{"analyst", "analyst", "", "", ""}},
      {R"({"mode":"expert"})", 0, std::nullopt},
      {R"({"mode":"agent","agent":"explore","brief":" 查 ","name":7})", 0,
       Member::AgentRef{"explore", "explore", "", "", "查"}},
  };
  for (const auto& c : cases) EXPECT_EQ(member_from_json(parse(c.json), c.position), c.expected) << c.json;
}

}  // namespace
}  // namespace agent::app::team_bundle_test
