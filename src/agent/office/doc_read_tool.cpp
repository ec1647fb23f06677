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
  DocReaderCall reader;
  Planned operator()() {
    Planned planned;
    planned.isolated = doc_read_plan(args, roots, reader, planned.out.value, planned.out.ok);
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
  doc_read_tool_detail::DocReadPlan plan{std::move(args), ctx.roots, DocReaderCall{limits_, ctx.cancel}};
  doc_read_tool_detail::Planned planned = co_await base::run_blocking(blocking_pool_, std::move(plan));
  if (!planned.isolated) co_return std::move(planned.out);
  const IsolatedDocRead& isolated = *planned.isolated;
  DocReaderCall reader{limits_, ctx.cancel};
  std::filesystem::path path = isolated.path;
  const auto reading =
      co_await lane_->read_text(std::move(reader), isolated.kind, std::move(path), isolated.max_chars);
  ToolOutput out;
  out.ok = doc_read_answer(isolated, reading, out.value);
  co_return out;
}

}  // namespace agent::office
