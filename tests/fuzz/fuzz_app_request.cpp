// The workbench request decoder on any bytes: a request either decodes, and the command written out
// reads back as the same command and writes the same text again, or it is refused with a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/app/protocol/app_request.hpp"
#include "base/json_enum.hpp"
#include "base/json_record.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent::app::protocol::AppRequest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = agent::app::protocol::parse_app_request(text);
  if (!request) {
    fuzz::require(!request.error().message.empty(), "a refusal has a message");
    return 0;
  }
  const std::string written = base::json::encode(static_cast<const AppRequest&>(*request));
  auto again = agent::app::protocol::parse_app_request(written);
  fuzz::require(again.has_value(), "a written request reads");
  fuzz::require(again->command() == request->command(), "a written request names the same command");
  fuzz::require(base::json::encode(static_cast<const AppRequest&>(*again)) == written,
                "a request read back writes the same text");
  return 0;
}
