// load_skill in its normal and raw modes and save_skill with its refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/skills/skill_tools.hpp"
#include "skills_fixture.hpp"

namespace agent::app::skills_test {
namespace {

// Calls load_skill and save_skill directly on the hub of a temporary data directory and compares
// their answers, error texts and effects on disk. Each test builds its own fixture, adds the
// skills it needs, then passes JSON arguments and, for loading, a context from context_in. Passing
// no workspace leaves the context without roots, which puts workspace skills out of reach. A
// refusal shows as ok being false with the reason under "error".
ToolContext context_in(const std::optional<std::filesystem::path>& ws, std::string session = "s1") {
  ToolContext ctx;
  if (ws) ctx.roots.push_back(*ws);
  ctx.session_id = std::move(session);
  return ctx;
}

TEST(LoadSkillTool, NormalModeAnswersTheTrimmedBodyOfAnEnabledSkill) {
  SkillsFixture f;
  add_skill(f.ws_skills, "review", "r", "\n\n  Read the diff.\n\n");
  // raw is the string "true" here, not a boolean, and the answer is still the normal one: the
  // trimmed body without its front matter.
  const auto out = load_skill(*f.hub, Json{{"name", "review"}, {"raw", "true"}}, context_in(f.workspace));
  ASSERT_TRUE(out.ok);
  // Comparing dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(out.value.dump(),
            Json({{"text", "Read the diff."},
                  {"name", "review"},
                  {"base_dir", (f.ws_skills / "review").string()},
                  {"source", "workspace"},
                  {"note", "正文中出现的相对路径（scripts/、references/ 等）均相对 base_dir。"}})
                .dump());
  // Without workspace directories workspace skills are not considered; user skills are.
  EXPECT_FALSE(load_skill(*f.hub, Json{{"name", "review"}}, context_in(std::nullopt)).ok);
  // create-skill is not added by this test; it is a built-in skill that loading seeds into the
  // user root.
  EXPECT_TRUE(load_skill(*f.hub, Json{{"name", "create-skill"}}, context_in(std::nullopt)).ok);

  // A missing name and a name that is not a string get the same refusal.
  for (const Json& args : {Json::object(), Json{{"name", 5}}}) {
    const auto missing = load_skill(*f.hub, args, context_in(f.workspace));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, Json({{"error", "缺 name 参数"}}));
  }
}

TEST(LoadSkillTool, DisabledSkillIsRefusedNormallyAndReadRaw) {
  SkillsFixture f;
  const auto dir = add_skill(f.user_root, "demo", "d", "body\n");
  write_file(dir / "run.py", "print(1)\n");
  std::filesystem::create_directories(dir / "scripts");
  // Lies one level down to show that the file list of raw mode stops at the skill's own folder:
  // neither scripts nor inner.py is expected in it.
  write_file(dir / "scripts/inner.py", "x");
  ASSERT_TRUE(f.hub->set_skill_enabled(SkillSource::User, "demo", std::nullopt, false));

  const auto normal = load_skill(*f.hub, Json{{"name", "demo"}}, context_in(std::nullopt));
  EXPECT_FALSE(normal.ok);
  EXPECT_EQ(normal.value["error"], "技能「demo」未启用、无效或不存在；可用技能见系统提示词【可用技能】段");

  const auto raw = load_skill(*f.hub, Json{{"name", "demo"}, {"raw", true}}, context_in(std::nullopt));
  ASSERT_TRUE(raw.ok);
  // Raw mode answers the whole file, front matter included, where normal mode gives the body
  // alone.
  EXPECT_EQ(raw.value["text"], read_file(dir / "SKILL.md"));
  std::map<std::string, std::uint64_t> files;
  for (const auto& file : raw.value["files"]) files[file["name"]] = file["size"];
  // A map makes the check independent of listing order. The 9 is the size in bytes of "print(1)"
  // plus its newline.
  EXPECT_EQ(files, (std::map<std::string, std::uint64_t>{{"SKILL.md", read_file(dir / "SKILL.md").size()},
                                                         {"run.py", 9}}));
  // For a valid skill the key is left out, not set to null.
  EXPECT_FALSE(raw.value.contains("invalid"));

  const auto absent = load_skill(*f.hub, Json{{"name", "ghost"}, {"raw", true}}, context_in(std::nullopt));
  EXPECT_EQ(absent.value["error"], "技能「ghost」不存在（raw 可读停用/无效/被覆盖技能，但目标须存在）");
}

