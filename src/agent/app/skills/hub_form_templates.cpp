/*
 * Collects the skill roots of each group the hub reports and searches them through a temporary
 * SkillFormTemplates, keeping the hub alive for the call.
 */
#include "agent/app/skills/hub_form_templates.hpp"

#include <filesystem>
#include <vector>

#include "agent/app/skills/skills_hub.hpp"

namespace agent::app {

std::optional<std::string> HubFormTemplates::lookup(std::string_view id) const {
  const auto hub = hub_.lock();
  if (!hub) return std::nullopt;
  std::vector<std::filesystem::path> roots;
  for (auto& group : hub->skill_roots(std::nullopt))
    roots.insert(roots.end(), group.roots.begin(), group.roots.end());
  return SkillFormTemplates(std::move(roots)).lookup(id);
}

}  // namespace agent::app
