/*
 * Lists the files under a directory whose relative paths match a glob, as a JSON result. Both
 * entry points first turn the arguments into a self-contained plan, which settles every argument
 * error before any directory is walked. The walk then filters entries, stops at the result limit
 * or on cancellation, and sorts what it kept. One entry point runs this directly, the other hands
 * it to a blocking pool and awaits it.
 */
#include "agent/tools/glob_tool.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/tools/dir_walk.hpp"
#include "agent/tools/glob_match.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/work_dir.hpp"

namespace agent::tools::glob_tool_detail {

constexpr const char* kName = "glob";
constexpr const char* kDescription =
    "在指定目录（默认工作目录）按 glob 模式列出文件（如 **/*.rs），返回相对路径";

// Owns all its data, so a search can outlive the arguments and context it was prepared from. The
// pattern text is kept beside the compiled glob because the result echoes it.
struct GlobPlan {
  std::string pattern;
  std::uint64_t max_results = kGlobDefaultMaxResults;
  std::string root;
  GlobPattern glob;
};

std::expected<GlobPlan, ToolOutput> prepare(const Json& args, const ToolContext& ctx) {
  const std::string* pattern = text_arg(args, "pattern");
  if (!pattern) return std::unexpected(json_error("glob: 'pattern' is required"));
  const std::uint64_t max_results = count_arg(args, "max_results").value_or(kGlobDefaultMaxResults);
  auto root = resolve_work_path(search_path_arg(args), ctx);
  if (!root) return std::unexpected(json_error("glob: " + root.error()));
  auto glob = GlobPattern::compile(*pattern);
  if (!glob) return std::unexpected(json_error("glob: 非法模式 " + glob.error().text()));
  return GlobPlan{*pattern, max_results, root->native(), std::move(*glob)};
}

ToolOutput execute(const GlobPlan& plan, const SearchStop& stop) {
  WalkOptions options;
  // Captures the caller's stop by reference, which is valid because the walk ends within this
  // function.
  options.stop = [&stop] { return stop.requested(); };
  DirWalk walk(plan.root, std::move(options));
  const std::filesystem::path root_path(plan.root);
  std::vector<std::string> files;
  bool truncated = false;
  while (auto item = walk.next()) {
    if (auto* failure = std::get_if<WalkFailure>(&*item)) {
      // Only a failure of the root itself fails the call; an unreadable entry below it is reported
      // and the search goes on.
      if (std::filesystem::path(failure->path) == root_path) {
        return json_error(walk_root_failure(kName, plan.root, failure->message));
      }
      report_skipped_entry(kName, *failure);
      continue;
    }
    const auto& entry = std::get<WalkEntry>(*item);
    if (!entry.is_file || !plan.glob.matches(entry.relative)) continue;
    // Tested after a match, so truncated means at least one more file matched: with a limit of 2,
    // exactly two matches leave it false and a third sets it. A limit of 0 yields an empty list,
    // truncated if anything matches.
    if (files.size() >= plan.max_results) {
      truncated = true;
      break;
    }
    files.push_back(entry.relative);
  }
  // A cancelled search returns an error, dropping the files found so far.
  if (walk.stopped()) return json_error(kCancelledByUser);
  // Sorting follows the cut, so a truncated list holds the first matches the walk met, not the
  // alphabetically first ones.
  std::ranges::sort(files);
  Json out = Json::object();
  out["pattern"] = plan.pattern;
  // The count must be taken before files is moved into the result below.
  out["count"] = files.size();
  out["truncated"] = truncated;
  out["files"] = std::move(files);
  return ToolOutput{std::move(out), true};
}

Json parameters() {
  Json props = Json::object();
  props["path"] =
      Json{{"type", "string"}, {"description", "搜索目录，支持绝对路径；相对路径基于工作目录，默认 '.'"}};
  props["pattern"] = Json{{"type", "string"}, {"description", "相对搜索目录的 glob，如 **/*.rs、src/*.ts"}};
  // Advertises the same constant that prepare falls back to; the two must stay equal.
  props["max_results"] = Json{{"type", "integer"}, {"default", kGlobDefaultMaxResults}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"pattern"});
  return schema;
}

// Copies of the job share one plan, which lives until the last copy is gone.
struct GlobJob {
  std::shared_ptr<GlobPlan> plan;
  ToolOutput operator()(const SearchStop& stop) { return execute(*plan, stop); }
};

}  // namespace agent::tools::glob_tool_detail

namespace agent::tools {

namespace gl = glob_tool_detail;

ToolOutput glob_run(const Json& args, const ToolContext& ctx, const SearchStop& stop) {
  auto plan = gl::prepare(args, ctx);
  if (!plan) return std::move(plan.error());
  return gl::execute(*plan, stop);
}

ToolSpec GlobTool::spec() const {
  ToolTraits traits;
  traits.capability = "fs:read";
  traits.read_only = true;
  return tool_spec_with_traits(
      tool_spec_with_params(tool_spec_new(gl::kName, gl::kDescription), gl::parameters()), std::move(traits));
}

boost::asio::awaitable<ToolCallResult> GlobTool::call(Json args, const ToolContext& ctx) {
  // Preparing before the job is queued lets bad arguments return without using the pool.
  auto plan = gl::prepare(args, ctx);
  if (!plan) co_return std::move(plan.error());
  gl::GlobJob job{std::make_shared<gl::GlobPlan>(std::move(*plan))};
  // Built before the await: GCC 12 destroys temporaries of an awaited full-expression twice.
  SearchStop stop(ctx.cancel);
  auto work = run_search_job(blocking_pool_, std::move(stop), std::move(job));
  ToolOutput out = co_await std::move(work);
  co_return out;
}

}  // namespace agent::tools
