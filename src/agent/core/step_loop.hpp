// One turn of an agent on a conversation: the user's input, then model calls alternating with tool
// steps until the model answers without tools, the step limit is reached or the turn is cancelled.
// And the entries that put the turn's ambient values in place around it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/core/tool_step.hpp"
#include "agent/model/chat_model.hpp"

namespace agent {

struct TurnOutcome {
  std::optional<ModelUsage> usage;
  std::optional<std::string> final_text;
  std::uint64_t turn = 0;
  std::uint64_t steps = 0;
  TurnEndReason reason = TurnEndReason::Completed;

  bool operator==(const TurnOutcome&) const = default;
};

using TurnResult = std::expected<TurnOutcome, AgentError>;

// Yields queued user input, or nothing.
using NextInput = std::function<std::optional<std::string>()>;

struct TurnLoopArgs {
  std::string input;
  std::shared_ptr<StreamSink> sink;  // present: every model call streams to it
  std::optional<RootList> roots;
  NextInput next_input;
  std::optional<CallerIdentity> identity;
  std::optional<CancelToken> cancel;
};

// Runs the turn in `scope` (its attachments, overrides, policy override, plan mode, origin). A model
// failure while the token is not set returns the model error and pushes no turn_ended.
boost::asio::awaitable<TurnResult> run_turn_loop(std::shared_ptr<Agent> agent, Conversation& conversation,
                                                 TurnLoopArgs args, TurnScope scope);

// A sub-agent's turn: binds only the caller identity (absent hides an outer one), no queued input.
boost::asio::awaitable<TurnResult> run_subagent_turn(std::shared_ptr<Agent> agent, Conversation& conversation,
                                                     std::string input, std::shared_ptr<StreamSink> sink,
                                                     std::optional<CallerIdentity> identity,
                                                     std::optional<CancelToken> cancel,
                                                     std::optional<RootList> roots, TurnScope scope);

// The main session's entry: binds the turn overrides when given and the acting identity (a copy of
// `user`, also the loop's identity) around the loop.
boost::asio::awaitable<TurnResult> enter_turn_scope(std::optional<TurnOverrides> context,
                                                    const CallerIdentity* user, std::shared_ptr<Agent> agent,
                                                    Conversation& conversation, TurnLoopArgs args,
                                                    TurnScope scope);

// Runs `inner` in a scope that binds the attachments when given.
using ScopedTurn = std::function<boost::asio::awaitable<TurnResult>(TurnScope)>;
boost::asio::awaitable<TurnResult> enter_attachment_scope(std::optional<TurnAttachments> attachments,
                                                          ScopedTurn inner, TurnScope scope);

}  // namespace agent
