// The built-in "zel-official" market catalogue: an index document compiled into the program.
#pragma once

#include <string_view>

namespace agent::app {

inline constexpr std::string_view kBuiltinMarketId = "zel-official";
inline constexpr std::string_view kBuiltinMarketDisplayName = "官方市场";

// The catalogue's text, exactly as built in.
std::string_view builtin_market_catalogue();

}  // namespace agent::app
