// The agent registry over agents.json: the order of the six sources, the name rules of the runtime
// sets, the refusals of the change operations, damaged files at start-up and later, failed saves,
// and concurrent saves.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent/app/models/agent_registry.hpp"
#include "agent/app/models/runtime_agent_sets.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::registry_test {

using test_support::read_file;
using test_support::write_file;
namespace {

// The title is built before the name is moved away; in the other order it would be read from a
// moved-from string. spec("writer") gives the name "writer" and the title "writer title", and the
// tests compare against that pattern.
AgentSpec spec(std::string name, std::optional<std::string> model = std::nullopt) {
  AgentSpec s;
  s.title = name + " title";
  s.name = std::move(name);
  s.model = std::move(model);
  return s;
}

// Keeps order and repeats, so comparing the result with a literal list checks the position of the
// entries and any duplicates as well as their presence.
std::vector<std::string> names(const std::vector<AgentSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

class AgentRegistryTest : public testing::Test {
 protected:
  // Names the path only. Nothing exists there until a test writes it or a save creates it, which
  // some tests use to show that no write took place.
  std::filesystem::path file() const { return dir_.path() / "agents.json"; }
  // A test that needs a prepared agents.json must write it before this call, because the stored
  // state is taken up here. The shared pointer lets callables and threads keep the registry for as
  // long as they run.
  std::shared_ptr<AgentRegistry> load() { return load_agents_file(dir_.path()); }

  // Each test gets its own fixture object and so its own directory; no agents.json carries over
  // from one test to the next.
  test_support::TempDir dir_;
};

TEST_F(AgentRegistryTest, EffectiveListKeepsTheOrderOfTheSixSources) {
  AgentsFile stored;
  stored.custom = {spec("writer"), spec("checker")};
  // The first member is the model and the second the enabled flag. The override changes those two
  // values of "explore" but not its place in the list, as specs[1] shows below.
  stored.builtin_overrides["explore"] = BuiltinOverride{"p1", false};
  write_file(file(), write_agents_file(stored));
  auto registry = load();
  registry->set_runtime_team_agents({spec("team_lead")});
  // "zeta" is passed before "alpha", yet a_agent is listed before z_agent below: the order follows
  // the plug-in's key, not the order of either argument.
  registry->refresh_runtime_agents({{"zeta", {spec("z_agent")}}, {"alpha", {spec("a_agent")}}},
                                   {"z_agent", "a_agent"});
  registry->set_runtime_ws_agents({spec("ws_agent")});

  const auto specs = registry->agent_specs_snapshot();
  // Two built-ins, two custom agents in file order, one team agent, two plug-in agents and one
  // workspace agent make the eight names. Comparing the whole vector fixes the order between the
  // sources and inside each.
  EXPECT_EQ(names(specs), (std::vector<std::string>{"general-purpose", "explore", "writer", "checker",
                                                    "team_lead", "a_agent", "z_agent", "ws_agent"}));
  // "general-purpose" has no stored override, so it keeps its default, while its neighbour
  // "explore" takes both values from the file.
  EXPECT_TRUE(specs[0].enabled);
  EXPECT_FALSE(specs[1].enabled);
  EXPECT_EQ(specs[1].model, "p1");
  // The task tool's handle sees the same list.
  EXPECT_EQ(registry->agent_specs_handle()->read(), specs);
  EXPECT_EQ(registry->runtime_plugin_agent_names(), (std::vector<std::string>{"a_agent", "z_agent"}));
}

TEST_F(AgentRegistryTest, RuntimeSetsLeaveOutNamesOfHigherSets) {
  auto registry = load();
  ASSERT_TRUE(registry->save_custom_agent(spec("reviewer")));
  // "reviewer" is now a custom and a team agent at once. Team agents are not filtered against
  // custom ones, which is why the count at the end of this test is 2.
  registry->set_runtime_team_agents({spec("reviewer"), spec("planner")});
  // A plug-in agent named like a custom or team agent is dropped; two plug-ins may bring one name.
  registry->refresh_runtime_agents({{"b_plugin", {spec("reviewer"), spec("shared")}},
                                    {"a_plugin", {spec("planner")}},
                                    {"c_plugin", {spec("shared")}}},
                                   {"reviewer", "shared", "planner"});
  // b_plugin loses "reviewer" and keeps "shared"; a_plugin loses "planner" to the team set;
  // c_plugin keeps its own "shared". The flattened list does not merge the two, so the name
  // appears twice.
  EXPECT_EQ(registry->runtime_plugin_agent_names(), (std::vector<std::string>{"shared", "shared"}));
  EXPECT_EQ(registry->runtime_plugin_agents().count("a_plugin"), 0u);  // nothing left of it
  // Workspace agents: the first of a name wins; names of every higher set are taken.
  auto first = spec("linter");
  // The two "linter" entries differ in ws alone, which lets the test tell which of them was
  // admitted.
  first.ws = "/w1";
  auto second = spec("linter");
  second.ws = "/w2";
  // The second "linter" repeats an admitted name, "shared" belongs to the plug-ins and "explore"
  // is a built-in. That leaves "linter" and "fresh", in the order given.
  registry->set_runtime_ws_agents({first, second, spec("shared"), spec("explore"), spec("fresh")});
  EXPECT_EQ(names(registry->runtime_ws_agents()), (std::vector<std::string>{"linter", "fresh"}));
  EXPECT_EQ(registry->runtime_ws_agents()[0].ws, "/w1");
  // A custom and a team agent of one name both stay; the custom one comes first.
  const auto specs = registry->agent_specs_snapshot();
  EXPECT_EQ(std::ranges::count(names(specs), "reviewer"), 2);
  EXPECT_EQ(registry->find_custom_agent("reviewer")->title, "reviewer title");
}

// Each row calls one operation that must be refused with an exact kind and text. The directory
// starts without agents.json, so its absence at the end shows that no refusal wrote anything.
TEST_F(AgentRegistryTest, ChangeOperationsRefuseBeforeTouchingTheFile) {
  auto registry = load();
  // Gives the plug-in rows a name to collide with. A refresh with no override to prune leaves the
  // disk alone, otherwise the last check of this test would fail.
  registry->refresh_runtime_agents({{"pkg", {spec("plug_agent")}}}, {"plug_agent"});
  struct Case {
    // Printed when a row fails; several rows share most of their error text and would be hard to
    // tell apart without it.
    const char* what;
    // Holding the call as a function delays it until the loop below, so building the table changes
    // nothing in the registry.
    std::function<AppResult<void>()> call;
    AppError error;
  };
  // The default title is valid, so a row that passes a name alone can fail only because of that
  // name. The returned callable copies both the registry pointer and the spec, since it outlives
  // this lambda's locals.
  const auto save = [&](std::string name, std::string title = "标题") {
    auto s = spec(std::move(name));
    s.title = std::move(title);
    return [registry, s] { return registry->save_custom_agent(s); };
  };
  // Shared tail of the name errors. The row with a name of two spaces expects empty brackets
  // before it, which shows that the name is trimmed before it is checked and quoted.
  const std::string snake = "无效：须 snake_case（小写字母开头，仅小写字母/数字/下划线）";
  // The rows cover saves, deletions, a built-in override and a plug-in model. The blank title
  // mixes plain spaces with U+3000, the ideographic space, so blank is not limited to ASCII white
  // space. Deleting tells three cases apart: a built-in and a plug-in agent give BadRequest with
  // different texts, an unknown name gives NotFound.
  const std::vector<Case> cases{
      {"capital", save("Note_taker"), {AppErrorKind::BadRequest, "名称「Note_taker」" + snake}},
      {"digit first", save("1abc"), {AppErrorKind::BadRequest, "名称「1abc」" + snake}},
      {"dash", save("a-b"), {AppErrorKind::BadRequest, "名称「a-b」" + snake}},
      {"empty", save("  "), {AppErrorKind::BadRequest, "名称「」" + snake}},
      {"built-in", save("explore"), {AppErrorKind::BadRequest, "名称「explore」与内置子智能体冲突，换一个"}},
      {"plug-in",
       save("plug_agent"),
       {AppErrorKind::BadRequest, "名称「plug_agent」由插件携带，随插件启停，不能单独创建"}},
      {"blank title", save("note", " \u3000 "), {AppErrorKind::BadRequest, "显示名不能为空"}},
      {"delete built-in",
       [&] { return registry->delete_custom_agent("general-purpose"); },
       {AppErrorKind::BadRequest, "内置子智能体不可删除"}},
      {"delete plug-in",
       [&] { return registry->delete_custom_agent("plug_agent"); },
       {AppErrorKind::BadRequest, "该子智能体由插件携带，卸载插件即移除，不能单独删除"}},
      {"delete missing",
       [&] { return registry->delete_custom_agent("ghost"); },
       {AppErrorKind::NotFound, "子智能体 'ghost'"}},
      {"override of no built-in",
       [&] { return registry->set_builtin_override("ghost", std::nullopt, true); },
       {AppErrorKind::NotFound, "内置子智能体 'ghost'"}},
      {"model of no plug-in agent",
       [&] { return registry->set_plugin_agent_model("ghost", "p"); },
       {AppErrorKind::NotFound, "插件子智能体 'ghost'"}},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    // Must stop the test here, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(AgentRegistryTest, SavesTrimReplaceInPlaceAndRouteBuiltInsToOverrides) {
  auto registry = load();
  // Stored as "note_taker": the spaces around the name are dropped before the rule for names is
  // applied. The later save under the trimmed name therefore meets the same entry.
  ASSERT_TRUE(registry->save_custom_agent(spec(" note_taker ")));
  ASSERT_TRUE(registry->save_custom_agent(spec("other")));
  auto again = spec("note_taker");
  again.title = "  新标题 ";
  ASSERT_TRUE(registry->save_custom_agent(again));
  // The second save of "note_taker" replaced the entry where it stood. Had it been removed and
  // appended, "other" would come first.
  EXPECT_EQ(names(registry->custom_agents_snapshot()), (std::vector<std::string>{"note_taker", "other"}));
  // The title keeps its outer spaces. Only the name is stored trimmed.
  EXPECT_EQ(registry->find_custom_agent("note_taker")->title, "  新标题 ");

  // save_custom_agent refuses a built-in's name, but save_agent accepts it and stores the model
  // and the enabled flag as an override.
  auto builtin = spec("general-purpose", "p9");
  builtin.enabled = false;
  ASSERT_TRUE(registry->save_agent(builtin));
  // Decoded from the bytes on disk rather than asked of the registry, so this proves what a later
  // start would read.
  const auto stored = decode_agents_file(base::as_bytes(read_file(file())));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->builtin_overrides.at("general-purpose"), (BuiltinOverride{"p9", false}));
  // Still "note_taker" and "other": the built-in did not also land in the custom list.
  EXPECT_EQ(stored->custom.size(), 2u);
  // The override shows in the effective list at once, without loading the file again.
  const auto first = registry->agent_specs_snapshot().front();
  EXPECT_EQ(first.name, "general-purpose");
  EXPECT_EQ(first.model, "p9");
  EXPECT_FALSE(first.enabled);
}

TEST_F(AgentRegistryTest, FirstSaveWritesEveryMemberInOrder) {
  auto registry = load();
  // With no file at all the registry starts normally and lists the two built-ins; a missing file
  // is not treated as damage.
  EXPECT_EQ(names(registry->agent_specs_snapshot()),
            (std::vector<std::string>{"general-purpose", "explore"}));
  ASSERT_TRUE(registry->set_builtin_override("explore", std::nullopt, false));
  // Compares the exact bytes: empty sections are written too, a missing model becomes null instead
  // of being left out, the indent is two spaces and no line break follows the last brace.
  EXPECT_EQ(read_file(file()),
            "{\n  \"custom\": [],\n  \"builtin_overrides\": {\n    \"explore\": {\n      \"model\": null,\n"
            "      \"enabled\": false\n    }\n  },\n  \"plugin_overrides\": {}\n}");
}

TEST_F(AgentRegistryTest, DamagedFileAtStartIsSetAsideAndTheBuiltInsAloneAreListed) {
  // A lone opening brace is cut-off JSON and cannot be parsed.
  write_file(file(), "{");
  // Capturing has to start before load(), because the message is printed while the file is being
  // read.
  testing::internal::CaptureStderr();
  auto registry = load();
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_EQ(names(registry->agent_specs_snapshot()),
            (std::vector<std::string>{"general-purpose", "explore"}));
  EXPECT_FALSE(std::filesystem::exists(file()));
  // The damaged bytes are moved, not dropped, so a user can still recover them from the .bad file.
  EXPECT_EQ(read_file(dir_.path() / "agents.json.bad"), "{");
  // Only the start and the final line break are compared; the text between them is the parser's
  // own reason and is left open.
  EXPECT_TRUE(diagnostics.starts_with("[agents] agents.json 解析失败，降级只用内置两条（原文件备份→" +
                                      (dir_.path() / "agents.json.bad").string() + "）："))
      << diagnostics;
  EXPECT_TRUE(diagnostics.ends_with("\n"));
  // The next save writes a fresh file.
  ASSERT_TRUE(registry->save_custom_agent(spec("fresh")));
  // The new file holds the new agent alone; nothing of the damaged one is merged in.
  EXPECT_EQ(names(decode_agents_file(base::as_bytes(read_file(file())))->custom),
            (std::vector<std::string>{"fresh"}));
}

// Damage found at start-up moves the file aside, but damage found during a change refuses the
// change and leaves the file where it is.
TEST_F(AgentRegistryTest, FileDamagedAfterStartIsNeverOverwritten) {
  auto registry = load();
  // The model "p1" gives clear_agent_model_references a reference it could remove, so its refusal
  // below comes from the damaged file and not from having nothing to do.
  ASSERT_TRUE(registry->save_custom_agent(spec("kept", "p1")));
  write_file(file(), "{");
  const auto before = registry->agent_specs_snapshot();
  // Each entry is a different way to change the file. The last one returns a value on success, so
  // it is wrapped to fit the common type and only its error is passed on.
  const std::vector<std::function<AppResult<void>()>> changes{
      [&] { return registry->save_custom_agent(spec("other")); },
      [&] { return registry->set_builtin_override("explore", std::nullopt, false); },
      [&] { return registry->delete_custom_agent("kept"); },
      [&]() -> AppResult<void> {
        auto cleared = registry->clear_agent_model_references("p1");
        if (!cleared) return std::unexpected(cleared.error());
        return {};
      },
  };
  for (const auto& change : changes) {
    auto result = change();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AppErrorKind::Agent);
    // The reason in the brackets varies with the parser, so the fixed words on both sides are
    // checked separately.
    EXPECT_TRUE(result.error().text.starts_with("agents.json 损坏（")) << result.error().text;
    EXPECT_TRUE(result.error().text.ends_with("）——为避免覆盖丢失已拒绝保存；请手工修复或删除该文件"));
  }
  // After four refused changes the file still has its one byte, and the effective list still
  // equals the snapshot taken before them.
  EXPECT_EQ(read_file(file()), "{");
  EXPECT_EQ(registry->agent_specs_snapshot(), before);
}

TEST_F(AgentRegistryTest, FailedSaveLeavesMemoryAsItWas) {
  // A subdirectory of the fixture's directory, so it can be deleted during the test while dir_
  // itself stays in place.
  const auto root = dir_.path() / "root";
  std::filesystem::create_directories(root);
  auto registry = load_agents_file(root);
  ASSERT_TRUE(registry->save_custom_agent(spec("kept")));
  const auto before = registry->agent_specs_snapshot();
  // With its directory gone the file reads as absent, and no save can land.
  std::filesystem::remove_all(root);
  auto saved = registry->save_custom_agent(spec("lost"));
  ASSERT_FALSE(saved);
  // The missing file is no error in itself; it is the write that fails, hence the kind Io and not
  // the Agent kind of a damaged file.
  EXPECT_EQ(saved.error().kind, AppErrorKind::Io);
  EXPECT_FALSE(registry->set_builtin_override("explore", "p", false));
  // Neither "lost" nor the override of "explore" shows up. Memory may take over a change only once
  // it is on disk, or the list would differ from what the next start reads.
  EXPECT_EQ(registry->agent_specs_snapshot(), before);
  EXPECT_EQ(names(registry->custom_agents_snapshot()), (std::vector<std::string>{"kept"}));
}

// Eight threads save eight agents each through one registry. A save reads, changes and rewrites
// the whole file, so two overlapping ones would lose an entry and the counts would fall short.
TEST_F(AgentRegistryTest, ConcurrentSavesAllLand) {
  auto registry = load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. With t * 8 + i the names run
    // from a0 to a63 without a repeat, so no save replaces another.
    threads.emplace_back([registry, t] {
      for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(registry->save_custom_agent(spec("a" + std::to_string(t * 8 + i))));
    });
  }
  // The threads must have ended before the file and the lists are counted.
  for (auto& thread : threads) thread.join();
  const auto stored = decode_agents_file(base::as_bytes(read_file(file())));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->custom.size(), 64u);
  EXPECT_EQ(registry->custom_agents_snapshot().size(), 64u);
  // The 64 saved agents plus the two built-ins.
  EXPECT_EQ(registry->agent_specs_snapshot().size(), 66u);
}

