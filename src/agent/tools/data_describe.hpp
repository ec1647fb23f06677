// The data_describe tool: a profile of a CSV or TSV file — its row count, per column a type with
// statistics (numeric: min, max, mean, sum; text: distinct count and top values), and a sample.
// The whole file is read into memory (at most 256 MiB) and profiled in one pass on the blocking
// pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "agent/core/tool.hpp"
#include "base/async.hpp"

namespace agent {

inline constexpr std::uint64_t kDataDescribeMaxBytes = 268435456;
inline constexpr std::size_t kDistinctCap = 10000;

// The call's whole work, blocking: the result object or the failure object.
ToolOutput data_describe(const Json& args, const ToolContext& ctx);

// A finite number by the profiler's grammar (optional sign; digits with an optional fraction, or a
// fraction alone; optional exponent; or inf, infinity, nan in any case), or nothing.
std::optional<double> parse_finite_number(std::string_view text);

class DataDescribeTool : public Tool {
 public:
  explicit DataDescribeTool(base::Executor blocking_pool) : pool_(std::move(blocking_pool)) {}
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  base::Executor pool_;
};

}  // namespace agent
