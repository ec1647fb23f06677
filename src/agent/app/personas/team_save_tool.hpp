// The save_team tool: the model stores a team it worked out with the user. One call creates a
// user-level team ("create", refused when the id is stored already) or changes a stored one
// ("update", keeping every value the call does not give). It never writes into a workspace, checks no
// member reference and sends no event: the next listing or lookup reads the new bundle.
#pragma once

#include <memory>
#include <optional>

#include "agent/app/personas/team_registry.hpp"
#include "agent/core/tool.hpp"

namespace agent::app {

class SaveTeamTool : public Tool {
 public:
  explicit SaveTeamTool(std::shared_ptr<TeamRegistry> registry) : registry_(std::move(registry)) {}

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // A call refused by what team_to_save reads: nothing is written before the card.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;

  // The team as the call writes it, for its card: the action as read, the texts, the leader and
  // every member, and with the action of an update which stored team it overwrites, with the
  // head of its charter.
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;

  // The team the call would write, read from the arguments and the stored team (only read); or the
  // tool's refusal: update of a missing or unreadable team, create of a stored id, invalid members,
  // a profile the writer would refuse.
  std::expected<TeamProfile, ToolOutput> team_to_save(const Json& args) const;
  Json card_arguments(const Json& args, const TeamProfile& profile) const;

  // The whole call; it blocks on the file system and never suspends. With `approved` (what the
  // call's card showed), a call that would now write something else is refused, writing nothing.
  ToolOutput save(const Json& args, const std::optional<Json>& approved = std::nullopt) const;

 private:
  std::shared_ptr<TeamRegistry> registry_;
};

}  // namespace agent::app
