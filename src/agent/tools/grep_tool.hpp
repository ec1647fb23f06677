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

// The whole call, synchronously: the result object or the error output.
ToolOutput grep_run(const Json& args, const ToolContext& ctx, const SearchStop& stop);

class GrepTool final : public Tool {
 public:
  // `blocking_pool`: where the walk and the reads run (Runtime::blocking_executor).
  explicit GrepTool(base::Executor blocking_pool) : blocking_pool_(std::move(blocking_pool)) {}

  ToolSpec spec() const override;
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  base::Executor blocking_pool_;
};

}  // namespace agent::tools
