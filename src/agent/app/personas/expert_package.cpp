/*
 * Turns an expert into a single JSON package and back, and unpacks the skill files a package
 * carries. Import checks and saves only the profile; skill files go through a separate call that
 * takes the files object and the expert's id. That call works in two phases: it groups the keys by
 * skill and checks all of them, and only then replaces skill directories one after another. The
 * groups hold pointers into the caller's JSON, so it has to stay alive and unchanged throughout.
 */
#include "agent/app/personas/expert_package.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/core/entry_path_check.hpp"
#include "agent/app/personas/bundle_files.hpp"
#include "agent/app/personas/expert_bundle.hpp"
#include "base/atomic_file.hpp"
#include "base/json_writer.hpp"
#include "base/os_error.hpp"

namespace agent::app::expert_package_detail {

constexpr std::string_view kSkillsPrefix = "skills/";

// `relative` is the part of the key below the skill's name. `value` points into the files object
// passed in and owns nothing.
struct SkillFile {
  std::string key;
  std::string relative;
  const Json* value = nullptr;
};

// `name` is the skill as the package spells it and is used in messages; `dir_name` is the
// directory made from it, where the files go.
struct SkillGroup {
  std::string name;
  std::string dir_name;
  std::vector<SkillFile> files;
};

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }
AppError agent_error(std::string text) { return AppError{AppErrorKind::Agent, std::move(text)}; }

std::string key_refusal(std::string_view skill, std::string_view reason) {
  return "随包技能「" + std::string(skill) + "」文件键非法：" + std::string(reason);
}

bool has_text(const Json& package, std::string_view key, std::string_view expected) {
  return package.is_object() && package.contains(key) && package.at(key).is_string() &&
         package.at(key).get_ref<const std::string&>() == expected;
}

// The groups of the skill keys in order of first appearance, files in map order; the first key that
// cannot be placed safely is kept in `refusal`.
struct Grouping {
  std::vector<SkillGroup> groups;
  std::optional<std::string> refusal;
};

// Key "skills/pdf/a/b.md" gives skill "pdf" with relative path "a/b.md". Keys outside "skills/",
// and ones such as "skills/readme.md" that name no skill directory, are skipped without an error.
Grouping group_skill_files(const Json& files) {
  Grouping out;
  if (!files.is_object()) return out;
  for (const auto& [key, value] : files.items()) {
    if (!key.starts_with(kSkillsPrefix)) continue;
    const std::string_view rest = std::string_view(key).substr(kSkillsPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string name(rest.substr(0, slash));
    // items() yields references to the elements themselves, so the address taken here stays good
    // after the loop.
    SkillFile file{key, std::string(rest.substr(slash + 1)), &value};
    auto group = std::ranges::find(out.groups, name, &SkillGroup::name);
    if (group != out.groups.end()) {
      group->files.push_back(std::move(file));
      continue;
    }
    const std::string dir_name = expert_skill_dir_name(name);
    // Only the first problem is kept, but the group is added below in any case, so the caller sees
    // a non-empty list and gets to the refusal.
    if (!out.refusal) {
      if (name.empty()) {
        // Different names can give one directory: "a b" and "a.b" both become "a-b". Written in
        // turn, the second would wipe the first, because write_group clears the directory before
        // it writes.
        out.refusal = key_refusal(name, "「" + key + "」技能名为空");
      } else if (auto same = std::ranges::find(out.groups, dir_name, &SkillGroup::dir_name);
                 same != out.groups.end()) {
        out.refusal =
            key_refusal(name, "「" + key + "」与技能「" + same->name + "」同落目录 skills/" + dir_name);
      }
    }
    out.groups.push_back(SkillGroup{name, dir_name, {std::move(file)}});
  }
  return out;
}

// Every relative path and value, in the order the writes would meet them.
std::optional<AppError> check_groups(const std::vector<SkillGroup>& groups) {
  for (const auto& group : groups) {
    for (const auto& file : group.files) {
      if (auto checked = check_relative_entry_path(file.relative); !checked)
        return bad_request(key_refusal(group.name, checked.error()));
      if (!file.value->is_string())
        return bad_request("随包技能「" + group.name + "」文件 " + file.relative + " 内容不是字符串");
    }
  }
  return std::nullopt;
}

// The relative path as a path below the skill directory: both separators divide it, as they do for
// the entry path check.
std::filesystem::path relative_path(std::string_view relative) {
  std::string text(relative);
  std::ranges::replace(text, '\\', '/');
  return std::filesystem::path(text);
}

// Replaces the skill as a whole instead of merging: if the old directory has a.md and b.md and the
// package brings only a.md, b.md is gone afterwards.
AppResult<void> write_group(const std::filesystem::path& skills_dir, const SkillGroup& group) {
  const std::filesystem::path dir = skills_dir / group.dir_name;
  std::error_code ec;
  // symlink_status does not follow a link, and remove_all deletes a link without entering its
  // target, so the new files land in a real directory here.
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    std::filesystem::remove_all(dir, ec);
    if (ec)
      return std::unexpected(
          agent_error("清理旧版随包技能「" + group.name + "」失败：" + base::os_error_text(ec.value())));
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(agent_error("创建随包技能目录失败：" + base::os_error_text(ec.value())));
  for (const auto& file : group.files) {
    const std::filesystem::path target = dir / relative_path(file.relative);
    // Nested paths such as "a/b.md" need their parent first, since the atomic write is only given
    // the file's own path.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(agent_error("创建随包技能子目录失败：" + base::os_error_text(ec.value())));
    const std::string& text = file.value->get_ref<const std::string&>();
    if (auto written = base::write_atomic(target, base::as_bytes(std::string_view(text))); !written)
      return std::unexpected(agent_error("写随包技能 " + group.name + "/" + file.relative + " 失败：" +
                                         written.error().message));
  }
  return {};
}

}  // namespace agent::app::expert_package_detail

