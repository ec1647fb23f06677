#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/tools/builtin_registry.hpp"
#include "agent/tools/work_dir.hpp"
#include "tools_rig.hpp"

namespace tool_paths_test {

using agent::Json;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ToolPaths : public ::testing::Test, public tools_rig::ToolsTest {};

// A path whose part before a NUL names a file outside the work root and whose whole reads as a path
// inside it: the system would act on the part before the NUL, the guards judge the whole.
TEST_F(ToolPaths, APathHoldingANulIsRefusedByEveryTool) {
  test_support::TempDir outside;
  const fs::path victim = outside / "victim.txt";
  std::ofstream(victim) << "keep\n";
  using namespace std::string_literals;
  const std::string path = victim.string() + "\0/../../../"s + dir_.path().string() + "/x.txt";
  const std::string nul = "路径中含有 NUL 字符，已拒绝";

  const agent::ToolRegistry registry = agent::builtin_tool_registry(runtime_.blocking_executor());
  const std::vector<std::pair<std::string, Json>> calls = {
      {"fs_read", {{"path", path}}},
      {"fs_write", {{"path", path}, {"content", "gone\n"}}},
      {"fs_edit", {{"path", path}, {"old_string", "keep"}, {"new_string", "gone"}}},
      {"fs_remove", {{"path", path}}},
      {"grep", {{"pattern", "keep"}, {"path", path}}},
      {"glob", {{"pattern", "*"}, {"path", path}}},
      {"repo_map", {{"path", path}}},
      {"data_describe", {{"path", path}}},
      {"apply_patch", {{"patch", "*** Begin Patch\n*** Delete File: " + path + "\n*** End Patch\n"}}},
  };
  for (const auto& [name, args] : calls) {
    auto tool = registry.get_tool(name);
    ASSERT_NE(tool, nullptr) << name;
    const auto out = tools_rig::run(runtime_, tool->call(args, context()));
    ASSERT_TRUE(out.has_value()) << name;
    EXPECT_FALSE(out->ok) << name << " " << out->value.dump();
    const std::string error = out->value.value("error", std::string());
    if (name == "apply_patch") {
      EXPECT_NE(error.find(nul), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, name + ": " + nul);
    }
    EXPECT_EQ(slurp(victim), "keep\n") << name;
  }

  // A path without one still resolves as before.
  EXPECT_EQ(agent::resolve_work_path("a/../b.txt", context()), dir_.path() / "a/../b.txt");
  EXPECT_EQ(agent::resolve_work_path(victim.string(), context()), victim);
}

}  // namespace tool_paths_test
