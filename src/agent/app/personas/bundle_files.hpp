// The file-level pieces of an expert or team bundle directory: the manifest
// `zel-expert/expert.json`, the header `meta.json`, the charter files `agents/<id>.md`, the pretty
// JSON writer every bundle file goes through, and the lenient accessors that bundle readers use.
// Readers answer the user-facing reason as text; the caller decides whether it ends the operation.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/personas/bundle_charter.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

inline constexpr std::string_view kBundleFormat = "zel-expert-bundle/1";
inline constexpr std::string_view kBundleManifestPath = "zel-expert/expert.json";
inline constexpr std::string_view kBundleMetaFile = "meta.json";

// `<dir>/agents/<id>.md` parsed with `id` as its default id; "章程文件 agents/<id>.md 读取失败：<error>"
// when it cannot be read as UTF-8 text.
std::expected<CharterFile, std::string> read_bundle_agent(const std::filesystem::path& dir,
                                                          std::string_view id);

// `<dir>/zel-expert/expert.json` as any JSON value; "缺包清单（zel-expert/expert.json）：<error>" when it
// cannot be read, "包清单无效：<error>" when it is not JSON.
std::expected<base::Json, std::string> read_expert_manifest(const std::filesystem::path& dir);

// `<dir>/meta.json` likewise: "缺档案头（meta.json）：<error>", "档案头无效：<error>".
std::expected<base::Json, std::string> read_bundle_meta(const std::filesystem::path& dir);

// Removes every `<dir>/agents/<stem>.md` (extension exactly "md") whose stem is not in `keep_ids`;
// other files stay. A failed removal is logged at debug level and the walk goes on; a directory that
// cannot be listed is left alone.
void prune_charter_files(const std::filesystem::path& dir, const std::vector<std::string>& keep_ids);

// The value pretty-printed (two spaces, keys in their order, no final line feed) and replaced
// atomically; an io_error with the system's text when it cannot be written. Creates no directory.
AppResult<void> write_json_pretty_file(const std::filesystem::path& path, const base::Json& value);

// The profile header `meta.json`, the same for experts and teams.
struct BundleHeader {
  std::string name;  // the id
  std::string version;
  std::string display_name;
  std::string description;
  std::string icon;
  std::string author;
  std::vector<std::string> tags;
};

// {"name","version","display_name","description","icon","author","tags"}.
base::Json bundle_meta_value(const BundleHeader& header);

// {"format","type","profile","agents"} with "agents/<stem>.md" per charter; a team adds its own keys
// after these.
base::Json bundle_manifest_value(std::string_view type, base::Json profile,
                                 const std::vector<std::string>& charter_stems);

struct BundleCharterText {
  std::string stem;
  std::string text;
};

// Writes a bundle into `dir`: creates `zel-expert` and `agents` (agent_error with the system's text
// when that fails), then writes `meta.json`, the manifest and each charter one by one, each replaced
// atomically (a failure ends the call and leaves the earlier files written), and prunes the charters
// not named here. Nothing else in `dir` is touched.
AppResult<void> write_bundle_dir(const std::filesystem::path& dir, const base::Json& meta,
                                 const base::Json& manifest, const std::vector<BundleCharterText>& charters);

// Removes a bundle directory with everything in it; a link is removed itself, never what it points
// to. `missing` is the answer when nothing is there; a plain file or another failure is agent_error
// with the system's text.
AppResult<void> remove_bundle_dir(const std::filesystem::path& dir, AppError missing);

// The text after the last "/" (all of it when there is none), without a final ".md" (lower case).
std::string bundle_file_stem(std::string_view reference);

// The member's text, or empty when `object` is no object, lacks the member or holds another type.
std::string json_str_or_empty(const base::Json& object, std::string_view name);

// The member's string elements (others skipped), or empty when it is missing or not an array.
std::vector<std::string> json_str_list(const base::Json& object, std::string_view name);

}  // namespace agent::app
