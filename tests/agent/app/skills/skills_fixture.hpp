// A data directory with the skill roots the registry reads: the user's, the home root, one
// workspace and plug-in roots, and a helper that writes one skill.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "agent/app/skills/skills_hub.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::skills_test {

using test_support::read_file;
using test_support::write_file;

// Writes <root>/<dir>/SKILL.md with a front matter naming `name` (the directory when empty).
inline std::filesystem::path add_skill(const std::filesystem::path& root, const std::string& dir,
                                       const std::string& description, const std::string& body = "Do it.\n",
                                       const std::string& name = "") {
  write_file(root / dir / "SKILL.md", "---\nname: " + (name.empty() ? dir : name) +
                                          "\ndescription: " + description + "\n---\n" + body);
  return root / dir;
}

struct SkillsFixture {
  test_support::TempDir dir;
  std::filesystem::path user_root = dir / "data/skills";
  std::filesystem::path state_file = dir / "config/skills.json";
  std::filesystem::path home_root = dir / "home/.agents/skills";
  std::filesystem::path workspace = dir / "ws";
  std::filesystem::path ws_skills = workspace / ".agents/skills";
  std::filesystem::path plugin_skills = dir / "plugins/acme/skills";
  std::shared_ptr<SkillsHub> hub;

  SkillsFixture() {
    std::filesystem::create_directories(state_file.parent_path());
    std::filesystem::create_directories(workspace);
    open();
  }
  void open() { hub = SkillsHub::open(user_root, state_file, home_root); }
};

}  // namespace agent::app::skills_test
