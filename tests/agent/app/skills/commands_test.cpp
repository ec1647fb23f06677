// Custom commands: names from paths, front matter, precedence, the disabled list under concurrent
// toggles, saving and deleting, expansion of arguments, plug-in commands and the four methods.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/skills/command_expand.hpp"
#include "agent/app/skills/command_methods.hpp"
#include "skills_fixture.hpp"
#include "support/log_capture.hpp"

namespace agent::app::skills_test {
namespace {

struct CommandsFixture {
  test_support::TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path repo = dir / "repo";
  std::filesystem::path workspace = repo / "apps/web";
  UserCommandLocations locations = user_commands_locations(dir / "agent", home);

  CommandsFixture() {
    std::filesystem::create_directories(repo / ".git");
    std::filesystem::create_directories(workspace);
  }
  std::filesystem::path user(const std::string& relative) const { return locations.commands_dir / relative; }
};

std::vector<std::string> names_of(const std::vector<UserCommand>& commands) {
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.name);
  return names;
}

TEST(UserCommands, NamesFollowTheRuleAndPaths) {
  for (const std::string& good : std::vector<std::string>{"a", "0-x", "git:commit", std::string(64, 'a')})
    EXPECT_TRUE(is_valid_command_name(good)) << good;
  for (const std::string& bad :
       std::vector<std::string>{"A", "-a", "_a", ":a", "", "a b", "a.b", std::string(65, 'a')})
    EXPECT_FALSE(is_valid_command_name(bad)) << bad;

  CommandsFixture f;
  test_support::LogCapture log;
  write_file(f.user("review/deep.md"), "Deep review\n");
  write_file(f.user("Foo.md"), "x");
  write_file(f.user("foo.MD"), "x");
  write_file(f.user("notes.txt"), "x");
  write_file(f.user("empty.md"), "---\ndescription: \"\"\n---\n");
  const auto commands = load_user_commands(f.locations, std::nullopt);
  EXPECT_EQ(names_of(commands), std::vector<std::string>{"review:deep"});
  EXPECT_EQ(commands[0].description, "Deep review");
  const auto text = log.text();
  EXPECT_NE(text.find("自定义命令文件名不合规，忽略：" + f.user("Foo.md").string()), std::string::npos);
  EXPECT_NE(text.find("自定义命令「empty」描述与正文全空，丢弃："), std::string::npos);
  EXPECT_EQ(text.find("foo.MD"), std::string::npos);
}

TEST(UserCommands, FrontMatterKeysAndBody) {
  struct Case {
    std::string text;
    std::optional<std::string> description;
    std::vector<std::string> skills;
    bool noninteractive;
    std::string body;
  };
  const Case cases[] = {
      {"---\ndescription: 'Hi'\nskills: [\"a\", 'b', , c]\ndisable-noninteractive: Yes\n---\n\nBody\r\nend\n",
       "Hi",
       {"a", "b", "c"},
       true,
       "\nBody\nend"},
      {"\xEF\xBB\xBF---\nskills: a\ndisable-noninteractive: 1\n---\nx", std::nullopt, {"a"}, false, "x"},
      {"---\nskills:\n  - a\n---\n", std::nullopt, {}, false, ""},
      {"---\ndescription: open\nno close\n", "open", {}, false, "---\ndescription: open\nno close\n"},
      {"# Title\n", std::nullopt, {}, false, "# Title\n"},
  };
  for (const auto& c : cases) {
    const auto front = parse_command_file(c.text);
    EXPECT_EQ(front.description, c.description) << c.text;
    EXPECT_EQ(front.skills, c.skills) << c.text;
    EXPECT_EQ(front.disable_noninteractive, c.noninteractive) << c.text;
    EXPECT_EQ(front.body, c.body) << c.text;
  }
}

TEST(UserCommands, UserWinsOverHomeAndNearerWorkspaceDirectories) {
  CommandsFixture f;
  test_support::LogCapture log;
  write_file(f.user("review.md"), "---\ndescription: mine\n---\nuser body");
  write_file(f.workspace / ".agents/commands/review.md", "---\ndescription: ws\n---\nws body");
  write_file(f.home / ".agents/commands/home.md", "home");
  write_file(f.workspace / ".rivid/commands/near.md", "rivid near");
  write_file(f.workspace / ".agents/commands/near.md", "agents near");
  write_file(f.repo / ".agents/commands/far.md", "far");
  write_file(f.repo / ".agents/commands/near.md", "far near");
  write_file(f.dir / ".agents/commands/above.md", "above the repository");
  const auto commands = load_user_commands(f.locations, f.workspace);
  EXPECT_EQ(names_of(commands), (std::vector<std::string>{"review", "home", "near", "far"}));
  EXPECT_EQ(commands[0].source, CommandSource::User);
  EXPECT_EQ(commands[0].body, "user body");
  EXPECT_EQ(commands[1].source, CommandSource::Workspace);
  EXPECT_EQ(commands[2].body, "rivid near");
  EXPECT_NE(log.text().find("自定义命令「review」同名重复，后者忽略：" +
                            (f.workspace / ".agents/commands/review.md").string()),
            std::string::npos);
  // Without a repository above, only the workspace root's own directories are read.
  std::filesystem::remove_all(f.repo / ".git");
  EXPECT_EQ(names_of(load_user_commands(f.locations, f.workspace)),
            (std::vector<std::string>{"review", "home", "near"}));
}

TEST(UserCommands, ThirtyTwoTogglesFromFourThreadsAllLand) {
  CommandsFixture f;
  write_file(f.locations.commands_json, "{broken");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(set_command_enabled(f.locations, "/c/" + std::to_string(t * 8 + i) + ".md", false));
    });
  for (auto& thread : threads) thread.join();
  auto list = read_disabled_commands(f.locations.commands_json);
  EXPECT_EQ(list.size(), 32u);

  ASSERT_TRUE(set_command_enabled(f.locations, "/c/0.md", false));
  EXPECT_EQ(read_disabled_commands(f.locations.commands_json).size(), 32u);
  ASSERT_TRUE(set_command_enabled(f.locations, "/c/0.md", true));
  list = read_disabled_commands(f.locations.commands_json);
  EXPECT_EQ(std::count(list.begin(), list.end(), "/c/0.md"), 0);
  EXPECT_TRUE(read_file(f.locations.commands_json).starts_with("{\n  \"disabled\": [\n    \""));
}

