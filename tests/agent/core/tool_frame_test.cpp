// The tool frame: specs, the registry and the turn's selection, the guards and the turn values.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/core/agent_profiles.hpp"
#include "agent/core/compaction.hpp"
#include "agent/core/extractions.hpp"
#include "agent/core/guards.hpp"
#include "agent/core/tool_registry.hpp"
#include "agent/core/tool_selection.hpp"
#include "support/temp_dir.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

// The least a tool needs: a name for the registry to file it under. Tests that use it compare
// pointers or names and never run call.
class FakeTool final : public Tool {
 public:
  explicit FakeTool(std::string name) : name_(std::move(name)) {}
  ToolSpec spec() const override { return tool_spec_new(name_, "d"); }
  boost::asio::awaitable<ToolCallResult> call(Json, const ToolContext&) override { co_return ToolOutput{}; }

 private:
  std::string name_;
};

// The builders return a changed copy and leave the spec they were given alone. They also do not
// check what they are given: an array is taken as parameters although the default is an object
// schema.
TEST(ToolSpec, DefaultsAndBuilders) {
  const ToolSpec spec = tool_spec_new("x", "");
  EXPECT_EQ(spec.parameters.dump(), R"({"type":"object"})");
  EXPECT_EQ(spec.traits, ToolTraits{});
  EXPECT_FALSE(spec.user_interactive);
  ToolTraits traits;
  traits.high_risk = true;
  const ToolSpec changed = tool_spec_with_traits(tool_spec_with_params(spec, Json::array()), traits);
  EXPECT_TRUE(changed.parameters.is_array());
  EXPECT_TRUE(changed.traits.high_risk);
  // Traits are replaced as a whole and not merged, so an empty set also clears high_risk.
  EXPECT_EQ(tool_spec_with_traits(changed, {}).traits, ToolTraits{});
  const ToolOutput error = json_error("");
  EXPECT_EQ(error.value.dump(), R"({"error":""})");
  EXPECT_FALSE(error.ok);
}

TEST(ToolRegistry, FilesListsAndRefusesAClash) {
  ToolRegistry registry = tool_registry_new();
  EXPECT_TRUE(registry.list_tool_specs().empty());
  EXPECT_FALSE(registry.get_tool("a"));
  EXPECT_FALSE(registry.unregister_tool("a"));

  auto first = std::make_shared<FakeTool>("x");
  registry.register_tool(std::make_shared<FakeTool>("b")).register_tool(std::make_shared<FakeTool>("a_b"));
  registry.register_tool(std::make_shared<FakeTool>("a"));
  // A copy is a second handle to one table: what is filed through shared is found through
  // registry, and the other way round.
  ToolRegistry shared = registry;  // copies share the table
  ASSERT_TRUE(shared.try_register_tool(first));
  // try_register_tool refuses a name already taken and leaves the first tool in place, while
  // register_tool, used further down, replaces it. The error text is compared whole, as it names
  // the tool in question.
  const auto clash = shared.try_register_tool(std::make_shared<FakeTool>("x"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "工具「x」已注册（内置或先装插件），拒绝同名遮蔽");
  EXPECT_EQ(registry.get_tool("x"), first);
  // Names are matched exactly, case included.
  EXPECT_FALSE(registry.get_tool("X"));

  std::vector<std::string> names;
  for (const auto& s : registry.list_tool_specs()) names.push_back(s.name);
  // The listing is sorted by name and does not follow the order of filing, which was b, a_b, a, x.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a_b", "b", "x"}));

  auto second = std::make_shared<FakeTool>("x");
  registry.register_tool(second);  // replaces
  EXPECT_EQ(registry.get_tool("x"), second);
  EXPECT_EQ(registry.list_tool_specs().size(), 4u);
  EXPECT_TRUE(registry.unregister_tool("x"));
  EXPECT_FALSE(registry.unregister_tool("x"));
}

// Run with a thread checker this also shows races; without one it checks that listing during
// changes does not crash and that the final count is right.
TEST(ToolRegistry, ListsWhileAnotherThreadRegisters) {
  ToolRegistry registry;
  // Captures a copy, which shares the table, so both threads work on the same data. The lambda is
  // mutable because a captured copy would otherwise be const.
  std::thread writer([registry]() mutable {
    for (int i = 0; i < 200; ++i) {
      registry.register_tool(std::make_shared<FakeTool>("t" + std::to_string(i)));
      // Removes t0 to t99 in the end: i = 198 and i = 199 both give t99, and the second attempt
      // finds nothing. The index i / 2 is never above i, so the tool was filed before. That leaves
      // t100 to t199, the 100 counted below.
      registry.unregister_tool("t" + std::to_string(i / 2));
    }
  });
  for (int i = 0; i < 200; ++i) (void)registry.list_tool_specs();
  writer.join();
  EXPECT_EQ(registry.list_tool_specs().size(), 100u);
}

// A tool whose descriptor follows a description that the test changes, fixed or not as it says,
// counting how often it is asked.
class ChangingTool final : public Tool {
 public:
  ChangingTool(std::string name, bool fixed) : name_(std::move(name)), fixed_(fixed) {}
  ToolSpec spec() const override {
    // Counted in a const method, which is why asked is mutable, and atomic so that it needs no
    // lock.
    ++asked;
    std::lock_guard hold(lock_);
    // The description goes into the parameters too, so a change of text alters both parts of the
    // descriptor that a token estimate can draw on.
    return tool_spec_with_params(tool_spec_new(name_, description_),
                                 Json{{"type", "object"}, {"x", description_}});
  }
  bool fixed_spec() const override { return fixed_; }
  boost::asio::awaitable<ToolCallResult> call(Json, const ToolContext&) override { co_return ToolOutput{}; }
  void describe(std::string text) {
    std::lock_guard hold(lock_);
    description_ = std::move(text);
  }
  mutable std::atomic<int> asked = 0;

 private:
  const std::string name_;
  const bool fixed_;
  mutable std::mutex lock_;
  std::string description_ = "起初";
};

std::vector<std::string> descriptions(const ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const ToolSpec& spec : registry.list_tool_specs()) out.push_back(spec.name + ":" + spec.description);
  return out;
}

