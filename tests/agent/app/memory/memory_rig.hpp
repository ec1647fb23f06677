// The shared set-up of the memory tests: a data root in a fresh directory and helpers that write
// facts and set their modification times.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/app/memory/memory_store.hpp"
#include "agent/app/workspaces/workspace_rig.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::memory_rig {

namespace fs = std::filesystem;

using workspace_rig::read_file;
using workspace_rig::write_file;

inline std::string fact(const std::string& name, const std::string& description = "d",
                        const std::string& type = "project") {
  return "---\nname: " + name + "\ndescription: " + description +
         "\nmetadata:\n  node_type: memory\n  type: " + type + "\n---\n\nbody of " + name + "\n";
}

class MemoryRig : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "agent"; }
  fs::path memory_dir(const std::string& key = "ws") const {
    return root() / "data" / "memories" / "projects" / key / "memory";
  }
  // Writes `<memory dir>/<file>` with its modification time `seconds` after 2025-01-01T00:00:00Z.
  fs::path put(const std::string& file, const std::string& text, int seconds, const std::string& key = "ws") {
    const auto path = memory_dir(key) / file;
    write_file(path, text);
    set_time(path, seconds);
    return path;
  }
  static void set_time(const fs::path& path, int seconds) {
    const auto at = std::chrono::sys_seconds{std::chrono::seconds{1735689600 + seconds}};
    fs::last_write_time(path, std::chrono::file_clock::from_sys(at));
  }

  test_support::TempDir dir_;
};

}  // namespace agent::app::memory_rig
