// The user skill root explains itself: a guide file README.txt and the built-in skills
// create-skill, create-expert and create-team, written only where nothing of that name exists, so
// a user's edits are never overwritten and a deleted built-in skill comes back.
#pragma once

#include <filesystem>
#include <string_view>

namespace agent::app {

struct BuiltinSkill {
  std::string_view name;  // the directory name and the front matter's name
  std::string_view text;  // the whole SKILL.md
};

// The guide text and the three skills in the order they are written.
std::string_view skills_readme_text();
const BuiltinSkill (&builtin_skills())[3];

// Creates the root with its parents, writes README.txt when it is absent, then each built-in
// skill whose directory is absent. The first failure stops the rest; failures are silent.
void seed_user_skill_root(const std::filesystem::path& root);

}  // namespace agent::app
