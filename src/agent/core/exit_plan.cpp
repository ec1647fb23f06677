/*
 * Takes a submitted plan through approval: it reads and trims the plan argument, builds the
 * question for the user, judges the answer, writes the plan to disk and words the result for the
 * model. The question and the judgement are tied together by the question id and the approve
 * label, and a note from the user outweighs the chosen label. Plan mode itself is not switched
 * here; the results only tell the model which state to expect. The one piece of shared state is
 * the counter used in file names.
 */
#include "agent/core/exit_plan.hpp"
#include "agent/core/repo_write_gate.hpp"

#include <atomic>
#include <chrono>
#include <system_error>

#include "agent/core/text_measure.hpp"
#include "base/atomic_file.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace exit_plan_detail {

constexpr std::size_t kPlanChars = 200000;
constexpr std::string_view kNotePrefix = "user_note:";

// Atomic, so saves running at the same time get different numbers even within one millisecond.
std::atomic<std::uint64_t> plan_file_counter{0};

// The answer list of the approval question, when it is an array.
const Json* approval_answer(const Json& answers) {
  // The result points into `answers` and is valid only as long as that value lives. The key must
  // equal the id set in plan_approval_question.
  if (!answers.is_object()) return nullptr;
  const auto found = answers.find("plan_approval");
  return found != answers.end() && found->is_array() ? &*found : nullptr;
}

bool is_note(const Json& element) {
  // The type test has to come first, since get_ref throws on a value that is not a string.
  return element.is_string() && element.get_ref<const std::string&>().starts_with(kNotePrefix);
}

}  // namespace exit_plan_detail

ToolSpec exit_plan_descriptor() {
  ToolSpec spec = tool_spec_new("exit_plan",
                                "提交当前计划并请求用户批准（**仅计划模式下可用**"
                                "）。在计划模式完成充分调研后调用：plan 传完整的结构化计划文本"
                                "（markdown，含目标 / 步骤 / 涉及文件 / 风险 / "
                                "验证方式）。用户批准后本回合即可写文件、按计划实施；未批准则继续调整。"
                                "非计划模式下调用会报错。");
  Json plan = Json::object();
  plan["type"] = "string";
  plan["description"] = "完整的结构化计划文本（markdown）：目标 / 步骤 / 涉及文件 / 风险 / 验证方式";
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["properties"]["plan"] = std::move(plan);
  schema["required"] = Json::array({"plan"});
  spec.parameters = std::move(schema);
  spec.traits.read_only = true;
  spec.user_interactive = true;
  return spec;
}

std::expected<std::string, std::string> exit_plan_store(const Json& args) {
  if (args.is_object()) {
    const auto found = args.find("plan");
    if (found != args.end() && found->is_string()) {
      // Trimming comes before the emptiness test, so a plan of blanks fails like a missing one,
      // and before the cut, so leading blanks use up none of the limit. A longer plan is shortened
      // without an error.
      const std::string_view plan = base::trim_unicode_space(found->get_ref<const std::string&>());
      if (!plan.empty()) return std::string(first_chars(plan, exit_plan_detail::kPlanChars));
    }
  }
  return std::unexpected("缺少 plan 字段（提交完整的结构化计划文本）");
}

std::vector<AskQuestion> plan_approval_question() {
  AskQuestion question;
  question.id = "plan_approval";
  question.header = "计划审批";
  question.question = "计划已就绪，是否批准并开始实现？";
  // The first label is the same constant that is_plan_approved compares with, so the wording can
  // change in one place without breaking approval.
  question.options = {
      AskOption{kPlanApproveLabel, "退出计划模式，授权按计划实施（可写文件）"},
      AskOption{"继续调整计划", "保持计划模式，继续补充调研、调整计划"},
  };
  return {std::move(question)};
}

