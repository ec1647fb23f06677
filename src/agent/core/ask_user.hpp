// The question tool: its descriptor, the reader of its arguments (shared with the escalation tool), the
// result the model reads and the fallback call. The agent core runs the question itself.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "agent/core/reply_channel.hpp"
#include "agent/core/tool.hpp"

namespace agent {

// The texts in which the question-list parameters of ask_user and escalate differ.
struct QuestionSchemaTexts {
  const char* label;
  const char* id;
  const char* header;
  const char* multiple;
  const char* questions;
};
// The parameters of a tool that files 1 to 3 questions with their options.
Json question_list_schema(const QuestionSchemaTexts& texts);

Json ask_user_schema();
ToolSpec ask_user_descriptor();

// One to three questions from the call's arguments, or the reason they cannot be read.
std::expected<std::vector<AskQuestion>, std::string> parse_ask_questions(const Json& args);

// {"answers": …} when answered; else {"answers": {}, "dismissed": true, "note": …} with the reason.
ToolOutput ask_user_output(const InteractionOutcome& outcome);

// The registered tool; its own call is never reached on the interactive path.
class AskUserTool final : public Tool {
 public:
  ToolSpec spec() const override { return ask_user_descriptor(); }
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
};

}  // namespace agent
