// Compaction of a session's conversation: the model writes a hand-over summary of the events since
// the last summary (merging that one in), and a `compacted` event records it. Nothing is removed
// from the log; the renderer shows the model the latest summary in place of what it covers.
//
// The caller holds the session's lock for the whole run, so no turn adds events meanwhile; the run
// itself locks nothing and its only wait is the summary request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/app/sessions/context_usage.hpp"
#include "agent/app/sessions/diagnostic_sink.hpp"
#include "agent/core/event_log.hpp"
#include "agent/model/chat_model.hpp"

namespace agent::app {

// Subtracted from the context window to give the transcript's budget (estimated tokens).
inline constexpr std::uint64_t kCompactionBudgetMargin = 6096;
// The summary request's output limit.
inline constexpr std::uint64_t kCompactionOutputLimit = 4096;

inline constexpr std::string_view kCompactionFailedNote =
    "上下文压缩失败：摘要请求未成功，已保留现场，可稍后重试 /compact";

// The events appended (as the log stored them, in order) and the summary when one was made. Both
// empty: there was nothing to compact.
struct CompactionResult {
  std::vector<SessionEvent> events;
  std::optional<std::string> summary;

  bool operator==(const CompactionResult&) const = default;
};

// The summary request's text: the conversation, the prior summary with the merge rules (only when
// it is not blank), the output instructions, and the focus (only when it is not blank).
std::string compaction_prompt(std::optional<std::string_view> prior_summary, std::string_view conversation,
                              std::optional<std::string_view> focus);

// What a run needs of the application: the agent core's chat model, the active model's limits
// (unknown when empty), and where the line about a failed request goes (standard error when empty).
struct CompactionServices {
  std::shared_ptr<ChatModel> model;
  std::function<ModelLimits()> model_limits;
  DiagnosticSink diagnostic;
};

// Never fails: a failed or empty answer appends the failure note and gives no summary.
boost::asio::awaitable<CompactionResult> run_compaction(CompactionServices services, EventLog& log,
                                                        CompactReason reason,
                                                        std::optional<std::string> focus);

}  // namespace agent::app
