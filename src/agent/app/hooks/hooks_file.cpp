#include "agent/app/hooks/hooks_file.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/settings_name.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app::hooks_file_detail {

inline constexpr base::Logger kUserHooksLog{"agent::app::user_hooks"};
inline constexpr base::Logger kWorkspaceHooksLog{"agent::app::workspace_hooks"};

struct RowTexts {
  const base::Logger* log;
  const char* unsupported_event;  // followed by the event, then kSkipped
  const char* unknown_type;       // followed by the type, then kSkipped
};

inline constexpr const char* kSkipped = "」不支持，该行跳过";
inline constexpr const char* kUnknownSkipped = "」不认识，该行跳过";

RowTexts row_texts(HookRowSource source) {
  if (source == HookRowSource::User) return {&kUserHooksLog, "hooks.json 事件「", "hooks.json 类型「"};
  return {&kWorkspaceHooksLog, "空间钩子事件「", "空间钩子类型「"};
}

}  // namespace agent::app::hooks_file_detail

namespace agent::app {

std::optional<std::string> read_hooks_text(const std::filesystem::path& path) {
  // Only a regular file: a directory, a FIFO or a device reads as nothing.
  auto text = base::read_stored_file(path);
  if (!text || !*text || !base::is_valid_utf8(**text)) return std::nullopt;
  base::drop_byte_order_mark(**text);
  return std::move(**text);
}

HooksConfig parse_hooks_json(const std::filesystem::path& path) {
  auto text = read_hooks_text(path);
  if (!text) return {};
  auto config = decode_hooks_config(base::as_bytes(*text));
  if (!config) {
    hooks_file_detail::kUserHooksLog.warn("hooks.json 解析失败（按关闭处理，设置页可重新保存修复）：" +
                                          config.error().display());
    return {};
  }
  return std::move(*config);
}

base::Status save_hooks_json(const std::filesystem::path& path, const HooksConfig& config) {
  if (auto valid = validate_hook_rows(config.hooks); !valid) return valid;
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::fail("创建配置目录失败：" + base::os_error_text(ec.value()), base::ErrorKind::Io);
  const std::string text = serialize_hooks_config(config);
  // Hook commands and their environment may carry tokens.
  if (auto written = base::write_atomic(path, base::as_bytes(text), base::kPrivateFileMode); !written)
    return base::fail("写 hooks.json 失败：" + written.error().message, base::ErrorKind::Io);
  return {};
}

std::string shell_word(std::string_view text) {
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'')
      word += "'\\''";
    else
      word += c;
  }
  word += '\'';
  return word;
}

std::pair<std::string, std::vector<std::string>> command_row_argv(std::string_view command,
                                                                  const std::vector<std::string>& args) {
  std::string line(command);
  for (const std::string& arg : args) line += " " + shell_word(arg);
  return {"/bin/sh", {"-c", std::move(line)}};
}

std::optional<HookSpec> hook_spec_from_row(const HookRow& row, std::uint64_t file_timeout_ms,
                                           HookRowSource source) {
  const hooks_file_detail::RowTexts texts = hooks_file_detail::row_texts(source);
  if (!is_hook_event(row.event)) {
    texts.log->warn(texts.unsupported_event + row.event + hooks_file_detail::kSkipped);
    return std::nullopt;
  }
  HookSpec spec;
  if (row.type == "command") {
    std::tie(spec.program, spec.args) = command_row_argv(row.command, row.args);
  } else if (row.type == "process") {
    spec.program = row.command;
    spec.args = row.args;
  } else {
    texts.log->warn(texts.unknown_type + row.type + hooks_file_detail::kUnknownSkipped);
    return std::nullopt;
  }
  if (base::trim_unicode_space(spec.program).empty()) return std::nullopt;
  spec.plugin = source == HookRowSource::User ? "user" : "workspace";
  spec.event = row.event;
  spec.matcher = row.matcher;
  spec.timeout = hook_timeout_from_ms(row.timeout_ms.value_or(file_timeout_ms));
  return spec;
}

std::vector<HookSpec> load_user_hook_specs(const std::filesystem::path& path) {
  const HooksConfig config = parse_hooks_json(path);
  std::vector<HookSpec> specs;
  for (const HookRow& row : config.hooks) {
    if (auto spec = hook_spec_from_row(row, config.timeout_ms, HookRowSource::User))
      specs.push_back(std::move(*spec));
  }
  return specs;
}

}  // namespace agent::app
