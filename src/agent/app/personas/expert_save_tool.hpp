// The save_expert tool: the model stores an expert it worked out with the user. One call creates a
// user-level expert or overwrites a stored one ("create" refuses a stored id, "update" a missing one);
// it never writes into a workspace and sends no event. Only the author and version of a stored expert
// survive an update unless the call gives them; every other field comes from the call.
#pragma once

#include <memory>

#include "agent/app/personas/expert_registry.hpp"
#include "agent/core/tool.hpp"

namespace agent::app {

// The expert a save_expert call writes, and whether it kept the stored author and version.
struct ExpertToSave {
  ExpertProfile profile;
  bool kept_stored = false;
};

class SaveExpertTool : public Tool {
 public:
  explicit SaveExpertTool(std::shared_ptr<ExpertRegistry> registry) : registry_(std::move(registry)) {}

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // A call refused by what expert_to_save reads: nothing is written before the card.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;

  // The expert the call would write, read from the arguments and the stored experts (only read);
  // or the tool's refusal: a stored expert that cannot be read, create of a stored id, update of a
  // missing one, a profile the writer would refuse.
  std::expected<ExpertToSave, ToolOutput> expert_to_save(const Json& args) const;

  // The whole call; it blocks on the file system and never suspends.
  ToolOutput save(const Json& args) const;

 private:
  std::shared_ptr<ExpertRegistry> registry_;
};

}  // namespace agent::app
