// The workspace registry: the default workspace on first start and after the data root moved,
// damaged files set aside, the current workspace chosen at load, and create, add, select and remove
// with the policy's roots following each change and the file following memory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/workspaces/workspace_rig.hpp"

namespace agent::app {
namespace {

using workspace_rig::read_file;
using workspace_rig::write_file;
namespace fs = std::filesystem;

// Loads registries from a workspaces file under a scratch root, changes them, and compares memory,
// the file and the agent's policy roots. A test that needs a given starting state writes
// registry_file() before it calls load(), and a second load() shows what was really stored.
// Messages of successive loads gather in diagnostics_, so a count covers every load since the last
// clear. The policy is compared after an explicit sync_policy_roots call.
class WorkspaceRegistryTest : public workspace_rig::WorkspaceRig {
 protected:
  // Gives the word "null" when the view has no current workspace, so a comparison fails with
  // readable text instead of a JSON type error.
  static std::string current_id(const base::Json& view) {
    return view["current"].is_null() ? std::string("null") : view["current"]["id"].get<std::string>();
  }
  // Keeps the order of the view, so a comparison also checks the order of the entries.
  static std::vector<std::string> ids(const base::Json& view) {
    std::vector<std::string> out;
    for (const auto& entry : view["workspaces"]) out.push_back(entry["id"].get<std::string>());
    return out;
  }
  static std::vector<fs::path> roots(const Agent& agent) { return agent.policy_snapshot().roots; }
  // Writes one entry by hand, so a test can choose its times and kind freely; the id serves as the
  // name too. `selected` goes in without quotes: the default is a JSON null, and a time has to
  // bring its own quotes. Nothing is escaped, so pass plain text only.
  std::string entry_text(const std::string& id, const fs::path& path, const std::string& kind,
                         const std::string& created, const std::string& selected = "null") const {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","path":")" + path.string() + R"(","kind":")" +
           kind + R"(","created_at":")" + created + R"(","last_selected_at":)" + selected + "}";
  }
};

TEST_F(WorkspaceRegistryTest, FirstStartWritesTheDefaultWorkspaceAndMakesItCurrent) {
  auto registry = load();
  ASSERT_TRUE(registry);
  const auto entries = registry->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "default");
  EXPECT_EQ(entries[0].name, "默认工作空间");
  EXPECT_EQ(fs::path(entries[0].path), default_folder());
  EXPECT_TRUE(std::holds_alternative<workspace_kind::Managed>(entries[0].kind));
  ASSERT_TRUE(entries[0].last_selected_at);
  // On first start the default is created and selected at one and the same time.
  EXPECT_EQ(entries[0].created_at, *entries[0].last_selected_at);
  EXPECT_TRUE(fs::is_directory(default_folder()));
  EXPECT_EQ(registry->current_workspace_path(), default_folder());
  // Written pretty, no final line end, and read back the same.
  const std::string text = read_file(registry_file());
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"default\""));
  EXPECT_FALSE(text.ends_with("\n"));
  // Whole entries are compared, so a field lost or altered in the file would show.
  EXPECT_EQ(read_workspace_list(text).value(), entries);
  // A missing file is an ordinary first start and is not reported.
  EXPECT_TRUE(diagnostics_.empty());
}

TEST_F(WorkspaceRegistryTest, InitialFolderHoldsTheFirstDefaultButLaterLoadsMoveItBack) {
  const fs::path initial = outside("first");
  auto first = load(initial);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->workspace_root_of("default"), initial);
  // This load names no folder, so the managed default, still outside the data root, is moved back
  // into it.
  auto second = load();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->workspace_root_of("default"), default_folder());
  // The first load added no message, so this one belongs to the second.
  ASSERT_EQ(diagnostics_.size(), 1u);
  EXPECT_EQ(diagnostics_[0], "[workspace] default 托管空间路径不在当前数据根内，归一：" + initial.string() +
                                 " → " + default_folder().string());
  EXPECT_TRUE(fs::is_directory(default_folder()));
  // The file is corrected along with memory, so a later load starts from the new path.
  EXPECT_EQ(fs::path(read_workspace_list(read_file(registry_file())).value()[0].path), default_folder());
}