TEST(LoadSkillTool, RawModeCutsLongFilesOnACharacterAndReportsBadOnes) {
  SkillsFixture f;
  // The front matter takes 18 bytes and counts toward the limit, so 65536 - 18 = 65518 letters
  // fill the file exactly.
  const std::string head = "---\nname: big\n---\n";
  // 65536 bytes exactly comes back whole.
  write_file(f.user_root / "big/SKILL.md", head + std::string(65536 - head.size(), 'a'));
  auto raw = load_skill(*f.hub, Json{{"name", "big"}, {"raw", true}}, context_in(std::nullopt));
  EXPECT_EQ(raw.value["text"].get<std::string>().size(), 65536u);
  // One more byte, with a three-byte character across the limit: cut before the character.
  write_file(f.user_root / "big/SKILL.md", head + std::string(65534 - head.size(), 'a') + "中");
  raw = load_skill(*f.hub, Json{{"name", "big"}, {"raw", true}}, context_in(std::nullopt));
  // The character occupies offsets 65534 to 65536 and the limit falls inside it, so 65534 bytes
  // are kept. The notice is added after the cut and is not counted in the limit.
  EXPECT_EQ(raw.value["text"],
            std::string(head) + std::string(65534 - head.size(), 'a') + "…（原文超 64KB 已截断）");

  write_file(f.user_root / "bad-name/SKILL.md", "---\nname: Bad\n---\nx");
  // The lookup goes by the name in the front matter, not by the folder bad-name, and raw mode
  // finds the skill although that name is invalid.
  raw = load_skill(*f.hub, Json{{"name", "Bad"}, {"raw", true}}, context_in(std::nullopt));
  ASSERT_TRUE(raw.ok);
  EXPECT_EQ(raw.value.back(),
            "名称「Bad」不合规（仅小写字母/数字/_/-），修正 SKILL.md 的 name 或目录名后生效");
  EXPECT_EQ(std::prev(raw.value.end()).key(), "invalid");
}

TEST(LoadSkillTool, DirectoryNamesThatAreNotUtf8ComeBackReadable) {
  SkillsFixture f;
  // The byte 0xff cannot occur in UTF-8. Only the folder carries it; the skill itself is called
  // "fine", so it can be asked for normally.
  add_skill(f.user_root, "odd\xff", "d", "b", "fine");
  for (const bool raw : {false, true}) {
    const auto out = load_skill(*f.hub, Json{{"name", "fine"}, {"raw", raw}}, context_in(std::nullopt));
    ASSERT_TRUE(out.ok);
    // By default the JSON library throws when it dumps a string that is not valid UTF-8, so the
    // path must be repaired before it enters the answer.
    EXPECT_NO_THROW((void)out.value.dump());
    EXPECT_NE(out.value["base_dir"].get<std::string>().find("odd\uFFFD"), std::string::npos);
  }
}

