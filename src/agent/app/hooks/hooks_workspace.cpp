/*
 * Reads a workspace's hook rows, binds each to the current state of the files it runs, and
 * compares the resulting id with the trust file. Loading for a turn, listing rows for display and
 * changing trust all go through bound_row, so they agree on what a trusted row is. A spec's
 * `fingerprint` field carries this bound id, not the plain row fingerprint. Trusting and saving
 * also record the run files, which lets a later listing tell what changed.
 */
#include "agent/app/hooks/hooks_workspace.hpp"
#include "agent/core/repo_write_gate.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/core/run_files.hpp"
#include "agent/app/hooks/hook_keys.hpp"
#include "agent/app/hooks/hooks_file.hpp"
#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "crypto/sha256.hpp"

namespace agent::app::hooks_workspace_detail {

inline constexpr base::Logger kWorkspaceHooksLog{"agent::app::workspace_hooks"};

// A row's trust: its fingerprint bound to the workspace files its command line names.
struct BoundRow {
  // Depends on the row and the workspace but not on file contents. It therefore stays the same
  // when a script is edited and can still find the earlier record of the row.
  std::string fingerprint;
  RunFiles files;
  // The value listed in the trust file; it is derived from the two fields above.
  std::string id;
};

// Looks at the files anew on each call, so two calls for the same row can give different ids if a
// named file was edited in between.
BoundRow bound_row(const std::string& ws_key, const HookRow& row) {
  std::vector<std::string> words{row.command};
  words.insert(words.end(), row.args.begin(), row.args.end());
  const std::filesystem::path root(ws_key);
  BoundRow out{
      workspace_hook_fingerprint(ws_key, row), run_files_now(root, named_run_paths(root, root, words)), {}};
  // Filled in last because it needs the finished fingerprint and file state.
  out.id = bound_trust_id(out.fingerprint, out.files);
  return out;
}

std::vector<HookSpec> specs_of(const std::string& ws_key, const HooksConfig& config) {
  std::vector<HookSpec> specs;
  for (const HookRow& row : config.hooks) {
    auto spec = hook_spec_from_row(row, config.timeout_ms, HookRowSource::Workspace);
    // Rows that cannot become a runnable hook are left out, so they neither run nor get trusted
    // through these specs.
    if (!spec) continue;
    spec->fingerprint = bound_row(ws_key, row).id;
    spec->workspace = ws_key;
    specs.push_back(std::move(*spec));
  }
  return specs;
}

// Notes what the rows of `config` whose ids are in `ids` run, as they are trusted now.
void record_rows(const TrustStore& trust, const std::string& ws_key, const HooksConfig& config,
                 const std::vector<std::string>& ids) {
  // Binds the rows again and records just those whose id is still in `ids`. If a script changed
  // after the ids were computed, its row no longer matches and the new state is not recorded as
  // trusted.
  for (const HookRow& row : config.hooks) {
    const BoundRow bound = bound_row(ws_key, row);
    if (std::ranges::find(ids, bound.id) != ids.end())
      record_trusted_run_files(trust, bound.fingerprint, bound.id, bound.files);
  }
}

std::vector<std::string> fingerprints_of(const std::vector<HookSpec>& specs) {
  std::vector<std::string> out;
  for (const HookSpec& spec : specs) out.push_back(spec.fingerprint);
  return out;
}

}  // namespace agent::app::hooks_workspace_detail

