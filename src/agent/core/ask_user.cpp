/*
 * Describes the question tool to the model, reads the arguments the model sends back and words the
 * result it receives. question_list_schema builds the parameter schema from the texts passed in,
 * and ask_user_descriptor puts the tool's own version of it into the spec. parse_ask_questions
 * turns arguments into AskQuestion values, or into one error message naming the question at fault.
 * ask_user_output then wraps the outcome as JSON. Nothing here keeps state between calls, and
 * asking the user happens outside these functions.
 */
#include "agent/core/ask_user.hpp"

#include <map>
#include <set>

#include "agent/core/text_measure.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace ask_user_detail {

// The reader applies these limits by cutting, not by refusing: questions and options past the
// maximum are dropped, and longer texts are shortened. The schema mentions the list sizes only in
// its descriptions, so a model can send more than this.
constexpr std::size_t kMaxQuestions = 3;
constexpr std::size_t kMaxOptions = 4;
constexpr std::size_t kLabelChars = 30;
constexpr std::size_t kDescriptionChars = 100;
constexpr std::size_t kHeaderChars = 12;
constexpr std::size_t kQuestionChars = 200;

Json typed(const char* type, const char* description) {
  Json out = Json::object();
  out["type"] = type;
  out["description"] = description;
  return out;
}

// The member as a string, when the value is an object holding one.
const std::string* string_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// Null stands for a value that is no object, a missing key and a member of another type alike, so
// callers need one check. The pointer looks into `value` and lasts only as long as it does.
const Json* array_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found != value.end() && found->is_array() ? &*found : nullptr;
}

std::string numbered(const char* before, std::size_t n, const char* after) {
  return before + std::to_string(n) + after;
}

}  // namespace ask_user_detail

// Built from the inside out, each finished piece being moved into the one that holds it, so a
// piece must be complete before its move.
Json question_list_schema(const QuestionSchemaTexts& texts) {
  namespace d = ask_user_detail;
  Json option = Json::object();
  option["type"] = "object";
  option["properties"] = Json::object();
  option["properties"]["label"] = d::typed("string", texts.label);
  option["properties"]["description"] = d::typed("string", "一句话说明该选项的影响/权衡");
  option["required"] = Json::array({"label", "description"});

  Json options = Json::object();
  options["type"] = "array";
  options["items"] = std::move(option);
  options["description"] = "2~4 个互斥选项；不要添加“其他”类选项（客户端自动提供自由输入）";

  Json question = Json::object();
  question["type"] = "object";
  question["properties"] = Json::object();
  question["properties"]["id"] = d::typed("string", texts.id);
  question["properties"]["header"] = d::typed("string", texts.header);
  question["properties"]["question"] = d::typed("string", "完整问题，单句，具体明确");
  question["properties"]["options"] = std::move(options);
  question["properties"]["multiple"] = d::typed("boolean", texts.multiple);
  // The id, header and multiple members stay optional because parse_ask_questions has a fallback
  // for each of them.
  question["required"] = Json::array({"question", "options"});

  Json questions = Json::object();
  questions["type"] = "array";
  questions["items"] = std::move(question);
  questions["description"] = texts.questions;

  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["properties"]["questions"] = std::move(questions);
  schema["required"] = Json::array({"questions"});
  return schema;
}

Json ask_user_schema() {
  return question_list_schema({
      .label = "选项展示文本，1~5 词，简洁；推荐项放首位并加 (Recommended)",
      .id = "snake_case 短 id，答案映射键（如 scene、budget）",
      .header = "UI 短标签，不超过 12 个字（如「使用场景」「部署方式」）",
      .multiple = "true = 多选（复选框）；缺省单选",
      .questions = "要问的问题列表，1~3 个；避免连续刷屏",
  });
}

ToolSpec ask_user_descriptor() {
  ToolSpec spec =
      tool_spec_new("ask_user",
                    "向用户提问并等待回答。当且仅当执行中遇到真正需要用户决策/"
                    "澄清的分歧点时使用——能用合理默认或从上下文推断就不要问。"
                    "一次 1~3 个问题；每个问题给 2~4 个互斥选项（label 1~5 词，description 一句话说明影响）；"
                    "推荐选项放首位并在 label 末尾加 (Recommended)。多选题把 multiple 置 true。"
                    "客户端会自动提供自由文本输入，不要添加“其他”类选项。答案将以 tool result 回灌；"
                    "若结果为 dismissed:true，说明用户忽略或超时——不要反复追问，自行选择合理默认继续。");
  spec.parameters = ask_user_schema();
  spec.traits.read_only = true;
  spec.user_interactive = true;
  return spec;
}

