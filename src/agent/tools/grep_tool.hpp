// The grep tool: lines of the text files below a search root that match a regular expression,
// as records {file, line, text}. The walk and the reads run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "agent/core/tool.hpp"
#include "agent/tools/glob_match.hpp"
#include "agent/tools/regex_search.hpp"
#include "agent/tools/search_job.hpp"
#include "base/async.hpp"

namespace agent::tools {

inline constexpr std::uint64_t kGrepMaxFileBytes = 2'000'000;
inline constexpr std::size_t kGrepLineChars = 400;
inline constexpr std::uint64_t kGrepDefaultMaxResults = 200;

enum class SearchEnd { Finished, EndedByCaller, Stopped };

// Called for every matching line: the file's path below the root ("/"-separated, empty when the
// root is the file), the line's number from 1 and its text without the ending. False ends the search.
using GrepMatchFn = std::function<bool(const std::string& relative, std::size_t line, std::string_view text)>;

// The search core: walks `root` (links followed), searches every regular file that `glob` (when
// given) selects, that is at most 2,000,000 bytes and valid UTF-8. Entries that cannot be read are
// reported on standard error as "{tool}: 跳过无法访问的条目 …" and left out. Answers the
// walker's error text when the root itself cannot be read.
std::expected<SearchEnd, std::string> grep_search(const std::string& root, const LineRegex& regex,
                                                  const GlobPattern* glob, const SearchStop* stop,
                                                  std::string_view tool, const GrepMatchFn& on_match);

// Threads that read and search files beside the walking thread: `helpers` tasks posted to `pool`.
// The calling thread walks, hands out the results and searches files itself whenever no helper has
// taken the next one, so a search never waits for a pool that is busy elsewhere.
// `window_files` and `kept_bytes` bound the files walked ahead of the one handed out next and the
// matching text they keep meanwhile (tests make them small).
struct SearchWorkers {
  base::Executor pool;
  std::size_t helpers = 0;
  std::size_t window_files = 2048;
  std::size_t kept_bytes = 64 * 1024 * 1024;
};

// The helpers the grep tool asks for: one fewer than the processors this process may use (the
// calling thread searches too).
std::size_t default_grep_helpers();

// grep_search with the files read and searched in parallel by `workers`. Records come in the walk's
// order, exactly as the plain search gives them: the caller's false and a stop end it the same way
// (a stop that cut a file short gives Stopped, never an answer with a file left out).
std::expected<SearchEnd, std::string> grep_search(const std::string& root, const LineRegex& regex,
                                                  const GlobPattern* glob, const SearchStop* stop,
                                                  std::string_view tool, const GrepMatchFn& on_match,
                                                  const SearchWorkers& workers);

// The whole call, synchronously: the result object or the error output. With `workers` (and
// helpers in it) the files are searched in parallel.
ToolOutput grep_run(const Json& args, const ToolContext& ctx, const SearchStop& stop);
ToolOutput grep_run(const Json& args, const ToolContext& ctx, const SearchStop& stop,
                    const SearchWorkers& workers);

class GrepTool final : public Tool {
 public:
  // `blocking_pool`: where the walk and the reads run (Runtime::blocking_executor); `helpers` of
  // its threads search files beside the walk.
  explicit GrepTool(base::Executor blocking_pool)
      : GrepTool(std::move(blocking_pool), default_grep_helpers()) {}
  GrepTool(base::Executor blocking_pool, std::size_t helpers)
      : blocking_pool_(std::move(blocking_pool)), helpers_(helpers) {}

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  base::Executor blocking_pool_;
  std::size_t helpers_ = 0;
};

}  // namespace agent::tools