// The folder the configuration names is the default's on every load that names it.
TEST_F(WorkspaceRegistryTest, AnInitialFolderGivenLaterMovesTheDefaultThere) {
  // Leaves a file with the default in its usual folder, so the next load has to move an existing
  // entry instead of making a new one.
  ASSERT_TRUE(load());
  const fs::path named = outside("named");
  auto later = load(named);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->workspace_root_of("default"), named);
  EXPECT_EQ(fs::path(read_workspace_list(read_file(registry_file())).value()[0].path), named);
  auto again = load(named);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->workspace_root_of("default"), named);
  EXPECT_EQ(diagnostics_.size(), 1u);  // moved once
}

TEST_F(WorkspaceRegistryTest, DamagedFilesAreSetAsideAndTheRegistryStartsFromTheDefault) {
  // A well-formed entry, so the second case below is damaged just by the text after the list.
  const std::string valid = entry_text("a", outside("a"), "local", "2024-01-01T00:00:00Z");
  // In order: no JSON, text after the list, an entry without created_at, an unknown kind, an
  // object in place of the list, and a byte that is not UTF-8. One bad entry is enough to set the
  // whole file aside.
  const std::string cases[] = {
      "not json",
      "[" + valid + "] trailing",
      R"([{"id":"a","name":"a","path":"/x","kind":"local"}])",
      R"([{"id":"a","name":"a","path":"/x","kind":"remote","created_at":"2024-01-01T00:00:00Z"}])",
      R"({"workspaces":[]})",
      "[\xff]",  // no UTF-8 text: the user's bytes are kept in the copy all the same
  };
  for (const auto& damaged : cases) {
    SCOPED_TRACE(damaged);
    diagnostics_.clear();
    // Without this, the copy left by the case before could stand in for one that was not made.
    fs::remove(root() / "config" / "workspaces.json.corrupt");
    write_file(registry_file(), damaged);
    auto registry = load();
    ASSERT_TRUE(registry);
    EXPECT_EQ(ids(registry->workspaces_view()), std::vector<std::string>{"default"});
    // The copy must equal the damaged input byte for byte.
    EXPECT_EQ(read_file(root() / "config" / "workspaces.json.corrupt"), damaged);
    ASSERT_EQ(diagnostics_.size(), 1u);
    EXPECT_TRUE(diagnostics_[0].starts_with("[workspace] workspaces.json 损坏（已备份到 " +
                                            (root() / "config" / "workspaces.json.corrupt").string() +
                                            "），从零重建："))
        << diagnostics_[0];
  }
}