TEST_F(AgentRegistryTest, PluginModelsFollowTheirOverridesAndForgottenPluginsArePruned) {
  auto registry = load();
  registry->refresh_runtime_agents({{"pkg", {spec("helper", "own")}}}, {"helper"});
  // An override with no model is a choice of its own, not the removal of an override: it replaces
  // the plug-in's model "own" with none.
  ASSERT_TRUE(registry->set_plugin_agent_model("helper", std::nullopt));
  EXPECT_EQ(registry->runtime_plugin_agents().at("pkg")[0].model, std::nullopt);
  auto stored = decode_agents_file(base::as_bytes(read_file(file())));
  // at() throws for a missing key, so this checks that the entry exists and that its value is
  // empty.
  EXPECT_EQ(stored->plugin_overrides.at("helper"), std::nullopt);
  // The null has to be in the text, since leaving the key out would read back as no override and
  // bring "own" back.
  EXPECT_NE(read_file(file()).find("\"helper\": null"), std::string::npos);
  // The next refresh applies the override again, over the plug-in's own model.
  registry->refresh_runtime_agents({{"pkg", {spec("helper", "own")}}}, {"helper"});
  EXPECT_EQ(registry->runtime_plugin_agents().at("pkg")[0].model, std::nullopt);
  // Uninstalled: its override leaves the file.
  registry->refresh_runtime_agents({}, {});
  stored = decode_agents_file(base::as_bytes(read_file(file())));
  EXPECT_TRUE(stored->plugin_overrides.empty());
  // The agent is gone from the runtime set as well as its override from the file.
  EXPECT_FALSE(registry->runtime_plugin_agent_lookup("helper"));
}

