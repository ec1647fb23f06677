// Who may call the gateway and how much: the grant check, the daily token budget and the refusal
// texts. The grant refusals hold "denied:" and "grant" so that a chat shows its grant hint; the
// budget's refusal holds neither, since no grant would help.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/records.hpp"
#include "p2p/node_id.hpp"

namespace gateway {

inline constexpr std::string_view kGrantRequiredText = "denied: grant required";
inline constexpr std::string_view kGrantExpiredText = "denied: grant expired";
inline constexpr std::string_view kGrantAudienceText = "denied: grant audience mismatch";
inline constexpr std::string_view kGrantInvalidText = "denied: grant invalid";
inline constexpr std::string_view kBudgetText = "quota: daily token budget exhausted";
inline constexpr std::string_view kUnknownMethodText = "unknown method";
inline constexpr std::string_view kGrantAction = "model.infer";
inline constexpr std::string_view kGrantResource = "model.llm";

// Why `caller` may not call with `grant`, or nothing when it may: the grant must be issued by
// `own` for `caller`, for action "model.infer" on resource "model.llm", unexpired at `now_secs`
// (Unix seconds; an `expires` of 0 never expires) and signed by its issuer.
std::optional<std::string_view> grant_refusal(const mesh::Grant* grant, const p2p::NodeId& own,
                                              const p2p::NodeId& caller, std::uint64_t now_secs);

// Total tokens spent per UTC day against a limit; 0 is no limit. Any thread.
class TokenBudget {
 public:
  explicit TokenBudget(std::uint64_t daily_limit) : limit_(daily_limit) {}

  // Whether the day of `now_ms` (Unix milliseconds) has used up its tokens.
  bool exhausted(std::int64_t now_ms);
  void spend(std::uint64_t tokens, std::int64_t now_ms);

 private:
  void roll(std::int64_t now_ms);  // with budget_lock held

  const std::uint64_t limit_;
  std::mutex budget_lock;  // guards day_ and used_
  std::int64_t day_ = -1;
  std::uint64_t used_ = 0;
};

}  // namespace gateway
