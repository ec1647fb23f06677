/*
 * Reads, builds, writes and removes the files of a bundle directory without interpreting the
 * profile inside. Reading goes from file text through the JSON or charter parser, and a failure
 * comes back as text with a prefix naming the file concerned. Writing runs the other way: two
 * builders turn plain data into JSON values, and write_bundle_dir puts these and the charters on
 * disk behind a repository write pass, pruning old charters last. Nothing is kept in memory
 * between calls, so the directory is the only shared state.
 */
#include "agent/app/personas/bundle_files.hpp"

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/core/repo_write_gate.hpp"
#include "agent/tools/fs_tools.hpp"
#include "agent/tools/tool_args.hpp"
#include "base/atomic_file.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"

namespace agent::app::bundle_files_detail {

inline constexpr base::Logger kLog{"agent::app::expert_bundle"};

// `missing` is put before every read error, not just that of an absent file, and `invalid` before
// a parse error. Only the syntax is checked: an array or a number succeeds too, so callers must
// test for an object before they look up members.
std::expected<Json, std::string> read_json_file(const std::filesystem::path& path, std::string_view missing,
                                                std::string_view invalid) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::string(missing) + text.error());
  auto value = base::parse_json_text(*text, base::decode_json_value);
  if (!value) return std::unexpected(std::string(invalid) + value.error().display());
  return std::move(*value);
}

}  // namespace agent::app::bundle_files_detail

namespace agent::app {

std::expected<CharterFile, std::string> read_bundle_agent(const std::filesystem::path& dir,
                                                          std::string_view id) {
  auto text = read_text_file(dir / "agents" / (std::string(id) + ".md"));
  if (!text) return std::unexpected("章程文件 agents/" + std::string(id) + ".md 读取失败：" + text.error());
  return parse_charter_file(*text, id);
}

std::expected<Json, std::string> read_expert_manifest(const std::filesystem::path& dir) {
  return bundle_files_detail::read_json_file(
      dir / kBundleManifestPath, "缺包清单（" + std::string(kBundleManifestPath) + "）：", "包清单无效：");
}

std::expected<Json, std::string> read_bundle_meta(const std::filesystem::path& dir) {
  return bundle_files_detail::read_json_file(
      dir / kBundleMetaFile, "缺档案头（" + std::string(kBundleMetaFile) + "）：", "档案头无效：");
}

void prune_charter_files(const std::filesystem::path& dir, const std::vector<std::string>& keep_ids) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir / "agents", ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    // A file named just ".md" has an empty extension in std::filesystem, so it is skipped here, as
    // is "notes.MD".
    if (path.extension() != ".md") continue;
    // The ids are UTF-8 text, so the file name is brought to the same form before comparing. The
    // temporary from stem() lives until the end of this statement, which keeps the view over it
    // valid.
    const std::string stem = base::lossy_utf8(base::as_bytes(std::string_view(path.stem().native())));
    if (std::ranges::find(keep_ids, stem) != keep_ids.end()) continue;
    std::error_code removed;
    // remove() returns false without an error code when the entry is already gone, hence the two
    // conditions and the fixed "not removed" text. It is not recursive: a non-empty directory
    // called "x.md" fails here and stays.
    if (!std::filesystem::remove(path, removed) || removed) {
      bundle_files_detail::kLog.debug("章程残留清理失败 " + path.string() + ": " +
                                      (removed ? removed.message() : std::string("not removed")));
    }
  }
}

AppResult<void> write_json_pretty_file(const std::filesystem::path& path, const Json& value) {
  const std::string text = base::write_json_value(value, base::JsonLayout::Pretty);
  if (auto written = base::write_atomic(path, base::as_bytes(std::string_view(text))); !written)
    return std::unexpected(AppError{AppErrorKind::Io, written.error().message});
  return {};
}

Json bundle_meta_value(const BundleHeader& header) {
  Json meta = Json::object();
  meta["name"] = header.name;
  meta["version"] = header.version;
  meta["display_name"] = header.display_name;
  meta["description"] = header.description;
  meta["icon"] = header.icon;
  meta["author"] = header.author;
  meta["tags"] = header.tags;
  return meta;
}

