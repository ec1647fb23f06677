#include "agent/tools/grep_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/tools/dir_walk.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/utf8_text.hpp"
#include "agent/tools/work_dir.hpp"
#include "base/utf8.hpp"

namespace agent::tools::grep_tool_detail {

constexpr const char* kName = "grep";
constexpr const char* kDescription =
    "在指定路径（默认工作目录）用正则搜索文件内容，返回匹配行（file:line:text）";

// Reads a whole regular file into `buf`; false when it cannot be opened or read, is not a
// regular file, or is larger than the limit.
bool read_small_file(const WalkEntry& entry, std::string& buf) {
  // Never waits on a FIFO or device that took a file's place after the walk saw it.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const int fd = entry.dir_fd >= 0 ? ::openat(entry.dir_fd, std::string(entry.name()).c_str(), kFlags)
                                   : ::open(entry.path.c_str(), kFlags);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= kGrepMaxFileBytes;
  if (ok) {
    // One byte more than the size tells the end at once; a file that grew is read on.
    const auto grow = [&buf](std::size_t size) {
      buf.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    };
    grow(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
      if (have == buf.size()) grow(buf.size() * 2);
      const ssize_t got = ::read(fd, buf.data() + have, buf.size() - have);
      if (got < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
      // Read to the size it had when opened: one more read would only tell the end.
      if (have == static_cast<std::size_t>(st.st_size)) break;
    }
    buf.resize(have);
  }
  ::close(fd);
  return ok;
}

struct GrepPlan {
  std::string pattern;
  std::uint64_t max_results = kGrepDefaultMaxResults;
  std::optional<GlobPattern> glob;
  std::string root;
  LineRegex regex;
};

std::expected<GrepPlan, ToolOutput> prepare(const Json& args, const ToolContext& ctx) {
  const std::string* pattern = text_arg(args, "pattern");
  if (!pattern) return std::unexpected(json_error("grep: 'pattern' is required"));
  const bool ignore_case = flag_arg(args, "ignore_case");
  const std::uint64_t max_results = count_arg(args, "max_results").value_or(kGrepDefaultMaxResults);
  std::optional<GlobPattern> glob;
  if (const std::string* glob_text = text_arg(args, "glob")) {
    auto compiled = GlobPattern::compile(*glob_text);
    if (!compiled)
      return std::unexpected(json_error("grep: 非法 glob '" + *glob_text + "'：" + compiled.error().text()));
    glob = std::move(*compiled);
  }
  auto root = resolve_work_path(search_path_arg(args), ctx);
  if (!root) return std::unexpected(json_error("grep: " + root.error()));
  auto regex = LineRegex::compile(*pattern, ignore_case);
  if (!regex) return std::unexpected(json_error("grep: 非法正则 " + regex.error()));
  return GrepPlan{*pattern, max_results, std::move(glob), root->native(), std::move(*regex)};
}

ToolOutput execute(const GrepPlan& plan, const SearchStop& stop) {
  Json matches = Json::array();
  std::uint64_t count = 0;
  bool truncated = false;
  auto found = grep_search(plan.root, plan.regex, plan.glob ? &*plan.glob : nullptr, &stop, kName,
                           [&](const std::string& relative, std::size_t line, std::string_view text) {
                             if (count >= plan.max_results) {
                               truncated = true;
                               return false;
                             }
                             Json record = Json::object();
                             record["file"] = walk_path_text(relative);
                             record["line"] = line;
                             record["text"] = std::string(utf8_prefix_chars(text, kGrepLineChars));
                             matches.push_back(std::move(record));
                             ++count;
                             return true;
                           });
  if (!found) return json_error(walk_root_failure(kName, plan.root, found.error()));
  if (*found == SearchEnd::Stopped) return json_error(kCancelledByUser);
  Json out = Json::object();
  out["pattern"] = plan.pattern;
  out["count"] = count;
  out["truncated"] = truncated;
  out["matches"] = std::move(matches);
  return ToolOutput{std::move(out), true};
}

Json parameters() {
  Json props = Json::object();
  props["path"] =
      Json{{"type", "string"}, {"description", "搜索路径，支持绝对路径；相对路径基于工作目录，默认 '.'"}};
  props["pattern"] = Json{{"type", "string"}, {"description", "正则表达式"}};
  props["glob"] = Json{{"type", "string"}, {"description", "可选，仅搜索匹配此 glob 的文件，如 **/*.rs"}};
  props["ignore_case"] = Json{{"type", "boolean"}, {"default", false}};
  props["max_results"] = Json{{"type", "integer"}, {"default", kGrepDefaultMaxResults}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"pattern"});
  return schema;
}

// The blocking part of one call.
struct GrepJob {
  std::shared_ptr<GrepPlan> plan;
  ToolOutput operator()(const SearchStop& stop) { return execute(*plan, stop); }
};

}  // namespace agent::tools::grep_tool_detail