// The same id is referred to from a custom agent, a built-in override and a plug-in override; one
// call has to clear all three.
TEST_F(AgentRegistryTest, DeletedProviderIsForgottenEverywhereInOneWrite) {
  auto registry = load();
  registry->refresh_runtime_agents({{"pkg", {spec("helper")}}}, {"helper"});
  ASSERT_TRUE(registry->save_custom_agent(spec("mine", "gone")));
  ASSERT_TRUE(registry->set_builtin_override("explore", "gone", true));
  ASSERT_TRUE(registry->set_plugin_agent_model("helper", "gone"));
  auto cleared = registry->clear_agent_model_references("gone");
  ASSERT_TRUE(cleared);
  // True means that at least one reference was removed. The repeated call at the end finds none
  // left and answers false, still as a success.
  EXPECT_TRUE(*cleared);
  const auto stored = decode_agents_file(base::as_bytes(read_file(file())));
  EXPECT_EQ(stored->custom[0].model, std::nullopt);
  // The override entry itself survives and only loses its model; at() would throw if the whole
  // entry had been dropped.
  EXPECT_EQ(stored->builtin_overrides.at("explore").model, std::nullopt);
  EXPECT_EQ(stored->plugin_overrides.at("helper"), std::nullopt);
  EXPECT_EQ(registry->find_custom_agent("mine")->model, std::nullopt);
  EXPECT_EQ(registry->clear_agent_model_references("gone"), false);
}

