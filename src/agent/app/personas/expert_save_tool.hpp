// The save_expert tool: the model stores an expert it worked out with the user. One call creates a
// user-level expert or overwrites a stored one ("create" refuses a stored id, "update" a missing one);
// it never writes into a workspace and sends no event. Only the author and version of a stored expert
// survive an update unless the call gives them; every other field comes from the call.
#pragma once

#include <memory>

#include "agent/app/personas/expert_registry.hpp"
#include "agent/core/tool.hpp"

namespace agent::app {

class SaveExpertTool : public Tool {
 public:
  explicit SaveExpertTool(std::shared_ptr<ExpertRegistry> registry) : registry_(std::move(registry)) {}

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

  // The whole call; it blocks on the file system and never suspends.
  ToolOutput save(const Json& args) const;

 private:
  std::shared_ptr<ExpertRegistry> registry_;
};

}  // namespace agent::app
