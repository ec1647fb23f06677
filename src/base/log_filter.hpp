// Which log events pass: a list of directives such as "info,quorvel_app_lib=debug".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/result.hpp"

namespace base {

// Used when the filter variable is absent or does not parse.
inline constexpr std::string_view kDefaultLogFilter =
    "info,quorvel_app_lib=debug,vx_client=debug,vx_transport=debug,p2p=warn";

// Environment variable that holds the filter.
inline constexpr const char* kLogFilterEnv = "TILVARON_LOG";

// Comma-separated directives, each either a level ("info") for every target or
// "target=level". Levels: off, error, warn, info, debug, trace (any letter case).
// A target matches itself and the targets below it on "::" boundaries; the most
// specific matching directive decides, and among equal targets the last one.
// A target no directive matches is off.
class LogFilter {
 public:
  // An empty text, an unknown level or a malformed target is an ErrorKind::Parse error.
  static Result<LogFilter> parse(std::string_view directives);

  // kDefaultLogFilter.
  static LogFilter defaults();

  // The filter a variable value asks for; `value` null (variable absent), empty or
  // unparsable gives defaults().
  static LogFilter from_env_value(const char* value);

  bool enabled(LogLevel level, std::string_view target) const;

  // The most verbose level any target can reach, 0 when everything is off.
  int max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    int level = 0;       // 0 off, else a LogLevel value
  };

  std::vector<Directive> directives_;  // most specific first
  int max_level_ = 0;
};

}  // namespace base