// A fixed descriptor is read once, when the tool is filed, and kept; a live one is asked for again
// at each listing. The registry's token sum must agree with the listing in both cases, after
// filing, change, refiling and removal.
TEST(ToolSpecCache, AFixedDescriptorIsTakenAtFilingALiveOneAtEveryListing) {
  ToolRegistry registry;
  auto fixed = std::make_shared<ChangingTool>("fixed", true);
  auto live = std::make_shared<ChangingTool>("live", false);
  registry.register_tool(fixed);
  ASSERT_TRUE(registry.try_register_tool(live));
  // Works out the expected sum from a fresh listing by way of estimate_context, so the registry's
  // own figure is held against the general estimate and not against a number written here.
  const auto tool_defs = [&] {
    return estimate_context(ModelRequest{{}, registry.list_tool_specs(), {}}).tool_defs;
  };
  EXPECT_EQ(registry.tool_definitions_tokens(), tool_defs());

  fixed->describe("一段长得多的新描述，估算也随之变化");
  live->describe("一段长得多的新描述，估算也随之变化");
  EXPECT_EQ(descriptions(registry),
            (std::vector<std::string>{"fixed:起初", "live:一段长得多的新描述，估算也随之变化"}));
  EXPECT_EQ(registry.tool_definitions_tokens(), tool_defs());
  // Several listings and sums have been taken by now, and none of them may ask again.
  EXPECT_EQ(fixed->asked, 1);  // at filing only
  // The three listings so far make three calls. Filing needs one more, as this tool tells its name
  // only through spec().
  EXPECT_GE(live->asked, 4);

  // Filed again (as a connector's changed tool list files its tools again): the new descriptor.
  registry.register_tool(fixed);
  // Index 0 is the fixed tool because the listing is sorted by name.
  EXPECT_EQ(descriptions(registry)[0], "fixed:一段长得多的新描述，估算也随之变化");
  EXPECT_EQ(registry.tool_definitions_tokens(), tool_defs());
  EXPECT_TRUE(registry.unregister_tool("fixed"));
  EXPECT_EQ(descriptions(registry), (std::vector<std::string>{"live:一段长得多的新描述，估算也随之变化"}));
  EXPECT_EQ(registry.tool_definitions_tokens(), tool_defs());
  EXPECT_TRUE(registry.unregister_tool("live"));
  // With the last tool gone the sum must be exactly zero; a remainder would mean that some removal
  // took off a different amount than was added.
  EXPECT_EQ(registry.tool_definitions_tokens(), 0u);
}

