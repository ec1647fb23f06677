// The fence of the extraction agent, call by call: paths that resolve inside the memory directory
// pass, everything else (parent steps, absolute paths, a link that leads out) is denied outright.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/memory/memory_dir_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::extraction_fence_test {
namespace {

namespace fs = std::filesystem;

// Tests the two limits on the extraction agent: the guard that judges each call's paths, and the
// filter that picks its tools from a registry. The guard is built for one memory directory and
// gets a fresh context for each case, so no decision depends on an earlier one.
TEST(ExtractionFence, OnlyPathsInsideTheMemoryDirectoryPass) {
  test_support::TempDir dir;
  const fs::path memory = dir.path() / "memories" / "ws" / "memory";
  fs::create_directories(memory / "sub");
  test_support::write_file(dir.path() / "secret.txt", "s");
  // Through this link "out/secret.txt" looks as if it were inside the directory; only resolving
  // links shows that it leaves.
  fs::create_symlink(dir.path(), memory / "out");
  const auto guard = memory_dir_guard(memory);

  // The input's path and `write_paths` are judged separately: in the last case "a.md" is fine but
  // the write path outside is enough for a denial. The string with a NUL byte is given its length,
  // 13, because it would otherwise end at "a.md" and pass.
  struct Case {
    Json input;
    std::vector<std::string> write_paths;
    bool allowed;
  } cases[] = {
      {Json{{"path", "a.md"}}, {}, true},
      {Json{{"path", "sub/../b.md"}}, {}, true},
      {Json{{"path", (memory / "new" / "deep.md").string()}}, {}, true},
      {Json{{"pattern", "*.md"}}, {}, true},  // grep and glob default to the directory itself
      {Json{{"path", "."}}, {}, true},
      {Json{{"path", 7}}, {}, true},  // left to the tool, which refuses it
      {Json{{"path", "../../escape.md"}}, {}, false},
      {Json{{"path", "/etc/hostname"}}, {}, false},
      {Json{{"path", (dir.path() / "secret.txt").string()}}, {}, false},
      {Json{{"path", "out/secret.txt"}}, {}, false},
      {Json{{"path", std::string("a.md\0/../../x", 13)}}, {}, false},
      {Json{{"path", "a.md"}}, {(dir.path() / "x.md").string()}, false},
  };
  for (const auto& c : cases) {
    GuardContext ctx;
    ctx.call = tool_call_new("c", "fs_write", c.input);
    ctx.spec = tool_spec_new("fs_write", "");
    ctx.roots = {memory};
    ctx.write_paths = c.write_paths;
    const GuardDecision decision = guard->check(ctx);
    EXPECT_EQ(decision.is_allow(), c.allowed) << c.input.dump();
    if (!c.allowed) {
      // Checks for Deny itself, since is_allow() being false does not say which other decision was
      // made.
      EXPECT_TRUE(std::holds_alternative<GuardDecision::Deny>(decision)) << c.input.dump();
    }
  }
}

TEST(ExtractionFence, TheAgentIsOfferedOnlyTheSixFileTools) {
  // A tool that is nothing but its name; the filter is tested on specs alone and `call` is not
  // run.
  class Named final : public Tool {
   public:
    explicit Named(std::string name) : name_(std::move(name)) {}
    ToolSpec spec() const override { return tool_spec_new(name_, ""); }
    boost::asio::awaitable<ToolCallResult> call(Json, const ToolContext&) override { co_return ToolOutput{}; }

   private:
    std::string name_;
  };
  ToolRegistry all;
  for (const char* name : {"fs_read", "fs_write", "grep", "shell", "fs_remove", "task", "glob"})
    all.register_tool(std::make_shared<Named>(name));
  std::vector<std::string> names;
  // Seven tools go in, and "shell" and "task" are dropped. The rest come back sorted by name, not
  // in the order of registration.
  for (const auto& spec : extraction_tools(all).list_tool_specs()) names.push_back(spec.name);
  EXPECT_EQ(names, (std::vector<std::string>{"fs_read", "fs_remove", "fs_write", "glob", "grep"}));
}

}  // namespace
}  // namespace agent::app::extraction_fence_test
