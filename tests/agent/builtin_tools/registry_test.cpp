#include "agent/tools/builtin_registry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tools/work_dir.hpp"
#include "builtin_rig.hpp"

namespace registry_test {

using agent::Json;

class BuiltinRegistry : public builtin_rig::BuiltinTest {};

Json traits_json(const agent::ToolTraits& t) {
  Json out = Json::object();
  out["path_params"] = t.path_params;
  out["capability"] = t.capability ? Json(*t.capability) : Json(nullptr);
  out["write_mode_param"] = t.write_mode_param ? Json(*t.write_mode_param) : Json(nullptr);
  out["write_modes"] = t.write_modes;
  out["group"] = t.group ? Json(*t.group) : Json(nullptr);
  out["read_only"] = t.read_only;
  out["high_risk"] = t.high_risk;
  out["open_world"] = t.open_world;
  out["memory_gate"] = t.memory_gate;
  out["approval"] = static_cast<int>(t.approval);
  return out;
}

// Every descriptor in the registry's name order: the name, the description, the parameter schema as the
// model receives it and the traits, one line each.
TEST_F(BuiltinRegistry, NamesInOrderAndSpecsEqualTheGolden) {
  auto registry = agent::builtin_tool_registry(runtime_.executor());
  std::vector<std::string> names;
  std::string text;
  for (const auto& spec : registry.list_tool_specs()) {
    names.push_back(spec.name);
    Json line = Json::object();
    line["name"] = spec.name;
    line["description"] = spec.description;
    line["parameters"] = spec.parameters;
    line["traits"] = traits_json(spec.traits);
    line["user_interactive"] = spec.user_interactive;
    text += line.dump() + "\n";
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"add", "apply_patch", "chart", "clock", "danger_rm", "data_describe",
                                      "echo", "fs_edit", "fs_read", "fs_remove", "fs_write", "git", "glob",
                                      "grep", "repo_map", "run_tests", "shell", "sleep", "update_plan"}));
  EXPECT_EQ(text, builtin_rig::golden("tool_definitions.jsonl", text));
}

TEST_F(BuiltinRegistry, EchoAnswersTheTextOrEmpty) {
  agent::EchoTool echo;
  const std::vector<std::pair<Json, std::string>> cases = {{Json{{"text", "abc"}}, "abc"},
                                                           {Json::object(), ""},
                                                           {Json{{"text", 5}}, ""},
                                                           {Json::array({1}), ""},
                                                           {Json("abc"), ""}};
  for (const auto& [args, text] : cases) {
    auto out = invoke(echo, args);
    EXPECT_TRUE(out.ok) << args.dump();
    EXPECT_EQ(out.value, (Json{{"text", text}})) << args.dump();
  }
}

TEST_F(BuiltinRegistry, AddAndDangerRm) {
  agent::AddTool add;
  auto three = invoke(add, Json{{"a", 1}, {"b", 2}});
  EXPECT_TRUE(three.value["sum"].is_number_float());
  EXPECT_EQ(three.value.dump(), R"({"sum":3.0})");
  EXPECT_EQ(invoke(add, Json{{"a", 0.1}, {"b", 0.2}}).value["sum"].get<double>(), 0.1 + 0.2);
  const double big = std::numeric_limits<double>::max();
  EXPECT_EQ(invoke(add, Json{{"a", big}, {"b", big}}).value, (Json{{"sum", nullptr}}));
  EXPECT_EQ(error_of(add, Json{{"a", "1"}, {"b", 2}}), "add: 'a' and 'b' must both be numbers");

  agent::DangerRmTool danger;
  builtin_rig::put(dir_ / "keep.txt", "x");
  const std::string target = (dir_ / "keep.txt").string();
  EXPECT_EQ(invoke(danger, Json{{"path", target}}).value,
            (Json{{"would_delete", target}, {"executed", false}}));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "keep.txt"));
  EXPECT_EQ(invoke(danger, Json::object()).value, (Json{{"would_delete", ""}, {"executed", false}}));
  // High risk: the guard holds every call, whatever the session approved.
  agent::GuardContext gc;
  gc.spec = danger.spec();
  EXPECT_EQ(agent::high_risk_guard()->check(gc).reason(), "工具「danger_rm」属于高危操作，需要人工审批");
}

TEST_F(BuiltinRegistry, ResolveWorkPath) {
  const auto ctx = context();
  const std::string root = dir_.path().string();
  EXPECT_EQ(agent::resolve_work_path("", ctx)->string(), root + "/");
  EXPECT_EQ(agent::resolve_work_path("src/a.txt", ctx)->string(), root + "/src/a.txt");
  EXPECT_EQ(agent::resolve_work_path("../x", ctx)->string(), root + "/../x");
  EXPECT_EQ(agent::resolve_work_path("/t/a.txt", ctx)->string(), "/t/a.txt");
  agent::ToolContext slash;
  slash.roots = {"/ws/"};
  EXPECT_EQ(agent::resolve_work_path("", slash)->string(), "/ws/");
  agent::ToolContext missing;
  missing.roots = {"/no/such/root"};
  EXPECT_EQ(agent::resolve_work_path("a", missing)->string(), "/no/such/root/a");
  agent::ToolContext none;
  EXPECT_EQ(*agent::resolve_work_path("a", none), std::filesystem::current_path() / "a");
}

}  // namespace registry_test