TEST(ToolSelection, AllowListsAndProfiles) {
  const std::vector<ToolSpec> specs = {tool_spec_new("fs_read", ""), tool_spec_new("shell", "")};
  // No list and an empty list are opposites: nullptr admits both tools, an empty list admits none.
  EXPECT_EQ(filter_tool_specs(nullptr, specs).size(), 2u);
  EXPECT_TRUE(filter_tool_specs(make_name_list({}), specs).empty());
  // The list holds Shell and the tool is called shell, so only fs_read gets through.
  EXPECT_EQ(admitted_tool_names(specs, make_name_list({"fs_read", "Shell"})),
            std::vector<std::string>{"fs_read"});
  EXPECT_EQ(connector_group_keys({"gh"}), std::vector<std::string>{"mcp:gh"});

  auto profiles = builtin_subagent_profiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].name, "general-purpose");
  EXPECT_TRUE(std::holds_alternative<ToolSelection::All>(profiles[0].tools));
  EXPECT_EQ(std::get<ToolSelection::Allow>(profiles[1].tools).names.size(), 8u);
  profiles[0].enabled = false;
  TurnOverrides overrides;
  overrides.agents = make_name_list({"general-purpose", "explore"});
  // Both conditions must hold: general-purpose is on the turn's list but switched off in its
  // profile, so explore alone remains. Without overrides the profile's switch decides alone.
  EXPECT_EQ(admitted_agent_names(profiles, overrides), std::vector<std::string>{"explore"});
  EXPECT_EQ(admitted_agent_profiles(profiles, {}).size(), 1u);
  profiles[1].description.clear();
  // An empty description does not leave the line blank; a short text for this agent stands in its
  // place.
  EXPECT_EQ(agent_catalogue_line(profiles[1]), "- explore: 只读探索");
  EXPECT_EQ(agent_name_values(profiles)[1], "explore");
}

TEST(Extractions, PathsKeysAndListItems) {
  const std::vector<Json> records = {Json::parse(R"({"path":"a.txt"})"), Json::parse(R"({"path":null})"),
                                     Json::parse(R"({"path":""})"), Json::parse("[1]")};
  // One entry per record, so positions still match: a null path and a record that is no object
  // give a question mark, while an empty path stays empty.
  EXPECT_EQ(patch_result_paths(records), (std::vector<std::string>{"a.txt", "?", "", "?"}));
  // Only the boolean true marks a key as sensitive; a missing member or the string yes does not.
  EXPECT_EQ(sensitive_config_keys(Json::parse(
                R"([{"key":"k1","sensitive":true},{"key":"k2"},{"key":"k3","sensitive":"yes"}])")),
            std::vector<std::string>{"k1"});
  // Items are trimmed, then one matching pair of quotes is taken off. A blank item is dropped, but
  // a quoted empty one is kept as an empty string, and a lone quote stays, having no partner.
  EXPECT_EQ(front_matter_list_items({" a", " \"b\" ", "  ", "'c'", "\"", "''"}),
            (std::vector<std::string>{"a", "b", "c", "\"", ""}));
  const auto excluded = [](std::string_view name, const std::optional<std::string>&) {
    return name == "hidden";
  };
  EXPECT_EQ(
      workspace_visible_tool_names({tool_spec_new("hidden", ""), tool_spec_new("shown", "")}, "/w", excluded),
      std::vector<std::string>{"shown"});
}

TEST(TurnScope, BindingsMakeNewScopes) {
  CancelToken token;
  // Copies share one state, so cancelling through token shows in copy. Cancelling twice is
  // allowed.
  const CancelToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  token.cancel();
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());

  const TurnScope empty;
  // Without a plan flag there is nothing to leave, which is reported as false.
  EXPECT_FALSE(leave_plan_mode(empty));
  EXPECT_FALSE(empty.turn_overrides());
  auto flag = std::make_shared<std::atomic<bool>>(true);
  TurnOverrides outer;
  outer.tools = make_name_list({"a"});
  // Each with_ call returns a new scope and leaves the one it is called on as it was; empty is
  // checked again at the end.
  const TurnScope turn = empty.with_plan_mode(flag).with_turn_overrides(outer);
  TurnOverrides inner;
  inner.tools = make_name_list({"b"});
  const TurnScope nested = turn.with_turn_overrides(inner);
  EXPECT_EQ(nested.turn_overrides()->tools->front(), "b");
  EXPECT_EQ(turn.turn_overrides()->tools->front(), "a");   // the outer binding is unchanged
  EXPECT_EQ(nested.turn_overrides()->tools, inner.tools);  // the handle, not a copy of the list
  // Binding new overrides keeps the plan flag from the scope around it. The flag is shared and not
  // copied, so leaving plan mode in nested also ends it in turn.
  EXPECT_TRUE(in_plan_mode(nested));
  EXPECT_TRUE(leave_plan_mode(nested));
  EXPECT_FALSE(in_plan_mode(turn));  // the session's flag itself was cleared
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(empty.in_subtask());
  EXPECT_TRUE(empty.with_in_subtask(true).in_subtask());
}

