// A registered workspace's own hooks, `.agents/hooks.json` under its root. They come with the
// workspace's files, so a row runs only once the user has trusted it: trust is the row's
// fingerprint (a digest of the workspace's canonical root and the row's six values) listed in the
// hook trust file. Any change to the row, or a move of the workspace, makes it untrusted again.
// Nothing is cached: every call reads the hooks file and the trust file afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/trust_store.hpp"
#include "agent/app/hooks/hooks_config.hpp"
#include "agent/app/hooks/runnable_hook.hpp"
#include "base/result.hpp"

namespace agent::app {

// `.agents/hooks.json` under `root`.
std::filesystem::path workspace_hooks_path(const std::filesystem::path& root);

// The workspace's HooksConfig, or the defaults: silently when the file cannot be read, with the
// warning "空间钩子文件解析失败（<root>）：<message>" when it does not parse.
HooksConfig read_workspace_hooks_file(const std::filesystem::path& root);

// Lower-case hex SHA-256 of the compact JSON {"ws","event","matcher","type","command","args"}; the
// row's limit takes no part. `ws_key` is the canonical root text. What the trust file lists for a
// row is this fingerprint bound to the workspace files its command line names (run_files.hpp): an
// edit of such a file made outside the program lapses the row's trust.
std::string workspace_hook_fingerprint(std::string_view ws_key, const HookRow& row);

// Every supported row as a runnable hook named "workspace", trusted or not, in row order.
std::vector<HookSpec> load_workspace_hooks(const std::filesystem::path& root);

// load_workspace_hooks without the rows whose fingerprint the trust file does not list.
std::vector<HookSpec> workspace_hooks_for_turn(const TrustStore& trust, const std::filesystem::path& root);

// One row of the file with its fingerprint and whether it is trusted; rows that never run (an
// unsupported event or type) are listed too.
struct HookRowStatus {
  HookRow row;
  std::string digest;
  bool trusted = false;
  // For a row trusted once whose files changed since: the places that changed.
  std::vector<std::string> changed = {};

  bool operator==(const HookRowStatus&) const = default;
};

std::vector<HookRowStatus> workspace_hook_rows_with_trust(const TrustStore& trust,
                                                          const std::filesystem::path& root);
// The same for a file already read.
std::vector<HookRowStatus> workspace_hook_rows_with_trust(const TrustStore& trust,
                                                          const std::filesystem::path& root,
                                                          HooksConfig config);

// Lower-case hex SHA-256 of the fingerprints of every row of the file, in row order: what the
// settings view shows of a workspace's hooks, which a trust request names back.
std::string workspace_hooks_digest(std::string_view ws_key, const HooksConfig& config);

enum class HookTrust : std::uint8_t { Trust, Distrust };

// Adds the fingerprints of every supported row to the trust file, or removes them. Trusting a
// workspace without such rows fails with "该空间当前没有声明任何钩子". With `shown`, the digest of
// the rows the user was shown, trusting a file whose rows have changed since fails with
// "空间钩子文件在显示后已被改动，未予信任——请重新查看后再确认"; the file is read once, so what is
// compared is what is trusted.
base::Status set_workspace_hook_trust(const TrustStore& trust, const std::filesystem::path& root,
                                      HookTrust change,
                                      const std::optional<std::string>& shown = std::nullopt);

// Validates and writes the workspace's file (creating `.agents`); then the rows that are new are
// trusted and the rows that are gone lose their trust, while unchanged rows keep what they had.
base::Status save_workspace_hooks(const TrustStore& trust, const std::filesystem::path& root,
                                  const HooksConfig& config);

}  // namespace agent::app
