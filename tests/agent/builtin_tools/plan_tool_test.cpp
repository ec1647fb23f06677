#include "agent/tools/plan_tool.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace plan_tool_test {

using agent::Json;

std::string error_of(const Json& args) {
  auto out = agent::update_plan(args);
  return out.ok ? "" : out.value.at("error").get<std::string>();
}

TEST(UpdatePlan, ThreeStepsOfEachStatus) {
  auto out = agent::update_plan(Json::parse(
      R"({"steps":[{"step":"a","x":1},{"step":"b","status":"in_progress"},{"step":"c","status":"completed"}]})"));
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value.dump(),
            R"({"steps":[{"step":"a","status":"pending"},{"step":"b","status":"in_progress"},)"
            R"({"step":"c","status":"completed"}],"total":3,"completed":1,"checklist":"○ a\n▸ b\n✔ c",)"
            R"("note":null,"warning":null})");
}

TEST(UpdatePlan, StatusNoteAndWarning) {
  auto odd = agent::update_plan(Json::parse(
      R"({"steps":[{"step":"","status":5},{"step":"t","status":true},{"step":"n","status":null}],"note":7})"));
  EXPECT_EQ(odd.value["checklist"], "○ \n○ t\n○ n");
  EXPECT_EQ(odd.value["steps"][0]["status"], "pending");
  EXPECT_TRUE(odd.value["note"].is_null());

  auto one = agent::update_plan(Json::parse(R"({"steps":[{"step":"only"}],"note":"keep"})"));
  EXPECT_EQ(one.value["checklist"], "○ only");
  EXPECT_EQ(one.value["note"], "keep");

  for (int n : {2, 3}) {
    Json steps = Json::array();
    for (int i = 0; i < n; ++i) steps.push_back(Json{{"step", "s"}, {"status", "in_progress"}});
    auto out = agent::update_plan(Json{{"steps", steps}});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.value["warning"], "建议同一时刻至多一个 in_progress（当前 " + std::to_string(n) + " 个）");
  }
}

TEST(UpdatePlan, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"steps":{}})", "update_plan: 'steps' 数组必填"},
      {R"({"steps":"a"})", "update_plan: 'steps' 数组必填"},
      {R"({})", "update_plan: 'steps' 数组必填"},
      {R"([])", "update_plan: 'steps' 数组必填"},
      {R"({"steps":[]})", "update_plan: steps 不能为空"},
      {R"({"steps":[{"step":"a","status":"Completed"}]})",
       R"(update_plan: 非法 status 'Completed'（应为 ["pending", "in_progress", "completed"]）)"},
      {R"({"steps":[{"step":"a","status":"done"}]})",
       R"(update_plan: 非法 status 'done'（应为 ["pending", "in_progress", "completed"]）)"},
      {R"({"steps":[{"step":"a","status":""}]})",
       R"(update_plan: 非法 status ''（应为 ["pending", "in_progress", "completed"]）)"},
      {R"({"steps":[{"step":1}]})", "update_plan: 第 1 步缺少 step 文本"},
      {R"({"steps":[{"step":"a"},"plain"]})", "update_plan: 第 2 步缺少 step 文本"},
      {R"({"steps":[{"step":"a"},{"step":"b"},{"status":"pending"},{"step":"d","status":"bad"},{"step":"e"}]})",
       "update_plan: 第 3 步缺少 step 文本"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(error_of(Json::parse(args)), error) << args;
}

}  // namespace plan_tool_test