// Accepts by the text of the path alone, so a test needs no real memory folder.
struct AcceptMemory final : MemoryWriteGate {
  bool allows(std::string_view path) const override { return path.starts_with("/mem/"); }
};

struct DenyAll final : Authorizer {
  bool has_permission(const CallerIdentity&, std::string_view) const override { return false; }
};

// A spec that concerns several guards at once: path names the argument to be checked against the
// roots, memory_gate lets the memory rule apply, and fs:write is the permission asked of the
// authorizer.
ToolSpec writer_spec(std::string name) {
  ToolTraits traits;
  traits.path_params = {"path"};
  traits.memory_gate = true;
  traits.capability = "fs:write";
  return tool_spec_with_traits(tool_spec_new(std::move(name), ""), traits);
}

GuardContext context(ToolSpec spec, Json args, std::vector<fs::path> roots, TurnScope scope = {}) {
  GuardContext ctx;
  // The name must be copied before the next line moves the spec away.
  ctx.call = {"c1", spec.name, std::move(args)};
  ctx.spec = std::move(spec);
  ctx.roots = std::move(roots);
  ctx.scope = std::move(scope);
  return ctx;
}

// The first decision that is not allow, as the tool step takes it.
std::pair<std::string, GuardDecision> decide(const GuardList& list, const GuardContext& ctx) {
  // The order of the list matters: the first objection wins and later guards are not asked. An
  // empty name in the result means that all of them allowed the call.
  for (const auto& g : list.guards) {
    GuardDecision d = g->check(ctx);
    if (!d.is_allow()) return {g->name(), d};
  }
  return {"", GuardDecision::allow()};
}

