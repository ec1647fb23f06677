// The memory methods of the agent application on a data root: switches, projects, entries and one
// entry, and the answer without a data root.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/memory/memory_config.hpp"
#include "agent/app/memory/memory_methods.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "memory_rig.hpp"

namespace agent::app {
namespace {

using memory_rig::fact;

class MemoryMethods : public memory_rig::MemoryRig {
 protected:
  // Carries the data root but no workspace registry and no icon cache. It is built anew on each
  // call, so a test can change its copy without affecting later calls.
  MemoryServices services() const { return MemoryServices{root(), nullptr, {}, nullptr}; }
};

TEST_F(MemoryMethods, WithoutDataRoot) {
  // Default services have no data root. The six methods that need one give the same error,
  // whatever project, entry or application is asked for.
  MemoryServices none;
  const AppError off{AppErrorKind::BadRequest, "数据目录未启用，记忆功能不可用"};
  EXPECT_EQ(get_memory_config(none).error(), off);
  EXPECT_EQ(set_memory_config(none, true).error(), off);
  EXPECT_EQ(list_memory_projects(none).error(), off);
  EXPECT_EQ(list_memory_entries(none, "ws").error(), off);
  EXPECT_EQ(read_memory_entry(none, "ws", "a").error(), off);
  EXPECT_EQ(open_memory_with(none, "ws", "a", "system").error(), off);
  // Fixes the search path so that the editors installed on the machine running the test cannot
  // show up in the answer. Listing applications and icons does not need a data root and succeeds
  // with empty results.
  none.desktop.search_path = "";
  EXPECT_EQ(list_memory_open_apps(none)->dump(), R"({"apps":[]})");
  EXPECT_EQ(get_memory_app_icons(none)->dump(), R"({"icons":{}})");
}

TEST_F(MemoryMethods, SwitchingOnTurnsExtractionOnAndKeepsUse) {
  // The values are `enabled`, `use` and `extraction_enabled`, in that order.
  ASSERT_TRUE(save_memory_config(root(), {false, false, false}));
  EXPECT_EQ(get_memory_config(services())->dump(), R"({"enabled":false,"extraction_enabled":false})");
  // Switching on sets two of the three values. The answer does not mention `use`, so the stored
  // file is loaded next to see that it is still off.
  EXPECT_EQ(set_memory_config(services(), true)->dump(), R"({"enabled":true,"extraction_enabled":true})");
  EXPECT_EQ(load_memory_config(root()), (MemoryConfig{true, false, true}));
  // Now `use` starts on, so that switching off can be seen to leave it alone too.
  ASSERT_TRUE(save_memory_config(root(), {true, true, false}));
  EXPECT_EQ(set_memory_config(services(), false)->dump(), R"({"enabled":false,"extraction_enabled":false})");
  EXPECT_EQ(load_memory_config(root()), (MemoryConfig{false, true, false}));
}

TEST_F(MemoryMethods, EntriesFollowTheSwitchesWhileOneEntryIsAlwaysRead) {
  put("a.md", fact("a"), 1);
  EXPECT_EQ(list_memory_entries(services(), "ws")->at("entries").size(), 1u);
  ASSERT_TRUE(save_memory_config(root(), {true, false, true}));
  // With `use` off the listing is empty rather than an error, though `a.md` is still on disk and
  // the next line reads it.
  EXPECT_EQ(list_memory_entries(services(), "ws")->dump(), R"({"entries":[]})");
  EXPECT_EQ(read_memory_entry(services(), "ws", "a")->at("content"), "body of a");
  ASSERT_TRUE(save_memory_config(root(), {}));
  // A malformed key is an error, whereas a well-formed key without a folder gives an empty list.
  EXPECT_EQ(list_memory_entries(services(), "a..b").error(),
            (AppError{AppErrorKind::BadRequest, "非法的工作区 id 'a..b'"}));
  EXPECT_EQ(list_memory_entries(services(), "none")->dump(), R"({"entries":[]})");
}

TEST_F(MemoryMethods, ProjectsAreTheWorkspacesThenTheOtherStoredProjects) {
  // The index is given a later time than the fact on purpose: it adds to the count, making 2, but
  // `updated_at` stays at the fact's second 1. `index-only` has no fact and so appears in neither
  // answer.
  put("a.md", fact("a"), 1, "default");
  put("MEMORY.md", "", 2, "default");
  put("x.md", fact("x"), 7, "orphan");
  put("MEMORY.md", "index only", 3, "index-only");
  auto registry = WorkspaceRegistry::load_workspaces_json(root(), {}, [](std::string_view) {});
  ASSERT_TRUE(registry);
  ASSERT_TRUE((*registry)->create_managed_workspace("新建"));
  // The id is made by the registry, so the expected value has to be read back from it. Creating a
  // workspace also makes it the current one, which is why `default` is selected again afterwards.
  const std::string created = (*registry)->current_workspace()->id;
  ASSERT_TRUE((*registry)->select_workspace_entry("default"));
  MemoryServices with_registry = services();
  with_registry.registry = *registry;
  // Registered workspaces come first, even one without facts, which has count 0 and an empty time.
  // `orphan` is known from the disk alone and shows its key as its name.
  const base::Json expected = {
      {"projects",
       {{{"key", "default"},
         {"name", "默认工作空间"},
         {"count", 2},
         {"updated_at", "2025-01-01T00:00:01+00:00"}},
        {{"key", created}, {"name", "新建"}, {"count", 0}, {"updated_at", ""}},
        {{"key", "orphan"}, {"name", "orphan"}, {"count", 1}, {"updated_at", "2025-01-01T00:00:07+00:00"}}}},
      {"current", "default"}};
  EXPECT_EQ(*list_memory_projects(with_registry), expected);
  // Without a registry the disk is the sole source: the new workspace is gone, `default` loses its
  // display name and `current` is null.
  EXPECT_EQ(
      list_memory_projects(services())->dump(),
      R"({"projects":[{"key":"default","name":"default","count":2,"updated_at":"2025-01-01T00:00:01+00:00"},)"
      R"({"key":"orphan","name":"orphan","count":1,"updated_at":"2025-01-01T00:00:07+00:00"}],"current":null})");
}

}  // namespace
}  // namespace agent::app
