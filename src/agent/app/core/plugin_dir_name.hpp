// The directory name under which a market skill or plug-in is installed, derived from any name.
#pragma once

#include <string>
#include <string_view>

namespace agent::app {

// The name with every character that is not a lower-case ASCII letter, a digit or "_" replaced by
// one "-" (a multi-byte character gives one "-" too). A valid component name without "-" maps to
// itself; "Web Search" gives "-eb--earch".
std::string plugin_dir_name(std::string_view name);

}  // namespace agent::app
