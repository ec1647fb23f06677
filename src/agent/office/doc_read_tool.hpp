// The doc_read tool on the agent's tool interface. Its work (reading, unzipping, parsing) runs
// on the blocking pool, and the call's coroutine awaits it; the answers are those of
// doc_read_run, whose reader child the turn's stop ends. The tool holds no state, so calls may
// overlap freely.
#pragma once

#include "agent/core/tool.hpp"
#include "agent/office/doc_reader.hpp"
#include "base/async.hpp"

namespace agent::office {

class DocReadTool final : public Tool {
 public:
  // `blocking_pool`: where the document is read (Runtime::blocking_executor); `limits`: those of
  // its reader child.
  explicit DocReadTool(base::Executor blocking_pool, DocReaderLimits limits = {})
      : blocking_pool_(std::move(blocking_pool)), limits_(limits) {}

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  base::Executor blocking_pool_;
  DocReaderLimits limits_;
};

}  // namespace agent::office
