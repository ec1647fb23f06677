// The doc_read tool on the agent's tool interface. What is done in this process (the checks, the
// path, plain text) runs on the blocking pool; a document read in the reader child waits on the
// application's DocReaderLane, holding no thread, and the turn's stop ends it. Calls may overlap
// freely.
#pragma once

#include <memory>

#include "agent/core/tool.hpp"
#include "agent/office/doc_reader.hpp"
#include "base/async.hpp"

namespace agent::office {

class DocReadTool final : public Tool {
 public:
  // `blocking_pool`: where the work in this process runs (Runtime::blocking_executor); `limits`:
  // those of its reader child; `lane`: where the child's reads wait (none: a lane of the tool's own).
  explicit DocReadTool(base::Executor blocking_pool, DocReaderLimits limits = {},
                       std::shared_ptr<DocReaderLane> lane = nullptr);

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  base::Executor blocking_pool_;
  DocReaderLimits limits_;
  std::shared_ptr<DocReaderLane> lane_;
};

}  // namespace agent::office
