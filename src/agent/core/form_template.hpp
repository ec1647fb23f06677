// Template cards: the model names a stored card ("skill/template") and gives only its data; the
// expansion fills the placeholders and the rows and hands back an ordinary card.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.hpp"

namespace agent {

// Where an agent's form templates come from; shared, read from any thread.
class FormTemplateSource {
 public:
  virtual ~FormTemplateSource() = default;
  // The template's JSON text, or nothing when no template has this id.
  virtual std::optional<std::string> lookup(std::string_view id) const = 0;
};

// Templates of skill packages: "<skills root>/<skill>/templates/<name>.json", the first root that
// holds the file wins. Ids that are not two parts of ASCII letters, digits, "_" and "-" find nothing.
class SkillFormTemplates final : public FormTemplateSource {
 public:
  explicit SkillFormTemplates(std::vector<std::filesystem::path> skill_roots)
      : roots_(std::move(skill_roots)) {}
  std::optional<std::string> lookup(std::string_view id) const override;

 private:
  std::vector<std::filesystem::path> roots_;
};

// True for "<skill>/<name>", both parts non-empty ASCII letters, digits, "_" and "-".
bool is_form_template_id(std::string_view id);

// The card for parse_form_card: a copy of a hand-written input, or the expanded template.
std::expected<Json, std::string> expand_form_template(const Json& input, const FormTemplateSource* source);

// Fills every {{name}} in the strings of `value` (member names stay) from `vars`.
std::optional<std::string> substitute_placeholders(Json& value,
                                                   const std::map<std::string, std::string>& vars,
                                                   std::string_view template_id);

// True when any string in the value holds "{{".
bool has_open_placeholder(const Json& value);

// True when any object in the value has a member named rows.
bool contains_rows_key(const Json& value);

}  // namespace agent
