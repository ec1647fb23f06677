// The save_expert tool: the model stores an expert it worked out with the user. One call creates a
// user-level expert or overwrites a stored one ("create" refuses a stored id, "update" a missing one);
// it never writes into a workspace and sends no event. Only the author and version of a stored expert
// survive an update unless the call gives them; every other field comes from the call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/personas/expert_registry.hpp"
#include "agent/core/tool.hpp"

namespace agent::app {

// The expert a save_expert call writes, and whether it kept the stored author and version.
struct ExpertToSave {
  ExpertProfile profile;
  bool kept_stored = false;
  std::optional<std::string> replaced_prompt;  // the prompt of the expert stored under that id
  std::string replaced_mark;                   // stored_profile_mark of that expert
};

// What the card of a saved profile says of the stored text it replaces: its first characters,
// then "…" when there is more.
std::string replaced_text_head(std::string_view text);

// A short mark of a stored profile's whole text, said on the card of an update: an edit made to the
// stored profile while the card waits, anywhere in it, changes what the card would say.
std::string stored_profile_mark(const Json& stored);

// Whether the arguments a card showed are those the call reads now, whatever the order of their
// members: a stored profile changed while the card waited reads otherwise.
bool same_card_arguments(const Json& shown, const Json& now);

class SaveExpertTool : public Tool {
 public:
  explicit SaveExpertTool(std::shared_ptr<ExpertRegistry> registry) : registry_(std::move(registry)) {}

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // A call refused by what expert_to_save reads: nothing is written before the card.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;

  // The profile as the call writes it, for its card: the action as read, every field, and with
  // the action of an update the words saying which stored expert and prompt it overwrites.
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;
  Json card_arguments(const Json& args, const ExpertToSave& read) const;

  // The expert the call would write, read from the arguments and the stored experts (only read);
  // or the tool's refusal: a stored expert that cannot be read, create of a stored id, update of a
  // missing one, a profile the writer would refuse.
  std::expected<ExpertToSave, ToolOutput> expert_to_save(const Json& args) const;

  // The whole call; it blocks on the file system and never suspends. With `approved` (what the
  // call's card showed), a call that would now write something else is refused, writing nothing.
  ToolOutput save(const Json& args, const std::optional<Json>& approved = std::nullopt) const;

 private:
  std::shared_ptr<ExpertRegistry> registry_;
};

}  // namespace agent::app
