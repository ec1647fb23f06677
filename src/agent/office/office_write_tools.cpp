#include "agent/office/office_write_tools.hpp"

#include <nlohmann/json.hpp>

#include "agent/office/pptx_write.hpp"
#include "agent/office/xlsx_write.hpp"

namespace agent::office::office_write_tools_detail {

using RunFn = ToolOutput (*)(const Json&, const std::vector<std::filesystem::path>&);

// The blocking part of one call: arguments and roots are its own copies.
struct OfficeWriteJob {
  RunFn run;
  Json args;
  std::vector<std::filesystem::path> roots;
  ToolOutput operator()() { return run(args, roots); }
};

}  // namespace agent::office::office_write_tools_detail

namespace agent::office {

ToolSpec XlsxWriteTool::spec() const { return xlsx_write_schema(); }

boost::asio::awaitable<ToolCallResult> XlsxWriteTool::call(Json args, const ToolContext& ctx) {
  // Built before the await: GCC 12 destroys temporaries of an awaited full-expression twice.
  office_write_tools_detail::OfficeWriteJob job{&xlsx_write_run, std::move(args), ctx.roots};
  ToolOutput out = co_await base::run_blocking(blocking_pool_, std::move(job));
  co_return out;
}

// The path and the shape of the sheets, judged without touching the disk.
boost::asio::awaitable<std::optional<ToolOutput>> XlsxWriteTool::refusal_before_approval(
    const Json& args, const ToolContext& ctx) {
  co_return xlsx_write_refusal(args, ctx.roots);
}

ToolSpec PptxWriteTool::spec() const { return pptx_write_schema(); }

boost::asio::awaitable<ToolCallResult> PptxWriteTool::call(Json args, const ToolContext& ctx) {
  office_write_tools_detail::OfficeWriteJob job{&pptx_write_run, std::move(args), ctx.roots};
  ToolOutput out = co_await base::run_blocking(blocking_pool_, std::move(job));
  co_return out;
}

boost::asio::awaitable<std::optional<ToolOutput>> PptxWriteTool::refusal_before_approval(
    const Json& args, const ToolContext& ctx) {
  co_return pptx_write_refusal(args, ctx.roots);
}

}  // namespace agent::office
