// The reader of an MCP server's messages on any bytes: what reads is written out and reads the same
// (within the nesting budget, so writing cannot recurse too deep); what is refused says why; and any
// value that reads, put as an answer's result past the budget, is refused as an answer to its id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/mcp/server_message.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = agent::mcp::read_server_message(text);
  if (!message) {
    fuzz::require(!message.error().reason.empty(), "a refusal has a reason");
    return 0;
  }
  const std::string written = message->dump();
  auto again = agent::mcp::read_server_message(written);
  fuzz::require(again.has_value() && *again == *message, "a written message reads the same");

  const std::string open(127, '['), close(127, ']');
  for (const std::string& deep : {R"({"id":5,"result":)" + open + written + close + "}",
                                  R"({"jsonrpc":"2.0","error":)" + open + written + close + R"(,"id":5})"}) {
    auto refused = agent::mcp::read_server_message(deep);
    fuzz::require(!refused.has_value(), "a message past the budget is refused");
    fuzz::require(refused.error().answers == 5, "a refused answer names its id");
  }
  return 0;
}
