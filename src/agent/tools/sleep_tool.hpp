// The sleep tool: waits up to 300 s on runtime timers in slices of at most 200 ms, reading the
// turn's cancel token before every slice, so an interrupt ends the wait within about 200 ms.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "agent/core/tool.hpp"

namespace agent {

inline constexpr int kSleepMaxSeconds = 300;

// The value as sleep's messages show it: the shortest digits that read back to it, positional,
// no exponent, no fraction when whole ("-0", "301", "1000.25").
std::string sleep_number_text(double value);

class SleepTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
};

}  // namespace agent
