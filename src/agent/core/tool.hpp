// The interface every agent tool implements, and the context lent to one call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/core/tool_definition.hpp"
#include "agent/core/turn_scope.hpp"

namespace agent {

struct ToolContext {
  std::vector<std::filesystem::path> roots;  // the first is the working directory
  std::string session_id;
  std::optional<CancelToken> cancel;
  TurnScope scope;  // the turn's ambient values
  // The arguments as the call's approval card showed them (Tool::approval_arguments), when the call
  // was put to approval: what a tool fills in for a member left out, decided for the card, holds
  // for the call as it runs.
  std::optional<Json> approved_arguments = {};
  // Where this session's calls wrote (session_written_paths), filled for Tool::approval_arguments
  // only: a card that shows what a call runs says which of it the session itself wrote.
  std::vector<std::filesystem::path> session_writes = {};
};

// A call ends with an output, or with a failure message that the caller turns into json_error.
using ToolCallResult = std::expected<ToolOutput, std::string>;

// Tools are shared: one handle serves every session, and calls may overlap. A tool guards its own
// state; `spec` must not touch the registry (it may run under the registry's read lock).
class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolSpec spec() const = 0;
  // True when `spec` and `spec_for` answer one and the same descriptor for the tool's whole life,
  // whatever the turn and whatever else changes meanwhile: a registry then keeps the descriptor it
  // was given at filing instead of asking again at every listing. A tool whose descriptor reads
  // anything live (another registry, a setting, the turn's scope) keeps the default.
  virtual bool fixed_spec() const { return false; }
  // The descriptor as offered in a turn with these ambient values (a tool whose description lists what
  // the session admits); the plain descriptor by default.
  virtual ToolSpec spec_for(const TurnScope& scope) const {
    (void)scope;
    return spec();
  }
  virtual boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) = 0;
  // The refusal that a call with these arguments would meet before it does anything, asked by the
  // tool step before the call is put to the user for approval: a call the tool refuses anyway is
  // never shown for approval first. Nothing (the default) lets the approval and the call go on;
  // the call judges everything again when it runs.
  virtual boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                                    const ToolContext& ctx) {
    (void)args;
    (void)ctx;
    co_return std::nullopt;
  }
  // The arguments as a call with these will use them, for what its approval card shows: a member the
  // call reads as absent (a value of a type it does not take) left out, a value it reads otherwise
  // shown as it reads it, what it fills in for a missing one put in. Nothing (the default) shows the
  // arguments as given. Asked only after refusal_before_approval let the call go on.
  virtual std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const {
    (void)args;
    (void)ctx;
    return std::nullopt;
  }
  // The paths that a call with these arguments would write, beyond the arguments named in the
  // descriptor's path_params (a patch names its files inside one text argument). The tool step hands
  // them to the guards (GuardContext::write_paths); read from the arguments alone, touching nothing.
  virtual std::vector<std::string> write_paths(const Json& args) const {
    (void)args;
    return {};
  }
};

// The refusal that a tool's reading of a call's arguments gives (what refusal_before_approval
// answers), or nothing when they can be run.
template <class Read>
std::optional<ToolOutput> refusal_of(const std::expected<Read, ToolOutput>& read) {
  if (read) return std::nullopt;
  return read.error();
}

}  // namespace agent