TEST_F(WorkspaceRegistryTest, CurrentWorkspaceAtLoadIsTheNewestSelectionOrCreation) {
  const fs::path a = outside("a");
  const fs::path b = outside("b");
  struct Case {
    std::string file;
    std::string current;
  };
  // An entry counts by its selection time, or by its creation time if it was never selected. In
  // the last case all three count as 2200-01-01T00:00:00Z, since the selection of "b" outweighs
  // its creation in 2024, and "b" wins as the last in the list.
  const Case cases[] = {
      // An empty list gets the default with a selection time.
      {"[]", "default"},
      // Only other workspaces: the default is appended, never selected; its creation is newest.
      {"[" + entry_text("a", a, "local", "2024-01-01T00:00:00Z", "\"2024-02-01T00:00:00Z\"") + "]",
       "default"},
      // A selection in the future stays newest.
      {"[" + entry_text("a", a, "local", "2024-01-01T00:00:00Z", "\"2200-01-01T00:00:00+08:00\"") + "]", "a"},
      // Equal keys: the later entry wins.
      {"[" + entry_text("default", default_folder(), "managed", "2200-01-01T00:00:00Z") + "," +
           entry_text("a", a, "local", "2200-01-01T00:00:00Z") + "," +
           entry_text("b", b, "local", "2024-01-01T00:00:00Z", "\"2200-01-01T00:00:00Z\"") + "]",
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Replaces what the load before left in the file, so the cases do not build on each other.
    write_file(registry_file(), c.file);
    auto registry = load();
    ASSERT_TRUE(registry);
    EXPECT_EQ(current_id(registry->workspaces_view()), c.current);
  }
  // Adding a missing default is no damage, so none of the four loads reports anything.
  EXPECT_TRUE(diagnostics_.empty());
}

TEST_F(WorkspaceRegistryTest, LocalEntryNamedDefaultStaysAndAManagedDefaultIsAppended) {
  const fs::path a = outside("a");
  // The id is "default" but the kind is local. The id alone does not make an entry the managed
  // default, so one is added and two entries share the id.
  write_file(registry_file(), "[" + entry_text("default", a, "local", "2024-01-01T00:00:00Z") + "]");
  auto registry = load();
  ASSERT_TRUE(registry);
  const auto entries = registry->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(fs::path(entries[0].path), a);
  EXPECT_TRUE(std::holds_alternative<workspace_kind::Local>(entries[0].kind));
  EXPECT_EQ(entries[1].id, "default");
  EXPECT_EQ(fs::path(entries[1].path), default_folder());
  // A default added to a list that already has entries gets no selection time, unlike the one made
  // on first start.
  EXPECT_FALSE(entries[1].last_selected_at);
}

TEST_F(WorkspaceRegistryTest, CreateAddSelectRemoveRoundTripAndThePolicyFollows) {
  auto registry = load();
  ASSERT_TRUE(registry);
  auto agent = workspace_rig::policy_agent();
  // The registry does not hold this agent; the roots are brought into line by this call, which is
  // repeated after the changes below.
  registry->sync_policy_roots(*agent);
  EXPECT_EQ(roots(*agent), std::vector<fs::path>{default_folder()});

  // Blanks around the name are cut, and the new workspace becomes current.
  auto created = registry->create_managed_workspace("  项目 A  ");
  ASSERT_TRUE(created) << created.error().text;
  const std::string ws_id = current_id(*created);
  EXPECT_TRUE(ws_id.starts_with("ws-"));
  // The folder is named after the generated id and not after "项目 A", so the name the user chose
  // never reaches the disk as a path.
  const fs::path ws_folder = root() / "data" / "workspaces" / ws_id;
  EXPECT_TRUE(fs::is_directory(ws_folder));
  EXPECT_EQ((*created)["current"]["name"], "项目 A");
  registry->sync_policy_roots(*agent);
  EXPECT_EQ(roots(*agent), std::vector<fs::path>{ws_folder});

  const fs::path local = outside("code");
  // Blanks around the path are cut as well, and without a name the last component of the path,
  // "code", is used.
  auto added = registry->add_local_workspace_entry("  " + local.string() + " ", std::nullopt);
  ASSERT_TRUE(added) << added.error().text;
  const std::string local_id = current_id(*added);
  EXPECT_TRUE(local_id.starts_with("local-"));
  EXPECT_EQ((*added)["current"]["name"], "code");
  EXPECT_EQ((*added)["current"]["kind"], "local");
  registry->sync_policy_roots(*agent);
  EXPECT_EQ(roots(*agent), std::vector<fs::path>{local});

  auto selected = registry->select_workspace_entry(ws_id);
  ASSERT_TRUE(selected);
  EXPECT_EQ(current_id(*selected), ws_id);
  registry->sync_policy_roots(*agent);
  EXPECT_EQ(roots(*agent), std::vector<fs::path>{ws_folder});

  // Removing another workspace leaves the current one; removing the current makes "default" current.
  auto removed_other = registry->remove_workspace_entry(local_id);
  ASSERT_TRUE(removed_other);
  EXPECT_EQ(current_id(*removed_other), ws_id);
  // The workspace removed is the current one, so another must take its place.
  auto removed_current = registry->remove_workspace_entry(ws_id);
  ASSERT_TRUE(removed_current);
  EXPECT_EQ(current_id(*removed_current), "default");
  EXPECT_FALSE((*removed_current)["current"]["last_selected_at"].is_null());
  registry->sync_policy_roots(*agent);
  EXPECT_EQ(roots(*agent), std::vector<fs::path>{default_folder()});
  EXPECT_TRUE(fs::is_directory(ws_folder));  // the folder stays on disk

  // No id selects the default; the file holds what memory holds.
  ASSERT_TRUE(registry->create_managed_workspace("B"));
  // "B" became current when it was created, so this select has a real move to make.
  EXPECT_EQ(current_id(registry->select_workspace_entry(std::nullopt).value()), "default");
  EXPECT_EQ(read_workspace_list(read_file(registry_file())).value(), registry->entries());
  // A load picks the current workspace anew from the stored times, so it comes to "default" again
  // only if the selection above reached the file.
  auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->entries(), registry->entries());
  EXPECT_EQ(current_id(reloaded->workspaces_view()), "default");
}

