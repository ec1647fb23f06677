// Plan submission and approval: the descriptor of exit_plan, the reader of its plan argument, the
// approval question, the judgement of the answer, the plan file and the result the model reads.
// The agent core runs the approval itself.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/reply_channel.hpp"
#include "agent/core/tool.hpp"

namespace agent {

inline constexpr const char* kPlanApproveLabel = "批准并开始实现 (Recommended)";

ToolSpec exit_plan_descriptor();

// The plan text: trimmed, cut to 200 000 characters; an error text when missing or blank.
std::expected<std::string, std::string> exit_plan_store(const Json& args);

// The one question "plan_approval", built afresh on each call.
std::vector<AskQuestion> plan_approval_question();

// True when the answer chose the approve label and carries no "user_note:" element.
bool is_plan_approved(const Json& answers);

// Writes the plan to "<first root>/.zel/plans/<ms>-<n>.md"; nothing when there is no root or a step
// fails. `n` comes from one process-wide counter, so names never repeat within a run.
std::optional<std::filesystem::path> save_plan_file(const std::string& plan,
                                                    const std::vector<std::filesystem::path>& roots);

// The result for the model after the wait; `saved` only when the plan was approved and written.
ToolOutput handle_plan_approval(const InteractionOutcome& outcome,
                                const std::optional<std::filesystem::path>& saved);

class ExitPlanTool final : public Tool {
 public:
  ToolSpec spec() const override { return exit_plan_descriptor(); }
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
};

}  // namespace agent