TEST(SaveSkillTool, RefusalsWriteNothing) {
  SkillsFixture f;
  add_skill(f.user_root, "taken", "t", "original\n");
  add_skill(f.home_root, "homely", "h");
  add_skill(f.ws_skills, "local", "l");
  const std::string bad_name = "名称不合规：仅小写字母/数字/_/-，≤64";
  struct Case {
    Json args;
    std::string error;
  };
  // The cases also fix the order of the checks. An unknown action with a numeric body reports the
  // body, and "Create" with the bad name "Demo" reports the action, so the order is body, action,
  // name. Actions are case-sensitive, and 65 letters are one too many. The last two skills exist,
  // but outside the user root, which is the only place update looks.
  const Case cases[] = {
      {{{"action", "create"}, {"name", "demo"}}, "缺 body 参数"},
      {{{"action", "x"}, {"body", 1}}, "缺 body 参数"},
      {{{"action", "Create"}, {"name", "Demo"}, {"body", "x"}},
       "未知 action「Create」：只支持 create / update"},
      {{{"action", "create"}, {"name", "../x"}, {"body", "x"}}, bad_name},
      {{{"action", "create"}, {"name", std::string(65, 'a')}, {"body", "x"}}, bad_name},
      {{{"action", "create"}, {"name", "a.b"}, {"body", "x"}}, bad_name},
      {{{"action", "create"}, {"name", "a b"}, {"body", "x"}}, bad_name},
      {{{"action", "create"}, {"body", "x"}}, bad_name},
      {{{"action", "create"}, {"name", "taken"}, {"body", "x"}},
       "同名技能已存在：taken（要改它用 action=update；覆盖前建议先 load_skill raw 读原文与用户确认）"},
      {{{"action", "update"}, {"name", "homely"}, {"body", "x"}},
       "技能「homely」在用户技能根不存在：新建用 action=create；若它在 ~/.agents 或工作空间，按 create-skill "
       "技能的分级改法处理"},
      {{{"action", "update"}, {"name", "local"}, {"body", "x"}},
       "技能「local」在用户技能根不存在：新建用 action=create；若它在 ~/.agents 或工作空间，按 create-skill "
       "技能的分级改法处理"},
  };
  // The root exists by now because "taken" was written into it; iterating a missing directory
  // would throw.
  const auto before = std::distance(std::filesystem::directory_iterator(f.user_root), {});
  for (const auto& c : cases) {
    const auto out = save_skill(*f.hub, c.args);
    EXPECT_FALSE(out.ok) << c.args.dump();
    EXPECT_EQ(out.value, Json({{"error", "save_skill: " + c.error}})) << c.args.dump();
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.user_root), {}), before);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "x"));
  // The entry count cannot reveal an overwritten file, so the text is compared too.
  EXPECT_EQ(read_file(f.user_root / "taken/SKILL.md"), "---\nname: taken\ndescription: t\n---\noriginal\n");
}

TEST(SaveSkillTool, SavedSkillLoadsAtOnce) {
  SkillsFixture f;
  const auto out = save_skill(*f.hub, Json{{"action", "create"}, {"name", "weekly"}, {"body", "Summarise."}});
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value["path"], (f.user_root / "weekly" / "SKILL.md").string());
  EXPECT_EQ(out.value["note"], "已落盘并广播，技能即刻生效（斜杠菜单/设置页/下一轮提示词段）。");
  // Uses the same hub without reopening it, so the new skill has to be visible at once.
  const auto loaded = load_skill(*f.hub, Json{{"name", "weekly"}}, context_in(std::nullopt));
  EXPECT_EQ(loaded.value["text"], "Summarise.");

  const auto spec = SaveSkillTool(f.hub).spec();
  // description is not required, which is why the create call above could omit it.
  EXPECT_EQ(spec.parameters["required"], Json::array({"action", "name", "body"}));
  EXPECT_EQ(spec.parameters["properties"]["action"].dump(),
            R"({"type":"string","enum":["create","update"],"description":"create=新建；update=覆盖改既有"})");
  // Saving goes through approval, while loading is declared read-only.
  EXPECT_EQ(spec.traits.approval, ApprovalMode::OnRequest);
  EXPECT_TRUE(LoadSkillTool(f.hub).spec().traits.read_only);
}

}  // namespace
}  // namespace agent::app::skills_test