TEST(UserCommands, SaveAndDelete) {
  CommandsFixture f;
  const CommandDraft draft{"review:deep", "  Look deeper ", " <path> ", {"pdf", "xlsx"}, true, "Body"};
  const auto path = save_user_command(f.locations, draft, std::nullopt);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, f.user("review/deep.md"));
  EXPECT_EQ(read_file(*path),
            "---\ndescription: Look deeper\nargument-hint: <path>\nskills: [pdf, xlsx]\n"
            "disable-noninteractive: true\n---\n\nBody");
  const auto loaded = load_user_commands(f.locations, std::nullopt);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].skills, draft.skills);
  EXPECT_EQ(loaded[0].body, "\nBody");

  EXPECT_EQ(save_user_command(f.locations, {"Bad", "d", {}, {}, false, "b"}, std::nullopt).error(),
            "命令名只能用小写字母、数字、下划线、连字符或冒号，以字母或数字开头，不超过 64 个字符");
  EXPECT_EQ(save_user_command(f.locations, {"x", " ", {}, {}, false, "\n"}, std::nullopt).error(),
            "描述与正文不能同时为空");
  EXPECT_EQ(*save_user_command(f.locations, {"x", "d", {}, {}, false, ""}, f.workspace),
            f.workspace / ".agents/commands/x.md");

  EXPECT_EQ(delete_user_command(f.locations.commands_dir, "Bad").error(), "命令名不合规");
  EXPECT_EQ(delete_user_command(f.locations.commands_dir, "ghost").error(), "命令不存在");
  write_file(f.dir / "outside.md", "x");
  std::filesystem::create_symlink(f.dir / "outside.md", f.user("link.md"));
  EXPECT_EQ(delete_user_command(f.locations.commands_dir, "link").error(), "只能删除自定义命令");
  EXPECT_TRUE(std::filesystem::exists(f.dir / "outside.md"));
  ASSERT_TRUE(delete_user_command(f.locations.commands_dir, "review:deep"));
  EXPECT_FALSE(std::filesystem::exists(f.user("review")));
  EXPECT_TRUE(std::filesystem::exists(f.locations.commands_dir));
}

