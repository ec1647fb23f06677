/*
 * Walks a directory once and turns its entries into one JSON object: an indented tree text, a file
 * total and a count per extension. Both entry points first turn the arguments into a plan; when
 * that fails, its error output is returned and no walk starts. The plan holds all the walk needs
 * from the arguments, so the coroutine can move it into a job for the blocking pool, while the
 * synchronous run executes it on the caller's thread. A cancelled walk gives an error, not a
 * partial tree.
 */
#include "agent/tools/repo_map_tool.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/tools/dir_walk.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/utf8_text.hpp"
#include "agent/tools/work_dir.hpp"
#include "base/utf8.hpp"

namespace agent::tools::repo_map_tool_detail {

constexpr const char* kName = "repo_map";
constexpr const char* kDescription = "生成工作区目录树 + 文件统计（按扩展名），给模型建立仓库全局观";
constexpr std::uint64_t kDefaultMaxDepth = 3;
constexpr std::uint64_t kDefaultMaxEntries = 400;
constexpr const char* kNoExt = "(no-ext)";

struct RepoMapPlan {
  std::uint64_t max_depth = kDefaultMaxDepth;
  std::uint64_t max_entries = kDefaultMaxEntries;
  bool include_ignored = false;
  std::string root;
};

// The last component of a path, as a name: trailing "/" and "." components do not count; a path
// that ends in ".." or the root directory has none.
std::string last_component(std::string_view path) {
  while (!path.empty()) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      // Drops the "." and looks again: "/srv/app/./" becomes "/srv/app/.", then "/srv/app", which
      // gives "app".
      path = path.substr(0, slash == 0 ? 1 : slash);
      continue;
    }
    if (last.empty() || last == "." || last == "..") return {};
    return walk_path_text(last);
  }
  return {};
}

// The key of a file's extension: the text after the last dot unless that dot starts the name;
// "(no-ext)" without one or when it is not valid UTF-8.
std::string extension_key(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // ".bashrc" has its only dot at 0 and counts as having no extension; "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return kNoExt;
  const std::string_view ext = name.substr(dot + 1);
  // The key becomes a JSON string, which has to be UTF-8.
  if (!base::is_valid_utf8(ext)) return kNoExt;
  return std::string(ext);
}

// Matches the whole name, case included: "build" is skipped, "Build" and "build2" are not.
bool skipped_dir(const std::string& name) {
  return std::ranges::find(repo_map_skip_dirs, std::string_view(name)) != repo_map_skip_dirs.end();
}

ToolOutput execute(const RepoMapPlan& plan, const SearchStop& stop) {
  WalkOptions options;
  options.min_depth = 1;
  // Raised to at least 1 to stay consistent with the minimum depth above.
  options.max_depth = static_cast<std::size_t>(std::max<std::uint64_t>(plan.max_depth, 1));
  options.stop = [&stop] { return stop.requested(); };
  if (!plan.include_ignored) options.prune_dir = skipped_dir;
  DirWalk walk(plan.root, std::move(options));
  const std::filesystem::path root_path(plan.root);
  std::string tree;
  std::uint64_t lines = 0;
  bool truncated = false;
  std::uint64_t total_files = 0;
  std::map<std::string, std::uint64_t> by_ext;
  while (auto item = walk.next()) {
    if (auto* failure = std::get_if<WalkFailure>(&*item)) {
      // A failure on the root itself leaves nothing to show and ends the call; one further down
      // only costs that entry.
      if (std::filesystem::path(failure->path) == root_path) {
        return json_error(walk_root_failure(kName, plan.root, failure->message));
      }
      report_skipped_entry(kName, *failure);
      continue;
    }
    const auto& entry = std::get<WalkEntry>(*item);
    const std::string name = walk_path_text(entry.name());
    // The limit bounds the tree text, not the walk: with a limit of 2 and five files, the tree has
    // two lines, the total is still 5 and the result is marked truncated. Exactly as many entries
    // as the limit leaves the mark false.
    if (lines < plan.max_entries) {
      if (lines > 0) tree += '\n';
      // Starts at 1 so that the root's direct children are not indented; an entry at depth 3 gets
      // four spaces.
      for (std::size_t d = 1; d < entry.depth; ++d) tree += "  ";
      tree += name;
      if (entry.is_dir) tree += '/';
      ++lines;
    } else {
      truncated = true;
    }
    if (!entry.is_dir) {
      ++total_files;
      ++by_ext[extension_key(entry.name())];
    }
  }
  // Checked after the loop, since a stopped walk may have ended early and its counts would be
  // incomplete.
  if (walk.stopped()) return json_error(kCancelledByUser);
  Json exts = Json::array();
  // The map is ordered by key, so extensions come out sorted by name, not by count.
  for (const auto& [ext, count] : by_ext) {
    Json one = Json::object();
    one["ext"] = ext;
    one["count"] = count;
    exts.push_back(std::move(one));
  }
  Json out = Json::object();
  out["root"] = last_component(plan.root);
  out["total_files"] = total_files;
  out["max_depth"] = plan.max_depth;
  out["truncated"] = truncated;
  out["tree"] = std::move(tree);
  out["by_ext"] = std::move(exts);
  return ToolOutput{std::move(out), true};
}