TEST_F(WorkspaceRegistryTest, RefusedChangesLeaveTheRegistryAsItWas) {
  auto registry = load();
  ASSERT_TRUE(registry);
  const fs::path local = outside("code");
  ASSERT_TRUE(registry->add_local_workspace_entry(local.string(), std::string_view(" 我的代码 ")));
  ASSERT_TRUE(registry->create_managed_workspace("项目"));
  // A second way to the registered folder, used below to try to add it twice.
  fs::create_directory_symlink(local, dir_.path() / "via-link");
  write_file(dir_.path() / "plain.txt", "x");
  // Taken after the set-up and before the refused calls: entry 0 is the default, 1 the local
  // workspace and 2 the managed one.
  const auto before = registry->entries();
  // Counts what lies in the folder on disk, which entries() does not show; the empty braces are
  // the end iterator.
  const auto folders_before = std::distance(fs::directory_iterator(root() / "data" / "workspaces"), {});

  struct Case {
    std::function<AppResult<base::Json>()> op;
    AppErrorKind kind;
    std::string text;
  };
  const std::string missing = (dir_.path() / "missing").string();
  // The calls are stored and run in the loop below, in this order. A managed name is trimmed
  // before it is compared, so " 项目 " clashes with "项目". Ids are compared with their letter case,
  // so "Default" is not found.
  const Case cases[] = {
      {[&] { return registry->create_managed_workspace(" \t"); }, AppErrorKind::BadRequest,
       "工作空间名称不能为空"},
      {[&] { return registry->create_managed_workspace(" 项目 "); }, AppErrorKind::BadRequest,
       "工作空间已存在"},
      {[&] { return registry->add_local_workspace_entry("relative/dir", {}); }, AppErrorKind::BadRequest,
       "本地工作空间必须是绝对路径"},
      {[&] { return registry->add_local_workspace_entry(missing, {}); }, AppErrorKind::BadRequest,
       "本地目录不存在或无法访问：No such file or directory (os error 2)"},
      {[&] { return registry->add_local_workspace_entry((dir_.path() / "plain.txt").string(), {}); },
       AppErrorKind::BadRequest, "路径不是文件夹"},
      {[&] {
         // The name "x" is free, but the link resolves to the folder already registered, so here
         // the path clashes.
         return registry->add_local_workspace_entry((dir_.path() / "via-link").string(),
                                                    std::string_view("x"));
       },
       AppErrorKind::BadRequest, "工作空间已存在"},
      {[&] {
         // The reverse case: the folder is new and the name is taken, blanks included.
         return registry->add_local_workspace_entry(outside("other").string(),
                                                    std::string_view(" 我的代码 "));
       },
       AppErrorKind::BadRequest, "工作空间已存在"},
      {[&] { return registry->remove_workspace_entry("default"); }, AppErrorKind::BadRequest,
       "内置默认空间不能移除"},
      {[&] { return registry->remove_workspace_entry("ws-none"); }, AppErrorKind::NotFound,
       "workspace 'ws-none'"},
      {[&] { return registry->select_workspace_entry("Default"); }, AppErrorKind::NotFound,
       "workspace 'Default'"},
  };
  for (const auto& c : cases) {
    auto got = c.op();
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind, c.kind) << c.text;
    EXPECT_EQ(got.error().text, c.text);
  }
  // The comparison covers the times too, so a refused select must not have stamped an entry.
  EXPECT_EQ(registry->entries(), before);
  // The name taken on create leaves its new, empty folder behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "data" / "workspaces"), {}), folders_before + 1);
  // The local name is kept with its spaces.
  EXPECT_EQ(before[1].name, " 我的代码 ");
}

TEST_F(WorkspaceRegistryTest, IdsAreUniqueAndFolderNamesSafe) {
  const std::string a = new_workspace_id("ws");
  const std::string b = new_workspace_id("ws");
  EXPECT_NE(a, b);
  // The part after the last dash is a counter that rises by one with each call, so ids made at the
  // same moment still differ. The exact step of 1 holds only while nothing else makes an id
  // between the two calls.
  EXPECT_EQ(std::stoull(b.substr(b.rfind('-') + 1)), std::stoull(a.substr(a.rfind('-') + 1)) + 1);
  EXPECT_EQ(directory_safe_name("ws-1-2"), "ws-1-2");
  // The slash, the dot, the blank and "空" each become one underscore; the last takes three bytes
  // in UTF-8 but is replaced as one character.
  EXPECT_EQ(directory_safe_name("a/b.c 空"), "a_b_c__");
}

}  // namespace
}  // namespace agent::app