namespace agent::app {

std::filesystem::path workspace_hooks_path(const std::filesystem::path& root) {
  return root / ".agents" / "hooks.json";
}

HooksConfig read_workspace_hooks_file(const std::filesystem::path& root) {
  auto text = read_hooks_text(workspace_hooks_path(root));
  if (!text) return {};
  auto config = decode_hooks_config(base::as_bytes(*text));
  if (!config) {
    hooks_workspace_detail::kWorkspaceHooksLog.warn("空间钩子文件解析失败（" + root.string() + "）：" +
                                                    config.error().display());
    return {};
  }
  return std::move(*config);
}

// Hashing JSON instead of joined text keeps the fields apart: command "a b" without args and
// command "a" with the arg "b" give different digests. The key order is part of the hashed text,
// so changing it would lapse the trust of all rows already listed.
std::string workspace_hook_fingerprint(std::string_view ws_key, const HookRow& row) {
  std::string text;
  base::JsonWriter writer(text);
  writer.begin_object();
  writer.key("ws");
  writer.string(ws_key);
  writer.key("event");
  writer.string(row.event);
  writer.key("matcher");
  writer.string(row.matcher);
  writer.key("type");
  writer.string(row.type);
  writer.key("command");
  writer.string(row.command);
  writer.key("args");
  writer.begin_array();
  for (const std::string& arg : row.args) writer.string(arg);
  writer.end_array();
  writer.end_object();
  const crypto::Sha256Digest digest = crypto::sha256(base::as_bytes(text));
  return base::hex_encode(digest);
}

std::vector<HookSpec> load_workspace_hooks(const std::filesystem::path& root) {
  return hooks_workspace_detail::specs_of(canonical_path_string(root), read_workspace_hooks_file(root));
}

std::vector<HookSpec> workspace_hooks_for_turn(const TrustStore& trust, const std::filesystem::path& root) {
  std::vector<HookSpec> specs = load_workspace_hooks(root);
  // The ids were computed just now from the files on disk, so an edited script drops its row here
  // although the hooks file is unchanged.
  std::erase_if(specs, [&](const HookSpec& spec) { return !trust_store_contains(trust, spec.fingerprint); });
  return specs;
}

std::vector<HookRowStatus> workspace_hook_rows_with_trust(const TrustStore& trust,
                                                          const std::filesystem::path& root) {
  return workspace_hook_rows_with_trust(trust, root, read_workspace_hooks_file(root));
}

std::vector<HookRowStatus> workspace_hook_rows_with_trust(const TrustStore& trust,
                                                          const std::filesystem::path& root,
                                                          HooksConfig config) {
  const std::string ws_key = canonical_path_string(root);
  std::vector<HookRowStatus> out;
  for (HookRow& row : config.hooks) {
    // Must come before the row is moved into the status below, since it reads the row's fields.
    hooks_workspace_detail::BoundRow bound = hooks_workspace_detail::bound_row(ws_key, row);
    const bool trusted = trust_store_contains(trust, bound.id);
    HookRowStatus status{std::move(row), std::move(bound.id), trusted};
    // Asked for untrusted rows only. It uses the fingerprint and file state, which remain in
    // `bound` after its id has been moved out.
    if (!trusted) status.changed = run_files_changed_since_trust(trust, bound.fingerprint, bound.files);
    out.push_back(std::move(status));
  }
  return out;
}

std::string workspace_hooks_digest(std::string_view ws_key, const HooksConfig& config) {
  std::string text;
  const std::string key(ws_key);
  // Each id ends with a newline, so the digest covers the order of the rows too: swapping two
  // different rows changes it. As ids include file state, editing a named script changes it as
  // well.
  for (const HookRow& row : config.hooks) text += hooks_workspace_detail::bound_row(key, row).id + "\n";
  return base::hex_encode(crypto::sha256(base::as_bytes(text)));
}

base::Status set_workspace_hook_trust(const TrustStore& trust, const std::filesystem::path& root,
                                      HookTrust change, const std::optional<std::string>& shown) {
  namespace d = hooks_workspace_detail;
  const std::string ws_key = canonical_path_string(root);
  const HooksConfig config = read_workspace_hooks_file(root);
  const std::vector<std::string> ids = d::fingerprints_of(d::specs_of(ws_key, config));
  // Removal comes before the checks below: it works with no rows declared and does not compare
  // `shown`.
  if (change == HookTrust::Distrust) return trust_store_remove(trust, ids);
  if (ids.empty()) return base::fail("该空间当前没有声明任何钩子", base::ErrorKind::InvalidInput);
  // Without `shown` there is no comparison. With it, the digest also covers unsupported rows, so a
  // change in one of those refuses the request too.
  if (shown && *shown != workspace_hooks_digest(ws_key, config)) {
    return base::fail("空间钩子文件在显示后已被改动，未予信任——请重新查看后再确认",
                      base::ErrorKind::InvalidInput);
  }
  auto added = trust_store_add(trust, ids);
  // File states are recorded only once the ids are in the trust file.
  if (added) d::record_rows(trust, ws_key, config, ids);
  return added;
}

base::Status save_workspace_hooks(const TrustStore& trust, const std::filesystem::path& root,
                                  const HooksConfig& config) {
  if (auto valid = validate_hook_rows(config.hooks); !valid) return valid;
  const std::string ws_key = canonical_path_string(root);
  // Has to be read before the write, because it loads the very file that is about to be replaced.
  const std::set<HookKey> before = hook_spec_key_set(load_workspace_hooks(root));
  // Obtained before the directory is created, so a refusal leaves the workspace untouched.
  auto pass = repo_write_pass({workspace_hooks_path(root)});
  if (!pass) return base::fail(pass.error(), base::ErrorKind::Io);
  std::error_code ec;
  std::filesystem::create_directories(root / ".agents", ec);
  if (ec) return base::fail("创建空间钩子目录失败：" + base::os_error_text(ec.value()), base::ErrorKind::Io);
  const std::string text = serialize_hooks_config(config);
  if (auto written = base::write_atomic(workspace_hooks_path(root), base::as_bytes(text)); !written)
    return base::fail("写空间钩子文件失败：" + written.error().message, base::ErrorKind::Io);
  // A row is the same hook when its (event, matcher, fingerprint) is; the fingerprint covers the
  // other two, so a changed row counts as one removed and one added.
  const std::set<HookKey> after = hook_spec_key_set(hooks_workspace_detail::specs_of(ws_key, config));
  std::vector<std::string> added;
  std::vector<std::string> removed;
  // With A and B before and B and C after, C gains trust, A loses it and B keeps its state,
  // trusted or not. Identical rows share one key, so deleting one of two duplicates removes no
  // trust.
  for (const HookKey& key : after)
    if (!before.contains(key)) added.push_back(key.fingerprint);
  for (const HookKey& key : before)
    if (!after.contains(key)) removed.push_back(key.fingerprint);
  // The hooks file is saved; a trust file that cannot be written leaves the new rows untrusted.
  if (!added.empty() && trust_store_add(trust, added))
    hooks_workspace_detail::record_rows(trust, ws_key, config, added);
  if (!removed.empty()) (void)trust_store_remove(trust, removed);
  return {};
}

}  // namespace agent::app
