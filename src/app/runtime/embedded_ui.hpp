// The page's files as the build packed them into the executable.
#pragma once

#include "shell/embedded_files.hpp"

namespace app::runtime {

shell::EmbeddedAssets embedded_ui_assets();

}  // namespace app::runtime