namespace agent::tools {

namespace gt = grep_tool_detail;

std::expected<SearchEnd, std::string> grep_search(const std::string& root, const LineRegex& regex,
                                                  const GlobPattern* glob, const SearchStop* stop,
                                                  std::string_view tool, const GrepMatchFn& on_match) {
  WalkOptions options;
  if (stop != nullptr) options.stop = [stop] { return stop->requested(); };
  DirWalk walk(root, std::move(options));
  std::string buf;
  const std::filesystem::path root_path(root);
  while (auto item = walk.next()) {
    if (auto* failure = std::get_if<WalkFailure>(&*item)) {
      if (std::filesystem::path(failure->path) == root_path) return std::unexpected(failure->message);
      report_skipped_entry(tool, *failure);
      continue;
    }
    const auto& entry = std::get<WalkEntry>(*item);
    if (!entry.is_file) continue;
    if (glob != nullptr && !glob->matches(entry.relative)) continue;
    if (!gt::read_small_file(entry, buf)) continue;
    // A file that is not valid UTF-8 gives no record. Only a file with a matching line needs the
    // check, and it comes before that line's record.
    bool go_on = true;
    bool checked = false;
    regex.each_matching_line(buf, [&](std::size_t line, std::string_view text) {
      if (!checked) {
        checked = true;
        if (!base::is_valid_utf8(buf)) return false;
      }
      go_on = on_match(entry.relative, line, text);
      return go_on;
    });
    if (!go_on) return SearchEnd::EndedByCaller;
  }
  if (walk.stopped()) return SearchEnd::Stopped;
  return SearchEnd::Finished;
}

ToolOutput grep_run(const Json& args, const ToolContext& ctx, const SearchStop& stop) {
  auto plan = gt::prepare(args, ctx);
  if (!plan) return std::move(plan.error());
  return gt::execute(*plan, stop);
}

ToolSpec GrepTool::spec() const {
  ToolTraits traits;
  traits.capability = "fs:read";
  traits.read_only = true;
  return tool_spec_with_traits(
      tool_spec_with_params(tool_spec_new(gt::kName, gt::kDescription), gt::parameters()), std::move(traits));
}

boost::asio::awaitable<ToolCallResult> GrepTool::call(Json args, const ToolContext& ctx) {
  // Arguments, the root and the expression are settled here; the walk goes to the pool.
  auto plan = gt::prepare(args, ctx);
  if (!plan) co_return std::move(plan.error());
  gt::GrepJob job{std::make_shared<gt::GrepPlan>(std::move(*plan))};
  // Built before the await: GCC 12 destroys temporaries of an awaited full-expression twice.
  SearchStop stop(ctx.cancel);
  auto work = run_search_job(blocking_pool_, std::move(stop), std::move(job));
  ToolOutput out = co_await std::move(work);
  co_return out;
}

}  // namespace agent::tools
