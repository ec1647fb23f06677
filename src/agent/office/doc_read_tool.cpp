#include "agent/office/doc_read_tool.hpp"

#include <nlohmann/json.hpp>

#include "agent/office/doc_read.hpp"

namespace agent::office::doc_read_tool_detail {

// What one call does in this process: the answer when no child is needed, else the child's read.
struct Planned {
  ToolOutput out;
  std::optional<IsolatedDocRead> isolated;
};

// The blocking part of one call: arguments and roots are its own copies.
struct DocReadPlan {
  Json args;
  std::vector<std::filesystem::path> roots;
  Planned operator()() {
    Planned planned;
    planned.isolated = doc_read_plan(args, roots, planned.out.value, planned.out.ok);
    return planned;
  }
};

}  // namespace agent::office::doc_read_tool_detail

namespace agent::office {

ToolSpec DocReadTool::spec() const {
  ToolTraits traits;
  traits.capability = kDocReadCapability;
  traits.read_only = true;
  return tool_spec_with_traits(
      tool_spec_with_params(tool_spec_new(kDocReadName, kDocReadDescription), doc_read_parameters()),
      std::move(traits));
}

DocReadTool::DocReadTool(base::Executor blocking_pool, DocReaderLimits limits,
                         std::shared_ptr<DocReaderLane> lane)
    : blocking_pool_(std::move(blocking_pool)),
      limits_(limits),
      lane_(lane ? std::move(lane) : std::make_shared<DocReaderLane>()) {}

boost::asio::awaitable<ToolCallResult> DocReadTool::call(Json args, const ToolContext& ctx) {
  // Built before the awaits: GCC 12 destroys temporaries of an awaited full-expression twice.
  doc_read_tool_detail::DocReadPlan plan{std::move(args), ctx.roots};
  doc_read_tool_detail::Planned planned = co_await base::run_blocking(blocking_pool_, std::move(plan));
  if (!planned.isolated) co_return std::move(planned.out);
  DocReaderCall reader{limits_, ctx.cancel, ctx.session_id};
  IsolatedDocRead isolated = std::move(*planned.isolated);
  ToolOutput out;
  out.ok = co_await doc_read_isolated(*lane_, std::move(reader), std::move(isolated), out.value);
  co_return out;
}

}  // namespace agent::office