Json bundle_manifest_value(std::string_view type, Json profile,
                           const std::vector<std::string>& charter_stems) {
  Json agents = Json::array();
  // Stems {"a", "b"} become ["agents/a.md", "agents/b.md"]; bundle_file_stem turns such a
  // reference back into its stem when the bundle is read.
  for (const auto& stem : charter_stems) agents.push_back("agents/" + stem + ".md");
  Json manifest = Json::object();
  manifest["format"] = kBundleFormat;
  manifest["type"] = type;
  manifest["profile"] = std::move(profile);
  manifest["agents"] = std::move(agents);
  return manifest;
}

AppResult<void> write_bundle_dir(const std::filesystem::path& dir, const Json& meta, const Json& manifest,
                                 const std::vector<BundleCharterText>& charters) {
  // Not into a git directory while a git call judges or reads it (a workspace's bundle, through a
  // link on the way).
  std::vector<std::filesystem::path> targets{dir, dir / kBundleMetaFile, dir / kBundleManifestPath};
  // The charter paths are listed beside the fixed ones because a link anywhere on the way can lead
  // a single file elsewhere than `dir`.
  for (const auto& charter : charters) targets.push_back(dir / "agents" / (charter.stem + ".md"));
  // Asked for before the first directory is created, so a refusal leaves the disk unchanged. The
  // result is a local that lives until the function returns, through the writes and the pruning.
  auto pass = repo_write_pass(targets);
  if (!pass) return std::unexpected(AppError{AppErrorKind::Io, pass.error()});
  for (const auto* sub : {"zel-expert", "agents"}) {
    std::error_code ec;
    std::filesystem::create_directories(dir / sub, ec);
    if (ec) return std::unexpected(AppError{AppErrorKind::Agent, base::os_error_text(ec.value())});
  }
  if (auto written = write_json_pretty_file(dir / kBundleMetaFile, meta); !written) return written;
  if (auto written = write_json_pretty_file(dir / kBundleManifestPath, manifest); !written) return written;
  // Collects the stems as they are written. With "a.md" and "old.md" on disk and only "a" in
  // `charters`, pruning deletes "old.md"; an empty `charters` would delete every ".md" file there.
  std::vector<std::string> keep;
  for (const auto& charter : charters) {
    const auto path = dir / "agents" / (charter.stem + ".md");
    if (auto written = base::write_atomic(path, base::as_bytes(std::string_view(charter.text))); !written)
      return std::unexpected(AppError{AppErrorKind::Io, written.error().message});
    keep.push_back(charter.stem);
  }
  // Must stay after the loop: any failed write returns earlier, so old charters are deleted only
  // once all new files are in place.
  prune_charter_files(dir, keep);
  return {};
}

// "agents/writer.md" gives "writer", and a bare "writer" stays as it is. Directories in the
// reference are dropped, so a reader that joins the stem to "agents" looks there whatever
// directory the reference named.
std::string bundle_file_stem(std::string_view reference) {
  const std::size_t slash = reference.rfind('/');
  std::string_view stem = slash == std::string_view::npos ? reference : reference.substr(slash + 1);
  if (stem.ends_with(".md")) stem.remove_suffix(3);
  return std::string(stem);
}

std::string json_str_or_empty(const Json& object, std::string_view name) {
  const std::string* text = text_arg(object, name);
  return text != nullptr ? *text : std::string();
}

// Order and duplicates are kept: ["a", 1, "b", "a"] gives a, b, a.
std::vector<std::string> json_str_list(const Json& object, std::string_view name) {
  std::vector<std::string> out;
  const Json* value = member_arg(object, name);
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

AppResult<void> remove_bundle_dir(const std::filesystem::path& dir, AppError missing) {
  auto pass = repo_write_pass({dir});
  if (!pass) return std::unexpected(AppError{AppErrorKind::Io, pass.error()});
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present and can be removed.
  const auto status = std::filesystem::symlink_status(dir, ec);
  if (ec || !std::filesystem::exists(status)) return std::unexpected(std::move(missing));
  // The link case comes first so that only the link is deleted and the directory behind it keeps
  // its contents.
  if (std::filesystem::is_symlink(status)) {
    std::filesystem::remove(dir, ec);
  } else if (!std::filesystem::is_directory(status)) {
    return std::unexpected(AppError{AppErrorKind::Agent, base::os_error_text(ENOTDIR)});
  } else {
    std::filesystem::remove_all(dir, ec);
  }
  if (ec) return std::unexpected(AppError{AppErrorKind::Agent, base::os_error_text(ec.value())});
  return {};
}

}  // namespace agent::app
