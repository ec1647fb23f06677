// A market over a scratch agent data root, with helpers that install plug-ins by hand (a directory
// under plugins/ and a record in installed.json) and write workspace plug-ins.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/market/market.hpp"
#include "base/json_fwd.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace plugin_test {

namespace fs = std::filesystem;
using base::Json;
using test_support::write_file;

struct PluginRig {
  test_support::TempDir dir;
  fs::path data = dir / "agent";
  std::shared_ptr<agent::app::Market> market = std::make_shared<agent::app::Market>(
      data / "config", data / "data" / "skills", data / "plugins", data / "tmp");
  Json records = Json::array();

  fs::path plugin_dir(const std::string& name) const { return data / "plugins" / name; }

  // Writes the plug-in's manifest and records it as installed (enabled unless told otherwise).
  fs::path install(const std::string& name, Json manifest, bool enabled = true) {
    manifest["name"] = name;
    write_file(plugin_dir(name) / "zel-plugin" / "plugin.json", manifest.dump());
    records.push_back({{"type", "plugin"},
                       {"name", name},
                       {"version", "1.0.0"},
                       {"market", "local"},
                       {"installed_at", "2026-01-01T00:00:00Z"},
                       {"enabled", enabled}});
    save_records();
    return plugin_dir(name);
  }
  void set_enabled(const std::string& name, bool enabled) {
    for (Json& record : records)
      if (record["name"] == name) record["enabled"] = enabled;
    save_records();
  }
  void save_records() const {
    write_file(data / "config" / "installed.json", Json{{"installed", records}}.dump());
  }
};

// A skill directory with its SKILL.md.
inline void write_skill(const fs::path& skills, const std::string& name,
                        const std::string& description = "d") {
  write_file(skills / name / "SKILL.md",
             "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n");
}

// A hooks file with one PreToolUse hook that runs /bin/sh with `script`.
inline std::string shell_hooks_file(const std::string& script) {
  const Json file = {
      {"hooks",
       {{"PreToolUse",
         Json::array({{{"hooks", Json::array({{{"command", "/bin/sh"}, {"args", {"-c", script}}}})}}})}}}};
  return file.dump();
}

}  // namespace plugin_test
