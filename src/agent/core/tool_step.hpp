// The tool step: every call of one model answer is gated (cancellation, the turn's tool list, the
// registry, the pre-tool hook, the guards, the approval policy; the user-interactive tools file their
// question or form), the admitted calls run together, and each result goes through the post-tool
// hook and guards into the log, in call order.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/core/agent.hpp"
#include "agent/core/event_log.hpp"
#include "agent/core/reply_channel.hpp"

namespace agent {

using RootList = std::vector<std::filesystem::path>;

// Ordinary calls still running this long after the turn's token was set are abandoned.
inline constexpr std::chrono::seconds kCancelGrace{2};

struct ApprovalDecision {
  bool approved = false;
  std::optional<std::string> note;  // only for a refusal that carries one
  // For a permission hook's refusal: the hook as the user knows it (empty when it has no name).
  std::optional<std::string> hook = {};

  bool operator==(const ApprovalDecision&) const = default;
};

// What a user-interactive call waits on.
struct PendingInteraction {
  enum class Kind : std::uint8_t { Question, Plan, Form };
  PendingGuard entry;  // released: the entry leaves its registry
  std::string request_id;
  Kind kind = Kind::Question;
  std::string plan;  // Plan: the plan text
  RootList roots;    // Plan: the plan file goes under the first
  ReplyReceiver answer;
};

struct PreparedCall {
  std::optional<PendingInteraction> pending;
  ToolSpec spec;
  ToolCall call;
  std::shared_ptr<Tool> tool;
  std::optional<Json> approved = {};  // the arguments as its approval card showed them
};

struct InteractionResolution {
  std::string request_id;
  Json answers = Json::object();
  std::optional<Json> values;  // forms only
  std::string by;
  bool answered = false;

  bool operator==(const InteractionResolution&) const = default;
};

struct ToolCallOutcome {
  std::optional<InteractionResolution> resolution;
  ToolOutput output;

  bool operator==(const ToolCallOutcome&) const = default;
};

// The turn's values that every tool step of it shares.
struct ToolStepArgs {
  std::optional<CallerIdentity> identity;
  std::optional<CancelToken> cancel;
  std::optional<RootList> roots;
  TurnScope scope;
};

// Runs every call; each ends with exactly one tool_result event. `denial_notice` belongs to the turn.
boost::asio::awaitable<void> run_tool_step(std::shared_ptr<Agent> agent, Conversation& conversation,
                                           std::vector<ToolCall> calls, const ToolStepArgs& args,
                                           bool& denial_notice);

// Decides a call that needs approval under `policy`, pushing the approval events. A request to the
// gate carries the turn's `cancel` token. `user_only`: the user is asked under every policy but
// `never` (which refuses), past standing permissions and permission hooks. The card names a relative
// path where it lands from the first of `card_roots` (the turn's roots; `hook_roots` when none are
// given).
boost::asio::awaitable<ApprovalDecision> decide_approval(
    const std::optional<RootList>& hook_roots, std::string reason, const Agent& agent,
    Conversation& conversation, const ToolCall& call, const ToolSpec& spec, ApprovalPolicy policy,
    std::optional<CancelToken> cancel, bool user_only = false, const RootList* card_roots = nullptr);

struct GuardVerdict {
  std::string guard;  // empty when every asked guard allowed
  GuardDecision decision;
};

// The first guard of the context's phase that does not allow, or allow.
GuardVerdict run_guards(const Agent& agent, const GuardContext& ctx);

// The folder a hook runs in: the first of the turn's roots, none without roots.
std::optional<std::string> hook_working_dir(const std::optional<RootList>& roots);

// The call's summary for an approval request, at most 240 characters and "…".
std::string value_display_text(const ToolCall& call);

// The result text of a refused approval, with the trimmed note when it has one.
std::string tool_denied_text(const std::optional<std::string>& note);
// The cause of a permission hook's refusal: the hook, named, and its reason; never the user's.
std::string hook_denied_cause(const std::string& hook, const std::optional<std::string>& reason);

void push_tool_result(Conversation& conversation, const std::string& call_id, const ToolOutput& output);

// Runs the prepared calls together in the calling task; one outcome per call, in call order. The
// calls are spawned on the caller's executor, which must run them one at a time (the turn's strand
// or a one-thread context). Once the context's token is set, ordinary calls still running after
// kCancelGrace are stopped and answer {"error":"cancelled by user"}; user waits end on their own
// (the session's cancellation answers them). Leaving the join early stops every unfinished call,
// which releases its pending entry. `ctx` is shared with the calls, so an abandoned call may outlive
// the join safely.
boost::asio::awaitable<std::vector<ToolCallOutcome>> join_tool_calls(std::vector<PreparedCall> calls,
                                                                     std::shared_ptr<Agent> agent,
                                                                     std::shared_ptr<const ToolContext> ctx);

boost::asio::awaitable<ToolCallOutcome> run_tool_call(PreparedCall call, std::shared_ptr<Agent> agent,
                                                      std::shared_ptr<const ToolContext> ctx);

}  // namespace agent
