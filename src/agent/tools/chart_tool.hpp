// The chart tool: bar, line and pie charts as SVG documents of a fixed layout, byte-stable for the
// same input, optionally stored at a path the model names.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "agent/core/tool.hpp"

namespace agent {

struct ChartSeries {
  std::string name;
  std::vector<double> values;
};

// Fixed point with one decimal, correctly rounded from the exact double ("47.25" → "47.2").
std::string chart_one_decimal(double value);
// Fixed point without a fraction, rounded the same way.
std::string chart_whole(double value);
// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;".
std::string svg_escape_text(std::string_view text);

// Bar chart, or line chart when `line`; at least one label and one series.
std::string chart_render_svg(const std::string& title, const std::vector<std::string>& labels,
                             const std::vector<ChartSeries>& series, bool line);
std::string chart_render_pie(const std::string& title, const std::vector<std::string>& labels,
                             const ChartSeries& series);

class ChartTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // No labels or no series, a save_as path that cannot be resolved: judged before anything is drawn.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;
};

ToolOutput chart(const Json& args, const ToolContext& ctx);

}  // namespace agent
