// The start-up check of the application data directory: everything the application keeps
// (identities, settings, chats, logs) lives there, so a directory that cannot be created or
// written is told to the user instead of leaving every later save to fail unseen.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace app::state {

// The probe written and removed again in the data directory.
inline constexpr const char* kDataDirProbeFile = ".write-check";

// Said to the user under the failure's text.
inline constexpr const char* kDataDirUnusableHint =
    "设置、身份和聊天记录都不会被保存。请检查这个目录的权限和剩余空间，然后重新启动 TILVARON。";

// Resolves and creates the data directory (app_data_dir), writes a small file into it and
// removes it again. The answer is the directory, or an error
// whose text names the directory and carries the system's own message:
// "应用数据目录不可用：<path>：<message>" ("应用数据目录不可用：<message>" when it cannot even be
// resolved).
base::Result<std::filesystem::path> check_app_data_dir();

}  // namespace app::state
