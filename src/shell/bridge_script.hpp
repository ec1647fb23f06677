// The script injected at the start of every page that may use the bridge: the global
// __QV__ with invoke, listen and the window operations.
#pragma once

#include <string_view>

namespace shell {

std::string_view bridge_script();

}  // namespace shell