TEST(Guards, TableOfDecisions) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a");
  fs::create_directories(dir.path() / "root2");
  fs::create_directories(dir.path() / "elsewhere");
  // Makes a path that lies inside the root by its text but leads outside it on disk.
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "link");
  // This gate is shared by the whole process, so it is taken out again at the end of the test.
  set_memory_write_gate(std::make_shared<AcceptMemory>());

  const GuardList guards = builtin_guards(allow_all_authorizer());
  const TurnScope plan = TurnScope{}.with_plan_mode(std::make_shared<std::atomic<bool>>(true));
  ToolTraits risky;
  risky.high_risk = true;
  // Both traits would object, which lets a case show that high_risk is asked before approval.
  risky.approval = ApprovalMode::Always;
  ToolTraits modes;
  modes.write_mode_param = "action";
  modes.write_modes = {"write"};
  ToolTraits asks;
  asks.approval = ApprovalMode::OnRequest;
  const std::string fs_write = "工具「fs_write」写入工作目录之外的路径「";

  struct Case {
    const char* what;
    GuardContext ctx;
    std::string guard;  // empty: allowed
    std::string reason;
  };
  // Paths are compared by their parts and by where they lead on disk, so root2 is not inside root
  // despite the common start. In link/../b.txt the link is followed first, to elsewhere, and its
  // parent is the temporary folder, so the file lands beside the root; read as text alone it would
  // be root/b.txt and pass. The reason names the real target in the cases where it differs from a
  // plain reading of the argument, and leaves it out for an absolute path or when there are no
  // roots.
  const std::vector<Case> cases = {
      {"plan mode admits a read tool", context(tool_spec_new("fs_read", ""), Json::object(), {root}, plan),
       "", ""},
      {"plan mode refuses a write", context(writer_spec("fs_write"), Json{{"path", "a.txt"}}, {root}, plan),
       "plan_mode",
       "计划模式：工具「fs_write」被拒（只读档）。完成调研后调用 exit_plan 提交计划请求用户批准"},
      {"the memory gate passes plan mode and roots",
       context(writer_spec("fs_write"), Json{{"path", "/mem/notes.md"}}, {root}, plan), "", ""},
      {"a/../b.txt is inside", context(writer_spec("fs_write"), Json{{"path", "a/../b.txt"}}, {root}), "",
       ""},
      {"the root itself is inside", context(writer_spec("fs_write"), Json{{"path", root.string()}}, {root}),
       "", ""},
      {"../x leaves the root", context(writer_spec("fs_write"), Json{{"path", "../x"}}, {root}),
       "workspace_write", fs_write + "../x」，需要人工审批（实际写到：" + (dir.path() / "x").string() + "）"},
      {"a sibling root2 is outside",
       context(writer_spec("fs_write"), Json{{"path", (dir.path() / "root2" / "f").string()}}, {root}),
       "workspace_write", fs_write + (dir.path() / "root2" / "f").string() + "」，需要人工审批"},
      {"a symbolic link out of the root asks approval",
       context(writer_spec("fs_write"), Json{{"path", "link/f.txt"}}, {root}), "workspace_write",
       fs_write + "link/f.txt」，需要人工审批（实际写到：" + (dir.path() / "elsewhere" / "f.txt").string() +
           "）"},
      {"\"..\" after a link leaves from where the link leads",
       context(writer_spec("fs_write"), Json{{"path", "link/../b.txt"}}, {root}), "workspace_write",
       fs_write + "link/../b.txt」，需要人工审批（实际写到：" + (dir.path() / "b.txt").string() + "）"},
      {"no roots: every path is outside", context(writer_spec("fs_write"), Json{{"path", "f"}}, {}),
       "workspace_write", fs_write + "f」，需要人工审批"},
      {"a non-string path is skipped", context(writer_spec("fs_write"), Json{{"path", 5}}, {}), "", ""},
      {"a write mode asks approval",
       context(tool_spec_with_traits(tool_spec_new("git", ""), modes), Json{{"action", "write"}}, {root}),
       "workspace_write", "工具「git」的「write」为写操作，需要人工审批"},
      {"a read mode passes",
       context(tool_spec_with_traits(tool_spec_new("git", ""), modes), Json{{"action", "status"}}, {root}),
       "", ""},
      {"high risk wins over approval",
       context(tool_spec_with_traits(tool_spec_new("shell", ""), risky), Json::object(), {root}), "high_risk",
       "工具「shell」属于高危操作，需要人工审批"},
      {"approval on request",
       context(tool_spec_with_traits(tool_spec_new("web", ""), asks), Json::object(), {root}), "approval",
       "工具「web」需要人工审批"},
  };
  for (const auto& c : cases) {
    // An allowed call gives an empty guard name and an empty reason, which is what the table holds
    // for it.
    const auto [guard, decision] = decide(guards, c.ctx);
    EXPECT_EQ(guard, c.guard) << c.what;
    EXPECT_EQ(decision.reason(), c.reason) << c.what;
  }

  GuardContext denied = context(writer_spec("fs_write"), Json{{"path", "f"}}, {root});
  denied.identity.user = "bob";
  const auto auth = auth_guard(std::make_shared<DenyAll>());
  EXPECT_EQ(auth->check(denied).reason(), "用户「bob」缺少权限「fs:write」");
  // A spec that names no capability passes even an authorizer that denies everything, because
  // there is nothing to ask it about.
  EXPECT_TRUE(auth->check(context(tool_spec_new("echo", ""), Json::object(), {})).is_allow());
  EXPECT_EQ(auth->phases(), std::vector<GuardPhase>{GuardPhase::PreExecute});
  set_memory_write_gate(nullptr);
  EXPECT_FALSE(memory_write_allowed(denied.call, denied.spec));
}

// Works on the text alone and never looks at the disk, so none of these paths has to exist. A step
// up from the root stays at the root, and one that goes above a relative start is dropped:
// a/../../b becomes b.
TEST(Guards, NormalizePathIsLexical) {
  EXPECT_EQ(normalize_path("/a/./b/../c"), fs::path("/a/c"));
  EXPECT_EQ(normalize_path("/../.."), fs::path("/"));
  EXPECT_EQ(normalize_path("/"), fs::path("/"));
  EXPECT_EQ(normalize_path("a/../../b"), fs::path("b"));
}

}  // namespace
}  // namespace agent