// Stops at the first fault, so the caller gets either all the questions read or one message, never
// a partial list.
std::expected<std::vector<AskQuestion>, std::string> parse_ask_questions(const Json& args) {
  namespace d = ask_user_detail;
  const Json* list = d::array_member(args, "questions");
  if (!list) return std::unexpected("缺少 questions 数组");
  if (list->empty()) return std::unexpected("questions 不能为空");

  std::vector<AskQuestion> out;
  std::map<std::string, std::size_t> counts;
  std::set<std::string> given;
  // Counts from 1 because n also appears in the messages and the default ids. Of five questions
  // the first three are read, and a fault in the fourth or fifth does not fail the call.
  for (std::size_t n = 1; n <= std::min(list->size(), d::kMaxQuestions); ++n) {
    const Json& item = (*list)[n - 1];
    const std::string* text = d::string_member(item, "question");
    // A missing, non-string or blank question all end as an empty view and share one message. An
    // item that is no object is turned away here too, since string_member gives null for it.
    const std::string_view question_text = text ? base::trim_unicode_space(*text) : std::string_view();
    if (question_text.empty()) return std::unexpected(d::numbered("第 ", n, " 问缺少 question 文本"));

    const Json* options = d::array_member(item, "options");
    if (!options) return std::unexpected(d::numbered("第 ", n, " 问缺少 options"));
    AskQuestion question;
    // Only the options that are kept get checked: a blank label in a fifth option is ignored,
    // while one among the first four fails the whole call.
    for (std::size_t k = 0; k < std::min(options->size(), d::kMaxOptions); ++k) {
      const Json& option = (*options)[k];
      const std::string* label = d::string_member(option, "label");
      if (!label || base::trim_unicode_space(*label).empty())
        return std::unexpected(d::numbered("第 ", n, " 问存在空 label 选项"));
      const std::string* description = d::string_member(option, "description");
      question.options.push_back(AskOption{
          trim_cut(*label, d::kLabelChars),
          description ? std::string(first_chars(*description, d::kDescriptionChars)) : std::string()});
    }
    // An empty list passes through the loop above untouched, so it needs its own refusal.
    if (options->empty()) return std::unexpected(d::numbered("第 ", n, " 问 options 为空"));

    const std::string* id_text = d::string_member(item, "id");
    std::string id = id_text ? std::string(base::trim_unicode_space(*id_text)) : std::string();
    // Numbered by position: a second question without an id becomes "q2". This comes before the
    // duplicate check, because another question may already have been given that id.
    if (id.empty()) id = "q" + std::to_string(n);
    // A repeated id takes the suffix of its count, and then of the count of each suffixed id that
    // is taken as well.
    if (const std::size_t count = ++counts[id]; count > 1) id += "_" + std::to_string(count);
    while (given.contains(id)) id += "_" + std::to_string(++counts[id]);
    // `given` holds the ids as handed out, `counts` the ids as asked for. The ids "a", "a", "a_2"
    // become "a", "a_2" and "a_2_2": the third is new to `counts` but already stands in `given`.
    given.insert(id);
    question.id = std::move(id);

    const std::string* header = d::string_member(item, "header");
    const std::string_view header_text = header ? base::trim_unicode_space(*header) : std::string_view();
    question.header = header_text.empty() ? "提问" : std::string(first_chars(header_text, d::kHeaderChars));
    question.question = std::string(first_chars(question_text, d::kQuestionChars));
    // Only a JSON true makes the question multiple-choice; the string "true" or the number 1
    // leaves it single-choice.
    const auto multiple = item.find("multiple");
    question.multiple = multiple != item.end() && multiple->is_boolean() && multiple->get<bool>();
    out.push_back(std::move(question));
  }
  return out;
}

ToolOutput ask_user_output(const InteractionOutcome& outcome) {
  ToolOutput out;
  out.value = Json::object();
  if (outcome.answered) {
    // The value is passed on as it came, without a check against the questions asked.
    out.value["answers"] = outcome.value;
  } else {
    // The empty object keeps `answers` present in both cases, so `dismissed` is what tells them
    // apart.
    out.value["answers"] = Json::object();
    out.value["dismissed"] = true;
    out.value["note"] = "用户未回答（" + outcome.by + "），请自行选择合理默认继续，不要反复追问";
  }
  return out;
}

boost::asio::awaitable<ToolCallResult> AskUserTool::call(Json, const ToolContext&) {
  co_return json_error(
      "ask_user is managed by the kernel (user_interactive); this fallback should not be reached");
}

}  // namespace agent