TEST(CommandExpansion, ArgumentsPlaceholdersAndNotice) {
  struct Case {
    std::string body;
    std::string args;
    std::string expected;
  };
  const Case cases[] = {
      {"Review $ARGUMENTS now", "x y", "Review x y now"},
      {"Review $ARGUMENTS now", "", "Review  now"},
      {"Review $ARGUMENTS", " src a b ", "Review  src a b "},
      {"From $1 to $2", "a \"b c\"", "From a to b c"},
      {"From $1 to $2", "a", "From a to "},
      {"From $1 to $2", "a b c", "From a to b"},
      {"$1 and $ARGUMENTS", "x y", "$1 and x y"},
      {"$10", "a", "a0"},
      {"Plain body\n\n", "focus on tests", "Plain body\n\n用户指令：focus on tests"},
      {"Plain body\n\n", "   ", "Plain body\n\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expand_command_arguments(c.body, c.args), c.expected) << c.body << "|" << c.args;

  using Words = std::vector<std::string>;
  EXPECT_EQ(split_command_args("a  b"), (Words{"a", "b"}));
  EXPECT_EQ(split_command_args("\"\" x"), (Words{"", "x"}));
  EXPECT_EQ(split_command_args("it\\'s"), (Words{"it's"}));
  EXPECT_EQ(split_command_args("'a\\b'"), (Words{"a\\b"}));
  EXPECT_EQ(split_command_args("\"unclosed x"), (Words{"unclosed x"}));
  EXPECT_EQ(split_command_args("a\\"), (Words{"a"}));
  EXPECT_EQ(split_command_args("ab\"c d\"e\u3000f"), (Words{"abc de", "f"}));

  const std::vector<std::string> skills = {"pdf", "xlsx"};
  EXPECT_EQ(command_skills_notice(skills),
            "本命令依赖技能：请先调用 load_skill "
            "工具逐一加载（name=\"pdf\"、name=\"xlsx\"），再执行下方命令正文。\n\n");
  EXPECT_EQ(command_skills_notice({}), "");

  std::vector<UserCommand> commands(5);
  const char* names[] = {"plan", "compact", "Plan", "x", "y"};
  for (std::size_t i = 0; i < 5; ++i) commands[i].name = names[i];
  commands[3].disabled = true;
  std::vector<std::string> kept;
  for (const auto& c : drop_reserved_commands(commands)) kept.push_back(c.name);
  EXPECT_EQ(kept, (Words{"Plan", "y"}));
  EXPECT_EQ(reserve_builtin_command_names({"x"}),
            (std::set<std::string, std::less<>>{"compact", "plan", "x"}));
}

TEST(PluginCommands, EnabledPluginsInNameOrderFirstFileWins) {
  test_support::TempDir dir;
  test_support::LogCapture log;
  const auto ops = dir / "plugins/ops";
  write_file(ops / "commands/b.md", "bee");
  write_file(ops / "commands/a.md", "ay");
  write_file(ops / "commands/review.md", "---\nname: review-pr\ndescription: pr\n---\nbody");
  write_file(ops / "commands/x.md", "---\nname: Review_PR\n---\nfalls back");
  write_file(ops / "commands/y.md", "---\nname: x\n---\nsecond x");
  write_file(ops / "commands/notes.MD", "no");
  std::filesystem::create_directories(ops / "commands/sub.md");
  write_file(dir / "plugins/off/commands/hidden.md", "no");
  const std::vector<InstalledPlugin> plugins = {{"zeta", ops, true}, {"off", dir / "plugins/off", false}};
  const auto commands = plugin_commands(plugins);
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.plugin + "/" + c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ops/a", "ops/b", "ops/review-pr", "ops/x"}));
  EXPECT_EQ(commands[3].body, "falls back");
  EXPECT_NE(log.text().find("插件 ops 命令「x」frontmatter name「Review_PR」不合规，回落文件名"),
            std::string::npos);
  // A workspace's plug-in says so in the same line.
  EXPECT_EQ(log.text().find("空间插件 ops"), std::string::npos);
  EXPECT_EQ(plugin_commands(std::vector<InstalledPlugin>{{"ops", ops, true, PluginOrigin::Workspace}}).size(),
            4u);
  EXPECT_NE(log.text().find("空间插件 ops 命令「x」frontmatter name「Review_PR」不合规，回落文件名"),
            std::string::npos);
}

TEST(CommandMethods, ListSaveDeleteToggle) {
  CommandsFixture f;
  write_file(f.user("deploy.md"), "---\ndescription: ship\n---\nrun it");
  write_file(f.workspace / ".agents/commands/lint.md", "lint all");
  const auto plugin_root = f.dir / "plugins/ops";
  write_file(plugin_root / "commands/deploy.md", "---\ndescription: ops deploy\n---\nx");
  const auto ws_plugin = f.workspace / ".agents/plugins/wsp";
  write_file(ws_plugin / "commands/check.md", "check");
  CommandServices services{f.locations,
                           [&] {
                             return std::vector<InstalledPlugin>{{"ops", plugin_root, true}};
                           },
                           [&](const std::filesystem::path&) {
                             return std::vector<InstalledPlugin>{{"wsp", ws_plugin, true}};
                           }};
  const CommandMethods methods(services);

  const auto list = methods.commands_list({std::nullopt, std::nullopt, f.workspace})["commands"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["name"], "check");
  EXPECT_EQ(list[0]["ws"], canonical_path_string(f.workspace));
  EXPECT_EQ(list[1]["source"], "user");
  EXPECT_EQ(list[1]["body"], "run it");
  EXPECT_EQ(
      list[2].dump(),
      R"({"name":"deploy","description":"ops deploy","source":"plugin","plugin":"ops","disabled":false,"editable":false})");
  EXPECT_EQ(list[3]["editable"], false);
  EXPECT_EQ(list[3]["body"], "");
  EXPECT_EQ(list[3]["argumentHint"], nullptr);

  const CommandDraft plan{"plan", "d", {}, {}, false, "b"};
  const AppError refused{AppErrorKind::BadRequest, "该名称是内置命令，不能占用"};
  EXPECT_EQ(methods.commands_save(plan, std::optional<std::filesystem::path>()).error(), refused);
  const CommandMethods bare(CommandServices{});
  EXPECT_EQ(bare.commands_save(plan, std::optional<std::filesystem::path>()).error(), refused);
  const AppError off{AppErrorKind::BadRequest, "自定义命令未启用"};
  EXPECT_EQ(
      bare.commands_save({"x", "d", {}, {}, false, "b"}, std::optional<std::filesystem::path>()).error(),
      off);
  EXPECT_EQ(bare.commands_delete("x").error(), off);
  EXPECT_EQ(bare.commands_toggle("/x", false).error(), off);
  EXPECT_EQ(bare.commands_list({})["commands"].size(), 0u);

  const AppError unregistered{AppErrorKind::NotFound, "workspace 'x'"};
  EXPECT_EQ(methods.commands_save({"x", "d", {}, {}, false, "b"}, std::unexpected(unregistered)).error(),
            unregistered);
  EXPECT_EQ(*methods.commands_toggle(list[1]["path"].get<std::string>(), false), base::Json({{"ok", true}}));
  EXPECT_EQ(methods.commands_list({})["commands"][0]["disabled"], true);
  EXPECT_EQ(*methods.commands_delete("deploy"), base::Json({{"ok", true}}));
  EXPECT_EQ(methods.commands_delete("lint").error().text, "命令不存在");
}

}  // namespace
}  // namespace agent::app::skills_test
