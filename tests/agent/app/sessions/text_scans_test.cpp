// The title and number scans, and the orders and lookups of the service records.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/app/core/service_orders.hpp"
#include "agent/app/sessions/text_scans.hpp"

namespace agent::app {
namespace {

TEST(TextScans, TitleEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"「周报整理」。", "「周报整理"},
      {"'Plan'", "'Plan"},
      {"标题 。", "标题 "},
      {"..", ""},
      {"“引用”", "“引用"},
      {"Done!", "Done!"},
      {"问？", "问？"},
      {"", ""},
      {"『a』\"'", "『a"},
      {"x‘’“”「」『』", "x"},
      {"（注）", "（注）"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_title_end(in), out) << in;
  const std::string text = "标题。";
  EXPECT_EQ(trim_title_end(text).data(), text.data());
}

TEST(TextScans, Numbers) {
  const std::pair<std::string, std::vector<double>> cases[] = {
      {"3加4等于几", {3, 4}}, {"-2.5 and 7", {2.5, 7}}, {"1,000", {1, 0}}, {"1e3", {1, 3}},
      {"1.2.3 and 8", {8}},   {"３加４", {}},           {"", {}},          {"5. and .5", {5, 0.5}},
      {". .. 0", {0}},        {"x12.75y", {12.75}},     {"007", {7}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extract_numbers(in), out) << in;
}

TEST(ServiceOrders, ReasoningLevels) {
  const auto sorted = [](std::vector<std::string> levels) {
    std::stable_sort(levels.begin(), levels.end(), level_less);
    return levels;
  };
  using L = std::vector<std::string>;
  EXPECT_EQ(sorted({"max", "low", "turbo", "high"}), (L{"low", "high", "max", "turbo"}));
  EXPECT_EQ(sorted({"turbo", "max", "fast"}), (L{"max", "turbo", "fast"}));
  EXPECT_EQ(sorted({"Low", "low"}), (L{"low", "Low"}));
  EXPECT_EQ(sorted({"max ", "HIGH", "high"}), (L{"high", "max ", "HIGH"}));
}

TEST(ServiceOrders, WorkspaceListings) {
  const auto entries = [](std::vector<WorkspaceDirEntry> list) {
    std::stable_sort(list.begin(), list.end(), sort_key_less_b);
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e.name);
    return names;
  };
  const auto dir = [](std::string name) { return WorkspaceDirEntry{name, name, "dir", false}; };
  const auto file = [](std::string name) { return WorkspaceDirEntry{name, name, "file", false}; };
  using N = std::vector<std::string>;
  EXPECT_EQ(entries({file("b.txt"), dir("src"), file("A.md"), dir("Docs")}),
            (N{"Docs", "src", "A.md", "b.txt"}));
  EXPECT_EQ(entries({dir("Build"), dir("_notes")}), (N{"_notes", "Build"}));
  EXPECT_EQ(entries({file("README"), file("readme")}), (N{"README", "readme"}));
  EXPECT_EQ(entries({file("readme"), file("README")}), (N{"readme", "README"}));
  EXPECT_EQ(entries({file("a.txt"), file("a-b"), file("a")}), (N{"a", "a-b", "a.txt"}));
  EXPECT_EQ(entries({file("Äpfel"), file("zebra")}), (N{"zebra", "Äpfel"}));
  // The full mapping: a capital sigma at a word's end becomes the final small sigma (ς, before σ).
  EXPECT_EQ(entries({file("ασ"), file("ΑΣ")}), (N{"ΑΣ", "ασ"}));

  std::vector<WorkspaceFile> files = {{"b", "src/b", "file"}, {"src", "src", "dir"}, {"A", "A", "file"}};
  std::stable_sort(files.begin(), files.end(), sort_key_less_a);
  EXPECT_EQ(files[0].path, "src");
  EXPECT_EQ(files[1].path, "A");
  EXPECT_EQ(files[2].path, "src/b");
}

TEST(ServiceOrders, EnabledModelLookup) {
  std::vector<ModelEntry> models(2);
  models[0].id = "m1";
  models[0].enabled = false;
  models[1].id = "m2";
  EXPECT_FALSE(has_enabled_model(models, "m1"));
  EXPECT_TRUE(has_enabled_model(models, "m2"));
  EXPECT_FALSE(has_enabled_model(models, "M2"));
  EXPECT_FALSE(has_enabled_model(models, "m2 "));
  EXPECT_FALSE(has_enabled_model({}, "m2"));
}

TEST(ServiceOrders, ExistingWorkspaceDirectories) {
  const auto root = std::filesystem::temp_directory_path() / ("tv_ws_dirs_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "ws");
  std::ofstream(root / "file.txt") << "x";
  std::filesystem::create_directory_symlink(root / "ws", root / "link");
  const auto path_of = [](const base::Json& element) {
    auto dir = existing_workspace_dir(element);
    return dir ? dir->string() : std::string("none");
  };
  const std::string ws = (root / "ws").string();
  EXPECT_EQ(path_of({{"path", ws}, {"id", "w"}}), ws);
  EXPECT_EQ(path_of({{"path", (root / "link").string()}}), (root / "link").string());
  EXPECT_EQ(path_of({{"path", (root / "file.txt").string()}}), "none");
  EXPECT_EQ(path_of({{"path", (root / "gone").string()}}), "none");
  EXPECT_EQ(path_of({{"path", ""}}), "none");
  EXPECT_EQ(path_of({{"path", nullptr}}), "none");
  EXPECT_EQ(path_of({{"path", 5}}), "none");
  EXPECT_EQ(path_of({{"id", "w"}}), "none");
  EXPECT_EQ(path_of(base::Json(ws)), "none");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace agent::app