TEST(RuntimeAgentSets, StepsAsTables) {
  // Overrides: a null model and enabled false; no override leaves an agent as it is.
  auto builtins = builtin_subagent_profiles();
  // Gives the built-in a model of its own, so that an override without a model has something
  // visible to take away.
  builtins[0].model = "own";
  const auto applied =
      apply_builtin_overrides(builtins, {{"general-purpose", {std::nullopt, false}}, {"other", {}}});
  // The override for "other" matches no built-in and adds no entry.
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].model, std::nullopt);
  EXPECT_FALSE(applied[0].enabled);
  EXPECT_EQ(applied[1], builtins[1]);
  // Nothing taken and no overrides: the plug-in's agents unchanged; an empty list of workspace
  // agents stays empty.
  const std::vector<AgentSpec> plugin{spec("x", "m"), spec("y")};
  EXPECT_EQ(filter_plugin_agents(plugin, {}, {}), plugin);
  EXPECT_TRUE(admit_workspace_agents({}, {"x"}).empty());
  // Names compare byte for byte.
  EXPECT_EQ(names(admit_workspace_agents({spec("Explore"), spec("explore")}, {"explore"})),
            (std::vector<std::string>{"Explore"}));
}

TEST(NameLists, FlattenLayersInTheirOrder) {
  // Only the enabled flag matters here, so the other members keep their defaults.
  const auto entry = [](bool enabled) {
    mcp::McpServerEntry e;
    e.enabled = enabled;
    return e;
  };
  EXPECT_TRUE(enabled_connector_names({}, {}, {}).empty());
  // The first layer gives alpha and beta, sorted and without the disabled Zeta. The second adds
  // alpha again, because layers are not merged by name. The third gives Omega, since gamma is
  // disabled.
  EXPECT_EQ(
      enabled_connector_names({{"beta", entry(true)}, {"alpha", entry(true)}, {"Zeta", entry(false)}},
                              {{"alpha", entry(true)}}, {{"gamma", entry(false)}, {"Omega", entry(true)}}),
      (std::vector<std::string>{"alpha", "beta", "alpha", "Omega"}));
  // Upper-case letters sort before lower-case ones in byte order, so Zeta comes before alpha.
  EXPECT_EQ(enabled_connector_names({{"alpha", entry(true)}, {"Zeta", entry(true)}}, {}, {}),
            (std::vector<std::string>{"Zeta", "alpha"}));
  // Plug-ins are taken by key, so "a" with z comes first; inside a plug-in the list keeps its own
  // order, x before y.
  EXPECT_EQ(runtime_plugin_agent_names({{"b", {spec("x"), spec("y")}}, {"a", {spec("z")}}}),
            (std::vector<std::string>{"z", "x", "y"}));
  EXPECT_TRUE(runtime_plugin_agent_names({}).empty());
}

}  // namespace
}  // namespace agent::app::registry_test
