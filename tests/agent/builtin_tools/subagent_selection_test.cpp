// Which of the built-in tools a sub-agent gets from its profile and the parent turn's tool list.
#include "agent/builtin_tools/builtin_rig.hpp"
#include "agent/core/agent_profiles.hpp"
#include "agent/tools/subagent_setup.hpp"

namespace subagent_selection_test {
namespace {

using agent::Json;

// A stand-in for a tool the application registers beside the built-in ones.
class NamedTool final : public agent::Tool {
 public:
  explicit NamedTool(std::string name, std::optional<std::string> group = std::nullopt) {
    spec_ = agent::tool_spec_new(std::move(name), "");
    spec_.traits.group = std::move(group);
  }
  agent::ToolSpec spec() const override { return spec_; }
  boost::asio::awaitable<agent::ToolCallResult> call(Json, const agent::ToolContext&) override {
    co_return agent::ToolOutput{Json::object(), true};
  }

 private:
  agent::ToolSpec spec_;
};

class SubagentSelection : public builtin_rig::BuiltinTest {
 protected:
  SubagentSelection() {
    for (const char* name : {"ask_user", "exit_plan", "escalate", "task"})
      parent_.register_tool(std::make_shared<NamedTool>(name));
    parent_.register_tool(std::make_shared<NamedTool>("files_list", "mcp:files"));
  }
  std::vector<std::string> chosen(const agent::AgentSpec& profile,
                                  const agent::NameList& admitted = nullptr) {
    std::vector<std::string> names;
    for (const auto& spec : agent::subagent_tool_set(parent_, admitted, profile).list_tool_specs())
      names.push_back(spec.name);
    return names;
  }
  agent::ToolRegistry parent_ = agent::builtin_tool_registry(runtime_.blocking_executor());
};

agent::AgentSpec profile(agent::ToolSelection tools, bool task_grant = false,
                         std::vector<std::string> groups = {}) {
  agent::AgentSpec spec;
  spec.name = "p";
  spec.tools = std::move(tools);
  spec.task_grant = task_grant;
  spec.mcp_groups = std::move(groups);
  return spec;
}

TEST_F(SubagentSelection, ProfilesNarrowTheBuiltInTools) {
  using Sel = agent::ToolSelection;
  const std::vector<std::string> builtin = {
      "add",      "apply_patch", "chart",     "clock",    "danger_rm",  "data_describe", "echo",
      "fs_edit",  "fs_read",     "fs_remove", "fs_write", "git",        "glob",          "grep",
      "repo_map", "run_tests",   "shell",     "sleep",    "update_plan"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = builtin;
    all.insert(all.end(), extra.begin(), extra.end());
    std::ranges::sort(all);
    return all;
  };
  struct Case {
    const char* name;
    agent::AgentSpec profile;
    agent::NameList admitted;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"all without grant", profile(Sel::All{}), nullptr, with({"escalate", "files_list"})},
      {"all with grant", profile(Sel::All{}, true), nullptr, with({"escalate", "files_list", "task"})},
      {"allow two", profile(Sel::Allow{{"fs_read", "grep"}}), nullptr, {"escalate", "fs_read", "grep"}},
      {"allow naming task grants it",
       profile(Sel::Allow{{"fs_read", "task", "ask_user"}}),
       nullptr,
       {"escalate", "fs_read", "task"}},
      {"allow none", profile(Sel::Allow{}), nullptr, {"escalate"}},
      {"deny escalate", profile(Sel::Deny{{"escalate", "shell"}}), nullptr,
       [&] {
         auto v = with({"files_list"});
         std::erase(v, "shell");
         return v;
       }()},
      {"turn admits two",
       profile(Sel::All{}),
       agent::make_name_list({"fs_read", "grep", "task"}),
       {"fs_read", "grep"}},
      {"turn without escalate",
       profile(Sel::Allow{{"fs_read"}}),
       agent::make_name_list({"fs_read"}),
       {"fs_read"}},
      {"connector group beside an allow list",
       profile(Sel::Allow{{"grep"}}, false, {"files"}),
       agent::make_name_list({"grep", "escalate"}),
       {"escalate", "files_list", "grep"}},
      {"explore",
       agent::builtin_subagent_profiles()[1],
       nullptr,
       {"escalate", "fs_read", "glob", "grep", "repo_map", "update_plan"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(c.profile, c.admitted), c.expected) << c.name;
  // The sub-agent's registry holds the parent's own tool objects.
  const auto sub = agent::subagent_tool_set(parent_, nullptr, profile(Sel::All{}));
  EXPECT_EQ(sub.get_tool("clock"), parent_.get_tool("clock"));
}

}  // namespace
}  // namespace subagent_selection_test
