/*
 * Turns the raw strings of the settings record into what a start needs: directories, model values,
 * login and shim flags, the token and the page address. The functions keep no state and read the
 * environment at the time of the call. start_serialised calls them in sequence, and the login flag
 * feeds the shim choice. Blank directory settings fall back to defaults; failures come from the
 * data directory lookup or the system's random source.
 */
#include "app/agent_host/workbench_launch.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/agent_host/workbench_ui.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace app::agent_host {

namespace workbench_launch_detail {

// Changes A to Z only and ignores the locale, so bytes of multi-byte UTF-8 characters pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A trimmed path setting with "~/" expanded; empty when the setting is blank.
std::string trimmed_path(std::string_view setting) {
  const std::string_view trimmed = base::trim_unicode_space(setting);
  if (trimmed.empty()) return {};
  return expand_home(trimmed);
}

}  // namespace workbench_launch_detail

std::string workbench_ui_not_found_text() {
  return std::string("找不到 zel-agent UI 资产(配置 uiDir，或确保已拉取 ") + kWorkbenchSourceRepository +
         " 依赖)";
}

base::Result<std::filesystem::path> resolve_agent_data_dir(const WorkbenchConfig& config,
                                                           const DataDirFn& app_data_dir) {
  // A configured directory is used exactly as given and app_data_dir is not called; "zel-agent" is
  // appended only to the application's own directory.
  std::string configured = workbench_launch_detail::trimmed_path(config.dataDir);
  if (!configured.empty()) return std::filesystem::path(std::move(configured));
  auto dir = app_data_dir();
  if (!dir) return base::fail(std::move(dir.error()));
  return *dir / "zel-agent";
}

std::optional<std::filesystem::path> configured_work_dir(const WorkbenchConfig& config) {
  std::string configured = workbench_launch_detail::trimmed_path(config.workdir);
  if (configured.empty()) return std::nullopt;
  return std::filesystem::path(std::move(configured));
}

// The order is the setting, then HOME, then the process's current directory, so there is a path in
// every case.
std::filesystem::path resolve_work_dir(const WorkbenchConfig& config) {
  if (auto configured = configured_work_dir(config)) return *configured;
  if (const char* home = std::getenv("HOME")) return home;
  return ".";
}

// Only a value that is a reference from end to end is replaced. "${ENV:API_KEY}" has 14 bytes, so
// the name is the 14 - 6 - 1 = 7 bytes after the opening. If the variable is unset or not valid
// UTF-8, the reference text itself is returned.
std::string resolve_env_reference(std::string_view value) {
  constexpr std::string_view kOpen = "${ENV:";
  if (value.size() > kOpen.size() && value.starts_with(kOpen) && value.ends_with('}')) {
    const std::string name(value.substr(kOpen.size(), value.size() - kOpen.size() - 1));
    if (const char* found = std::getenv(name.c_str()); found != nullptr && base::is_valid_utf8(found)) {
      return found;
    }
  }
  return std::string(value);
}

std::optional<OpenAiModelValues> openai_model_values(const ZelModelCfg& model) {
  if (model.mode != "openai") return std::nullopt;
  OpenAiModelValues values;
  values.base_url = resolve_env_reference(model.baseUrl);
  values.api_key = resolve_env_reference(model.apiKey);
  const std::string_view name = base::trim_unicode_space(model.name);
  // A blank name is left unset, whereas the address and the key are filled in even when empty.
  if (!name.empty()) values.name = std::string(name);
  return values;
}

bool is_portal_login(std::string_view login) {
  return workbench_launch_detail::ascii_equal_ignoring_case(login, "portal");
}

bool resolve_shim(std::string_view shim, bool portal_login) {
  if (shim == "on") return true;
  if (shim == "off") return false;
  // Every value except the exact "on" and "off" lands here, "auto" included: portal login turns
  // the shim off, any other login turns it on.
  return !portal_login;
}

base::Result<std::string> resolve_token(std::string_view token) {
  // An empty result is a success and means that no token is required, as check_workbench_token
  // admits every request then. Other fixed text is used as it stands; blank or "auto" draws a new
  // token on each call.
  if (token == "off") return std::string();
  if (!token.empty() && token != "auto") return std::string(token);
  std::array<unsigned char, kWorkbenchTokenBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from filled until the whole array is written.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::strerror(errno), base::ErrorKind::Io);
    }
    filled += static_cast<std::size_t>(got);
  }
  // Hex digits need no escaping in the page address, the cookie or a header.
  return base::hex_encode(base::ByteView(bytes.data(), bytes.size()));
}

std::string workbench_url(std::uint16_t port, std::string_view token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?t=" + std::string(token);
}

}  // namespace app::agent_host