bool is_plan_approved(const Json& answers) {
  namespace d = exit_plan_detail;
  const Json* answer = d::approval_answer(answers);
  // Approval needs a positive match: a missing list, an empty one or a first element that is not a
  // string counts as not approved.
  if (!answer || answer->empty() || !answer->front().is_string()) return false;
  // A note at any position vetoes the approval: the approve label followed by "user_note:add
  // tests" gives false, and handle_plan_approval then passes the note on.
  for (const Json& element : *answer)
    if (d::is_note(element)) return false;
  return answer->front().get_ref<const std::string&>() == kPlanApproveLabel;
}

std::optional<std::filesystem::path> save_plan_file(const std::string& plan,
                                                    const std::vector<std::filesystem::path>& roots) {
  if (roots.empty()) return std::nullopt;
  const std::filesystem::path folder = roots.front() / ".zel" / "plans";
  std::error_code error;
  // A folder that already exists is no error, and this overload reports failure through `error`
  // instead of throwing.
  std::filesystem::create_directories(folder, error);
  if (error) return std::nullopt;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 is written as 0, which keeps a minus sign out of the file name.
  const auto ms = since_epoch.count() < 0
                      ? 0
                      : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // fetch_add returns the value before the increment, so the first file of a run ends in "-0.md".
  const std::uint64_t n = exit_plan_detail::plan_file_counter.fetch_add(1);
  std::filesystem::path file = folder / (std::to_string(ms) + "-" + std::to_string(n) + ".md");
  // The pass is requested for this exact file and stays in scope until the function returns, so it
  // spans the write below. Without a pass nothing is written.
  auto pass = repo_write_pass({file});
  if (!pass) return std::nullopt;
  if (!base::write_atomic(file, base::as_bytes(plan))) return std::nullopt;
  return file;
}

ToolOutput handle_plan_approval(const InteractionOutcome& outcome,
                                const std::optional<std::filesystem::path>& saved) {
  namespace d = exit_plan_detail;
  ToolOutput out;
  out.value = Json::object();
  // Tested first because the value is only read as an answer when there was one. `dismissed` lets
  // the model tell silence from a refusal.
  if (!outcome.answered) {
    out.value["approved"] = false;
    out.value["dismissed"] = true;
    out.value["output"] = "计划审批未被回应（" + outcome.by +
                          "）。请继续调整计划或停下等待用户指示；计划模式保持开启，不要开始修改任何文件。";
    return out;
  }
  if (is_plan_approved(outcome.value)) {
    // A failed save does not undo the approval: `plan_saved` is false, `plan_path` is empty and
    // the message leaves out the location.
    const std::string path = saved ? saved->string() : std::string();
    out.value["approved"] = true;
    out.value["plan_saved"] = saved.has_value();
    out.value["plan_path"] = path;
    out.value["output"] = "计划已批准" + (saved ? "，计划存于 " + path : std::string()) +
                          "。现在开始按计划实现：先按计划第一步动手，逐步推进并在每步后自我校验。";
    return out;
  }
  // The first note element decides; an empty note falls back to the plain message.
  std::string lead = "用户选择继续调整计划。";
  if (const Json* answer = d::approval_answer(outcome.value)) {
    for (const Json& element : *answer) {
      if (!d::is_note(element)) continue;
      // Only the text after the prefix is quoted, trimmed: "user_note: add tests " yields "add
      // tests". The view points into the answer, so it is copied into `lead`.
      const std::string_view note = base::trim_unicode_space(
          std::string_view(element.get_ref<const std::string&>()).substr(d::kNotePrefix.size()));
      if (!note.empty()) lead = "用户附言：「" + std::string(note) + "」。";
      break;
    }
  }
  out.value["approved"] = false;
  out.value["output"] =
      lead + "请按用户意见调整后再次调用 exit_plan 提交；计划模式保持开启（写操作仍被拒绝）。";
  return out;
}

boost::asio::awaitable<ToolCallResult> ExitPlanTool::call(Json, const ToolContext&) {
  // The agent core runs the approval itself, so a direct call gets an error instead of a result
  // that could pass for approval.
  co_return json_error(
      "exit_plan is managed by the kernel (user_interactive); this fallback should not be reached");
}

}  // namespace agent
