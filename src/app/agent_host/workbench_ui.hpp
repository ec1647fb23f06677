// Where the workbench's web bundle (the UI directory) is found, and the content type by which the
// workbench server answers one of its files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_host/workbench_config.hpp"

namespace app::agent_host {

// A text longer than one character that begins with "~/" becomes $HOME joined with the rest; any
// other text, or any text while HOME is unset, stays as written.
std::string expand_home(std::string_view text);

// Both "index.html" and "embed/sorvanti-app.js" are regular files of `dir`.
bool is_workbench_ui_dir(const std::filesystem::path& dir);

// The places searched after a configured directory, in order. Each is empty when unknown.
struct UiSearchPlaces {
  std::optional<std::filesystem::path> build_tree;  // the source tree's workbench/, fixed at build time
  std::optional<std::filesystem::path> exe_dir;     // the running program's directory
};

// The build tree's workbench/ and the directory of /proc/self/exe.
UiSearchPlaces default_ui_search_places();

// A configured `uiDir` (trimmed, "~/" expanded) is the answer when its index.html is a regular file
// (a warning when embed/sorvanti-app.js is missing) and none otherwise: nothing else is tried.
// Without one: the build tree's workbench/, then <exe dir>/workbench, each by is_workbench_ui_dir.
std::optional<std::filesystem::path> locate_workbench_ui(const WorkbenchConfig& config,
                                                         const UiSearchPlaces& places);
std::optional<std::filesystem::path> locate_workbench_ui(const WorkbenchConfig& config);

// By the text after the last "." (the whole text when it has none), compared exactly: js, css,
// png, svg, ico, html, json, woff2; "application/octet-stream" for anything else.
std::string_view content_type_for(std::string_view path);

}  // namespace app::agent_host
