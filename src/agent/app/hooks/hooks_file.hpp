// The user's hooks file `config/hooks.json`: reading it (never failing: a missing or unreadable file
// means no hooks, an unparsable one no hooks and a warning), saving it for the settings page, and
// turning its rows into runnable hooks. Nothing is cached; callers read the file for every event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/app/hooks/hooks_config.hpp"
#include "agent/app/hooks/runnable_hook.hpp"
#include "base/result.hpp"

namespace agent::app {

// The whole file when it can be read and is UTF-8.
std::optional<std::string> read_hooks_text(const std::filesystem::path& path);

// The file's HooksConfig, or the defaults (60000 ms, no rows). A parse failure logs
// "hooks.json 解析失败（按关闭处理，设置页可重新保存修复）：…" from the user hooks module.
HooksConfig parse_hooks_json(const std::filesystem::path& path);

// Validates the rows, creates the file's directory and replaces the file atomically with the
// written form. Errors (kind InvalidInput for rows, Io otherwise) are texts shown to the user.
base::Status save_hooks_json(const std::filesystem::path& path, const HooksConfig& config);

// What a "command" row starts: the shell with "-c" and one line, the command followed by each of
// the row's arguments quoted as one word (so that what the row shows is what runs: its arguments
// reach the command as written, never read by the shell).
std::pair<std::string, std::vector<std::string>> command_row_argv(std::string_view command,
                                                                  const std::vector<std::string>& args = {});

// `text` as one word of a shell line: in single quotes, a quote inside written as '\''.
std::string shell_word(std::string_view text);

// Whose file a row comes from: names the warnings and the module that logs them.
enum class HookRowSource : std::uint8_t { User, Workspace };

// A row as a runnable hook with the given `plugin` name, or nothing: an unsupported event or an
// unknown type (each with its warning), or a blank program (silently). The row's limit, else the
// file's, with 0 read as 1 ms. `fingerprint` and `workspace` are left for the caller.
std::optional<HookSpec> hook_spec_from_row(const HookRow& row, std::uint64_t file_timeout_ms,
                                           HookRowSource source);

// The runnable hooks of the user's file, in row order, each named "user".
std::vector<HookSpec> load_user_hook_specs(const std::filesystem::path& path);

}  // namespace agent::app