namespace agent::app {

// The format and type are the ones import_expert_bundle tests for. "files" is an empty object, for
// which install_expert_bundle_files returns 0.
AppResult<Json> export_expert_bundle(const ExpertRegistry& registry, std::string_view id) {
  auto found = get_user_expert(registry, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(AppError{AppErrorKind::NotFound, "专家 '" + std::string(id) + "'"});
  Json package = Json::object();
  package["format"] = kBundleFormat;
  package["type"] = "expert";
  package["profile"] = serialize_expert_profile(**found);
  package["files"] = Json::object();
  return package;
}

AppResult<ImportedExpert> import_expert_bundle(const ExpertRegistry& registry, const Json& package,
                                               bool overwrite) {
  using namespace expert_package_detail;
  if (!has_text(package, "format", kBundleFormat) || !has_text(package, "type", "expert"))
    return std::unexpected(bad_request("不是有效的专家包（format/type 不符）"));
  // Measures the whole package written out again as JSON, its files included, and not the bytes
  // that were received.
  if (base::write_json_value(package).size() > kMaxExpertPackageBytes)
    return std::unexpected(bad_request("专家包超过 2MB 上限"));
  // A package without a profile passes a JSON null on, leaving the decoder to judge it.
  const Json profile_value = package.contains("profile") ? package.at("profile") : Json();
  auto profile = decode_expert_profile_value(profile_value);
  if (!profile) return std::unexpected(bad_request("包内专家档案无效：" + profile.error().display()));
  // Without `overwrite` a taken id is refused, for example with "DUPLICATE:writer". With it the
  // lookup is skipped and the save replaces the stored bundle files.
  if (!overwrite) {
    auto found = get_user_expert(registry, profile->id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::unexpected(bad_request("DUPLICATE:" + profile->id));
  }
  if (auto saved = save_expert_bundle(registry, std::nullopt, *profile); !saved)
    return std::unexpected(std::move(saved.error()));
  return ImportedExpert{profile->id, {}};
}

AppResult<std::size_t> install_expert_bundle_files(const ExpertRegistry& registry, std::string_view id,
                                                   const Json& files) {
  using namespace expert_package_detail;
  Grouping grouping = group_skill_files(files);
  // Comes before the id check, so a package that brings no skill files succeeds with 0 whatever
  // the id is.
  if (grouping.groups.empty()) return std::size_t{0};
  // The id becomes part of the target path below, so it has to be valid before that path is built.
  if (!is_valid_expert_id(id)) return std::unexpected(bad_request("专家 id「" + std::string(id) + "」非法"));
  if (grouping.refusal) return std::unexpected(bad_request(std::move(*grouping.refusal)));
  if (auto refused = check_groups(grouping.groups)) return std::unexpected(std::move(*refused));
  const std::filesystem::path skills_dir = registry.root() / std::string(id) / "skills";
  for (const auto& group : grouping.groups) {
    if (auto written = write_group(skills_dir, group); !written)
      return std::unexpected(std::move(written.error()));
  }
  // Counts skills, not files: two files under "skills/pdf/" give 1.
  return grouping.groups.size();
}

}  // namespace agent::app
