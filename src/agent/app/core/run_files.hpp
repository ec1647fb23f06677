// The files of a workspace that a trusted entry makes run. A hook row, a connector or a plug-in is
// trusted by the digest of its text, but that text names scripts of the workspace (`sh tools/h.sh`,
// `node server.js`, a plug-in's `${CLAUDE_PLUGIN_ROOT}/hooks/p.sh`), and a plug-in is a whole folder
// of agents, skills, commands and hooks. Trust is therefore bound to those files too: the id a trust
// store lists covers the entry's own digest and what each of its files holds, so an edit made to one
// of them afterwards lapses the trust. Beside the trust store a record keeps, per entry, the files
// as they were when the user trusted it, so that a lapsed entry can say which file changed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/trust_store.hpp"

namespace agent::app {

// One file an entry runs: its place as the digest names it (relative to the workspace root with
// forward slashes) and what it holds ("sha256:<hex>", "absent", "link:<target>…", "other").
struct RunFile {
  std::string path;
  std::string state;

  bool operator==(const RunFile&) const = default;
};

// Sorted by path, each path once.
using RunFiles = std::vector<RunFile>;

// Past these a plug-in's folder cannot be bound (its content is not checked), so it is not trusted.
inline constexpr std::size_t kRunFolderFileLimit = 4000;

// The places inside `ws_root` that the words of a command line name: each word (a program, an
// argument, an environment value), and each word of a shell line written inside one, taken as a
// path from `base` when relative. A word counts when it names an existing file there, or looks like
// a path (holds a '/', or ends in a short extension such as ".sh"); addresses ("https://…") and
// places outside the workspace do not.
std::vector<std::filesystem::path> named_run_paths(const std::filesystem::path& ws_root,
                                                   const std::filesystem::path& base,
                                                   const std::vector<std::string>& words);

// Where `place` leads through its links, a link whose target is not there yet followed too (the
// place a script written there next would have); empty for a loop or a link that does not read.
std::filesystem::path place_led_to(const std::filesystem::path& place);

// Every file below `dir` (links are recorded, not followed), or nothing past kRunFolderFileLimit.
std::optional<std::vector<std::filesystem::path>> run_folder_paths(const std::filesystem::path& dir);

// What each place holds now, named relative to `ws_root`.
RunFiles run_files_now(const std::filesystem::path& ws_root, const std::vector<std::filesystem::path>& paths);

// The id a trust store lists for an entry: its own digest alone when it runs no file of the
// workspace, else the SHA-256 of that digest and each file's place and state.
std::string bound_trust_id(std::string_view entry_digest, const RunFiles& files);

// Notes, beside `trust`, the files of the entry `entry_digest` as trusted under `bound_id`.
void record_trusted_run_files(const TrustStore& trust, std::string_view entry_digest,
                              std::string_view bound_id, const RunFiles& files);

// The places of `now` whose content differs from what the entry held when the user last trusted it
// (files gone or come included); empty when that trust was never recorded or has been withdrawn.
std::vector<std::string> run_files_changed_since_trust(const TrustStore& trust, std::string_view entry_digest,
                                                       const RunFiles& now);

// "自信任后已改动：a、b，请重新确认", empty for no place.
std::string run_files_lapse_text(const std::vector<std::string>& changed);

}  // namespace agent::app
