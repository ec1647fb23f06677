// The agents' form templates: the "templates/" folders of the skills the skills hub holds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/form_template.hpp"

namespace agent::app {

class SkillsHub;

// Looks a template up in the hub's user, home and plug-in skill roots as they stand at the call,
// so that plug-ins installed later bring their templates at once. Finds nothing once the hub is
// gone.
class HubFormTemplates final : public FormTemplateSource {
 public:
  explicit HubFormTemplates(std::weak_ptr<const SkillsHub> hub) : hub_(std::move(hub)) {}
  std::optional<std::string> lookup(std::string_view id) const override;

 private:
  std::weak_ptr<const SkillsHub> hub_;
};

}  // namespace agent::app