// Reads everything it needs from the context here, so the walk itself never touches it.
std::expected<RepoMapPlan, ToolOutput> prepare(const Json& args, const ToolContext& ctx) {
  RepoMapPlan plan;
  plan.max_depth = count_arg(args, "max_depth").value_or(kDefaultMaxDepth);
  plan.max_entries = count_arg(args, "max_entries").value_or(kDefaultMaxEntries);
  plan.include_ignored = flag_arg(args, "include_ignored");
  auto root = resolve_work_path(search_path_arg(args), ctx);
  if (!root) return std::unexpected(json_error("repo_map: " + root.error()));
  plan.root = root->native();
  return plan;
}

// Nothing is listed as required; the numeric defaults are the same constants that the argument
// parsing falls back on.
Json parameters() {
  Json props = Json::object();
  props["path"] =
      Json{{"type", "string"}, {"description", "目标目录，支持绝对路径；相对路径基于工作目录，默认 '.'"}};
  props["include_ignored"] =
      Json{{"type", "boolean"}, {"default", false}, {"description", "展示 .git、target 等默认省略的目录"}};
  props["max_depth"] = Json{{"type", "integer"}, {"default", kDefaultMaxDepth}};
  props["max_entries"] = Json{{"type", "integer"}, {"default", kDefaultMaxEntries}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  return schema;
}

// Owns its plan, so the job does not depend on the coroutine's locals.
struct RepoMapJob {
  RepoMapPlan plan;
  ToolOutput operator()(const SearchStop& stop) { return execute(plan, stop); }
};

}  // namespace agent::tools::repo_map_tool_detail

namespace agent::tools {

namespace rm = repo_map_tool_detail;

ToolOutput repo_map_run(const Json& args, const ToolContext& ctx, const SearchStop& stop) {
  auto plan = rm::prepare(args, ctx);
  if (!plan) return std::move(plan.error());
  return rm::execute(*plan, stop);
}

ToolSpec RepoMapTool::spec() const {
  ToolTraits traits;
  traits.capability = "fs:read";
  traits.read_only = true;
  return tool_spec_with_traits(
      tool_spec_with_params(tool_spec_new(rm::kName, rm::kDescription), rm::parameters()), std::move(traits));
}

boost::asio::awaitable<ToolCallResult> RepoMapTool::call(Json args, const ToolContext& ctx) {
  auto plan = rm::prepare(args, ctx);
  if (!plan) co_return std::move(plan.error());
  rm::RepoMapJob job{std::move(*plan)};
  // Built before the await: GCC 12 destroys temporaries of an awaited full-expression twice.
  SearchStop stop(ctx.cancel);
  auto work = run_search_job(blocking_pool_, std::move(stop), std::move(job));
  ToolOutput out = co_await std::move(work);
  co_return out;
}

}  // namespace agent::tools
