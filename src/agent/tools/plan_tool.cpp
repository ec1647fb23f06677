#include "agent/tools/plan_tool.hpp"

#include <array>

#include "agent/tools/tool_args.hpp"

namespace agent {

namespace plan_tool_detail {

struct Status {
  std::string_view name;
  std::string_view marker;
};

constexpr std::array<Status, 3> kStatuses = {{{"pending", "○"}, {"in_progress", "▸"}, {"completed", "✔"}}};

}  // namespace plan_tool_detail

namespace ptd = plan_tool_detail;

ToolSpec UpdatePlanTool::spec() const {
  Json status = Json::object();
  status["type"] = "string";
  status["enum"] = Json::array({"pending", "in_progress", "completed"});
  Json item_props = Json::object();
  item_props["step"] = Json{{"type", "string"}};
  item_props["status"] = std::move(status);
  Json items = Json::object();
  items["type"] = "object";
  items["properties"] = std::move(item_props);
  items["required"] = Json::array({"step"});
  Json steps = Json::object();
  steps["type"] = "array";
  steps["items"] = std::move(items);
  Json props = Json::object();
  props["steps"] = std::move(steps);
  props["note"] = Json{{"type", "string"}};
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"steps"});
  ToolTraits traits;
  traits.read_only = true;
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new(
              "update_plan",
              "登记/更新任务计划（步骤 + 状态 pending/in_progress/completed）；多步任务先列计划再执行"),
          std::move(params)),
      std::move(traits));
}

ToolOutput update_plan(const Json& args) {
  const Json* steps = member_arg(args, "steps");
  if (!steps || !steps->is_array()) return json_error("update_plan: 'steps' 数组必填");
  if (steps->empty()) return json_error("update_plan: steps 不能为空");
  Json normal = Json::array();
  std::string checklist;
  std::size_t in_progress = 0, completed = 0, position = 0;
  for (const auto& element : *steps) {
    ++position;
    const std::string* text = text_arg(element, "step");
    if (!element.is_object() || !text)
      return json_error("update_plan: 第 " + std::to_string(position) + " 步缺少 step 文本");
    const ptd::Status* status = &ptd::kStatuses[0];
    if (const std::string* given = text_arg(element, "status")) {
      const auto it = std::ranges::find(ptd::kStatuses, std::string_view(*given), &ptd::Status::name);
      if (it == ptd::kStatuses.end())
        return json_error("update_plan: 非法 status '" + *given +
                          "'（应为 [\"pending\", \"in_progress\", \"completed\"]）");
      status = &*it;
    }
    if (status->name == "in_progress") ++in_progress;
    if (status->name == "completed") ++completed;
    if (position > 1) checklist += '\n';
    checklist.append(status->marker).append(" ").append(*text);
    Json step = Json::object();
    step["step"] = *text;
    step["status"] = status->name;
    normal.push_back(std::move(step));
  }
  Json out = Json::object();
  out["steps"] = std::move(normal);
  out["total"] = position;
  out["completed"] = completed;
  out["checklist"] = std::move(checklist);
  const std::string* note = text_arg(args, "note");
  out["note"] = note ? Json(*note) : Json(nullptr);
  out["warning"] =
      in_progress >= 2
          ? Json("建议同一时刻至多一个 in_progress（当前 " + std::to_string(in_progress) + " 个）")
          : Json(nullptr);
  return ToolOutput{std::move(out), true};
}

boost::asio::awaitable<ToolCallResult> UpdatePlanTool::call(Json args, const ToolContext&) {
  co_return update_plan(args);
}

}  // namespace agent
