// The agent tools over the skills registry: load_skill hands the model an enabled skill's body and
// directory (raw mode: the whole SKILL.md and its file list, for any skill of that name), and
// save_skill writes a skill into the user skills root. Both run to their end without suspending.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agent/app/skills/skills_hub.hpp"
#include "agent/core/tool.hpp"

namespace agent::app {

inline constexpr std::size_t kRawSkillTextBytes = 65536;

class LoadSkillTool : public Tool {
 public:
  explicit LoadSkillTool(std::shared_ptr<SkillsHub> hub) : hub_(std::move(hub)) {}
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  const std::shared_ptr<SkillsHub> hub_;
};

class SaveSkillTool : public Tool {
 public:
  explicit SaveSkillTool(std::shared_ptr<SkillsHub> hub) : hub_(std::move(hub)) {}
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // A body missing or of another type: refused before anything is written.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;

 private:
  const std::shared_ptr<SkillsHub> hub_;
};

// The calls' work, without the coroutine frame.
ToolOutput load_skill(const SkillsHub& hub, const Json& args, const ToolContext& ctx);
ToolOutput save_skill(SkillsHub& hub, const Json& args);

}  // namespace agent::app
