/*
 * Finds the directory with the workbench's web files and names the content type of each file
 * served from it. The search runs in a fixed order and stops at the first answer; a configured
 * directory settles it alone, whether it is accepted or not. File checks report errors as "not
 * there" instead of throwing, so an unreadable place is passed over like a missing one.
 */
#include "app/agent_host/workbench_ui.hpp"

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"

#ifndef TILVARON_WORKBENCH_SOURCE_DIR
#define TILVARON_WORKBENCH_SOURCE_DIR ""
#endif

namespace app::agent_host {

namespace workbench_ui_detail {

constexpr base::Logger kLog{"quorvel_app_lib::agent_host"};

bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  // The overload with an error code returns false for a missing or unreadable path, where the
  // other one would throw.
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace workbench_ui_detail

std::string expand_home(std::string_view text) {
  if (text.size() > 1 && text.starts_with("~/")) {
    if (const char* home = std::getenv("HOME")) {
      // Both characters are cut so that the rest is relative: with HOME "/home/u", "~/ui" gives
      // "/home/u/ui". Joining "/ui" would drop the home directory, since an absolute right side
      // replaces the left.
      return (std::filesystem::path(home) / std::string(text.substr(2))).string();
    }
  }
  return std::string(text);
}

bool is_workbench_ui_dir(const std::filesystem::path& dir) {
  using workbench_ui_detail::regular_file_at;
  return regular_file_at(dir / "index.html") && regular_file_at(dir / "embed" / "sorvanti-app.js");
}

UiSearchPlaces default_ui_search_places() {
  UiSearchPlaces places;
  const std::string_view built = TILVARON_WORKBENCH_SOURCE_DIR;
  if (!built.empty()) places.build_tree = std::filesystem::path(built);
  std::error_code ec;
  // When the link cannot be read, for instance without /proc, exe_dir stays empty and the search
  // skips that place.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) places.exe_dir = exe.parent_path();
  return places;
}

std::optional<std::filesystem::path> locate_workbench_ui(const WorkbenchConfig& config,
                                                         const UiSearchPlaces& places) {
  namespace d = workbench_ui_detail;
  const std::string_view configured = base::trim_unicode_space(config.uiDir);
  if (!configured.empty()) {
    const std::filesystem::path dir(expand_home(configured));
    // Returning here keeps a mistyped uiDir visible as "not found" instead of quietly serving
    // another bundle.
    if (!d::regular_file_at(dir / "index.html")) return std::nullopt;
    if (!d::regular_file_at(dir / "embed" / "sorvanti-app.js")) {
      d::kLog.warn("uiDir 缺 embed/sorvanti-app.js,组件化嵌入将 404(请更新该 checkout)",
                   {{"ui", dir.string()}});
    }
    return dir;
  }
  if (places.build_tree) {
    if (is_workbench_ui_dir(*places.build_tree)) return places.build_tree;
    // Only a tree that has the page but lacks the embed script is worth a warning; one without
    // index.html is skipped silently.
    if (d::regular_file_at(*places.build_tree / "index.html")) {
      d::kLog.warn("build 定位的 ui 缺 embed/,跳过并继续找(本地 checkout 过旧?)",
                   {{"ui", places.build_tree->string()}});
    }
  }
  if (places.exe_dir) {
    const auto beside = *places.exe_dir / "workbench";
    if (is_workbench_ui_dir(beside)) return beside;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> locate_workbench_ui(const WorkbenchConfig& config) {
  return locate_workbench_ui(config, default_ui_search_places());
}

std::string_view content_type_for(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // "js/app.min.js" gives "js". The comparison is case-sensitive, so "logo.PNG" falls through to
  // the octet-stream type.
  const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {"js", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"woff2", "font/woff2"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace app::agent_host
