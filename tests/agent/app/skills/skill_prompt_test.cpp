// The skills section of the system prompt, the plug-in configuration it carries, and the pieces
// that choose what it lists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/skills/skill_prompt.hpp"
#include "agent/app/skills/skill_rows.hpp"
#include "skills_fixture.hpp"

namespace agent::app::skills_test {
namespace {

const std::string kHeader =
    "\n\n【可用技能】用户消息以「/技能名 参数」调用技能或口头指名某技能时，先调 load_skill "
    "工具按名加载技能正文，再严格按正文执行（不要凭记忆虚构技能内容）；用户描述的任务若与某技能描述明显匹配，"
    "也可主动加载使用，或提示用户用对应技能：";

// A fixture without the built-in skills in the way: they are switched off.
struct PromptFixture : SkillsFixture {
  PromptFixture() {
    write_file(
        state_file,
        R"({"enabled":{"user:create-skill":false,"user:create-expert":false,"user:create-team":false}})");
    open();
  }
};

TEST(SkillPrompt, SectionListsEffectiveSkillsWithMarksAndNotes) {
  PromptFixture f;
  EXPECT_EQ(skills_prompt_section(*f.hub, std::nullopt, {}, std::nullopt), "");
  add_skill(f.user_root, "mine", "user one");
  EXPECT_EQ(skills_prompt_section(*f.hub, std::nullopt, {}, std::nullopt), kHeader + "\n- mine：user one");

  add_skill(f.ws_skills, "local", "");
  add_skill(f.plugin_skills, "plug", "p");
  const auto expert_root = f.dir / "experts/e1/skills";
  add_skill(expert_root, "own", "o");
  f.hub->set_plugin_skill_roots({f.plugin_skills});
  f.hub->set_expert_skill_roots({{"e1", expert_root}});
  EXPECT_EQ(
      skills_prompt_section(*f.hub, f.workspace, {}, std::nullopt),
      kHeader + "（同名技能以工作空间版本优先）\n- ［工作空间］local：\n- mine：user one\n- ［插件］plug：p");
  EXPECT_EQ(skills_prompt_section(*f.hub, f.workspace, {}, std::string("e1")),
            kHeader + "\n- ［专家自带］own：o\n- ［工作空间］local：\n- mine：user one\n- ［插件］plug：p");
}

TEST(SkillPrompt, MountedNamesFilterAndTheMissingAreNamed) {
  PromptFixture f;
  add_skill(f.user_root, "a", "first");
  add_skill(f.user_root, "off", "switched off");
  ASSERT_TRUE(f.hub->set_skill_enabled(SkillSource::User, "off", std::nullopt, false));
  const std::string missing_tail = " 未安装或未启用——用到时如实告知用户缺什么，不要虚构其内容。）";
  EXPECT_EQ(skills_prompt_section(*f.hub, std::nullopt, {"off", "a", "x", "x"}, std::nullopt),
            kHeader + "\n- a：first\n（挂载缺失：off、x、x" + missing_tail);
  EXPECT_EQ(skills_prompt_section(*f.hub, std::nullopt, {"y"}, std::nullopt),
            kHeader + "\n（挂载缺失：y" + missing_tail);
}

TEST(SkillPrompt, LongListsAndDescriptionsAreCut) {
  PromptFixture f;
  for (int i = 0; i < 33; ++i) add_skill(f.user_root, "s" + std::to_string(100 + i), "d");
  add_skill(f.user_root, "a-exact", std::string(1024, 'x'));
  std::string chinese;
  for (int i = 0; i < 1025; ++i) chinese += "中";
  add_skill(f.user_root, "a-long", chinese);
  const auto text = skills_prompt_section(*f.hub, std::nullopt, {}, std::nullopt);
  EXPECT_NE(text.find("\n- a-exact：" + std::string(1024, 'x') + "\n"), std::string::npos);
  EXPECT_NE(text.find("\n- a-long：" + chinese.substr(0, 1024 * 3) + "…\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n- …另有 3 个技能未列出（用 load_skill 按名加载）"));
  EXPECT_EQ(skill_slash_items(*f.hub, std::nullopt, std::nullopt).size(), 35u);
}

TEST(SkillPrompt, PluginLinesCarryTheirNonSensitiveConfiguration) {
  PromptFixture f;
  add_skill(f.plugin_skills, "plug", "p");
  f.hub->set_plugin_skill_roots({f.plugin_skills});
  const auto root = f.plugin_skills.parent_path();
  struct Case {
    std::string config;
    std::string zel_manifest;
    std::string claude_manifest;
    std::string tail;
  };
  const std::string sensitive_token = R"({"userConfig":[{"key":"token","sensitive":true},{"key":"region"}]})";
  const Case cases[] = {
      {R"({"values":{"region":"cn","token":"secret"}})", sensitive_token, "", "（配置 region=cn）"},
      {R"({"values":{"region":"cn","retries":3,"token":"s"}})", "{}", sensitive_token,
       "（配置 region=cn；retries=）"},
      {R"({"values":{"token":"s"}})", sensitive_token, "", ""},
      {R"({"values":{}})", "", "", ""},
      {R"({"values":[1]})", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root / "config.json");
    std::filesystem::remove_all(root / "zel-plugin");
    std::filesystem::remove_all(root / ".claude-plugin");
    if (!c.config.empty()) write_file(root / "config.json", c.config);
    if (!c.zel_manifest.empty()) write_file(root / "zel-plugin/plugin.json", c.zel_manifest);
    if (!c.claude_manifest.empty()) write_file(root / ".claude-plugin/plugin.json", c.claude_manifest);
    EXPECT_EQ(skills_prompt_section(*f.hub, std::nullopt, {}, std::nullopt),
              kHeader + "\n- ［插件］plug：p" + c.tail)
        << c.config;
  }
}

TEST(SkillRows, SelectionPieces) {
  const std::vector<ExpertSkillRoot> roots = {{"a", "/x/a"}, {"b", "/x/b"}, {"a", "/x/a2"}};
  EXPECT_EQ(expert_skill_dirs(roots, "a"), (std::vector<std::filesystem::path>{"/x/a", "/x/a2"}));
  EXPECT_TRUE(expert_skill_dirs(roots, "A").empty());
  EXPECT_EQ(all_expert_skill_dirs(roots).size(), 3u);

  std::vector<CatalogueEntry> catalogue(3);
  catalogue[0].skill.name = "b";
  catalogue[1].skill.name = "c";
  catalogue[1].skill.invalid = "bad";
  catalogue[2].skill.name = "d";
  catalogue[2].enabled = false;
  const auto listed = listed_skills(catalogue);
  ASSERT_EQ(listed.size(), 1u);
  const std::vector<std::string> mounts = {"a", "b", "a"};
  EXPECT_EQ(missing_mounted_skills(mounts, listed), (std::vector<std::string_view>{"a", "a"}));

  const auto values = Json::parse(R"({"region":"cn","retries":3,"verbose":true,"account":"x"})");
  const std::vector<std::string> sensitive = {"account"};
  EXPECT_EQ(plugin_config_pairs(values, sensitive),
            (std::vector<std::string>{"region=cn", "retries=", "verbose="}));

  Json rows = skill_menu_rows(catalogue);
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<std::string> mounted = {"b", "b"};
  rows = mark_mounted_rows(std::move(rows), mounted);
  EXPECT_EQ(rows[0].dump(),
            R"({"name":"b","description":"","display":null,"invalid":null,"source":"user","mounted":true})");
}

}  // namespace
}  // namespace agent::app::skills_test
