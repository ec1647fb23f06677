// Shared set-up of the built-in tools' tests: calling a tool to its output, the golden files, and
// the workspace guard's decision on a call as the tool step prepares it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agent/core/guards.hpp"
#include "agent/core/tool.hpp"
#include "agent/tools/tools_rig.hpp"

namespace builtin_rig {

using agent::Json;

inline std::string golden_path(const std::string& name) {
  return std::string(TV_BUILTIN_GOLDEN_DIR) + "/" + name;
}

// The golden text; with TV_UPDATE_GOLDEN set, `actual` is written there first.
inline std::string golden(const std::string& name, const std::string& actual) {
  if (std::getenv("TV_UPDATE_GOLDEN")) std::ofstream(golden_path(name), std::ios::binary) << actual;
  std::ifstream in(golden_path(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class BuiltinTest : public ::testing::Test, public tools_rig::ToolsTest {
 protected:
  agent::ToolOutput invoke(agent::Tool& tool, Json args) { return invoke(tool, std::move(args), context()); }
  agent::ToolOutput invoke(agent::Tool& tool, Json args, const agent::ToolContext& ctx) {
    auto result = tools_rig::run(runtime_, tool.call(std::move(args), ctx));
    EXPECT_TRUE(result.has_value());
    return result ? *result : agent::ToolOutput{};
  }
  // The error text of a failed call ("" when it succeeded).
  std::string error_of(agent::Tool& tool, Json args) {
    auto out = invoke(tool, std::move(args));
    if (out.ok) return "";
    return out.value.at("error").get<std::string>();
  }
  // What the workspace guard decides on a call of `tool`, with the write paths the tool names.
  agent::GuardDecision workspace_guard(const agent::Tool& tool, const Json& args) const {
    agent::GuardContext gc;
    gc.spec = tool.spec();
    gc.call.name = gc.spec.name;
    gc.call.input = args;
    gc.roots = {dir_.path()};
    gc.write_paths = tool.write_paths(args);
    return agent::workspace_write_guard()->check(gc);
  }
};

}  // namespace builtin_rig
