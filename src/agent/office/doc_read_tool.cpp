#include "agent/office/doc_read_tool.hpp"

#include <nlohmann/json.hpp>

#include "agent/office/doc_read.hpp"

namespace agent::office::doc_read_tool_detail {

// The blocking part of one call: arguments and roots are its own copies.
struct DocReadJob {
  Json args;
  std::vector<std::filesystem::path> roots;
  DocReaderCall reader;
  ToolOutput operator()() {
    ToolOutput out;
    out.ok = doc_read_run(args, roots, out.value, reader);
    return out;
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

boost::asio::awaitable<ToolCallResult> DocReadTool::call(Json args, const ToolContext& ctx) {
  // Built before the await: GCC 12 destroys temporaries of an awaited full-expression twice.
  doc_read_tool_detail::DocReadJob job{std::move(args), ctx.roots, DocReaderCall{limits_, ctx.cancel}};
  ToolOutput out = co_await base::run_blocking(blocking_pool_, std::move(job));
  co_return out;
}

}  // namespace agent::office
