/*
 * Turns a package on disk into a market entry of market "local". Both readers take the same path:
 * collect the package's contents, locate the bundle in them, parse its manifest, check it, fill
 * the entry's texts from meta.json and the manifest, and finally pack manifest and files into the
 * payload. A step that fails ends the read with its message. The packing comes last because it
 * moves the manifest and the bundle away, and the entry's texts are read from both.
 */
#include "agent/app/market/package_import.hpp"

#include <optional>

#include <nlohmann/json.hpp>
#include "agent/app/core/front_matter.hpp"
#include "agent/app/market/package_bundle.hpp"
#include "agent/app/skills/skills_hub.hpp"

#include "base/json_reader.hpp"
#include "base/utf8.hpp"

namespace agent::app::package_import_detail {

using base::Json;

std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

// The member when it is a text.
std::optional<std::string> text_member(const std::optional<Json>& object, std::string_view key) {
  // An absent object, a value of another type, a missing key and a member that is no text all give
  // none, so callers need only one fallback.
  if (!object || !object->is_object()) return std::nullopt;
  const auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Presence decides, not content: a first text that is there but empty wins over the second, and
// only when both are absent is the result "" by default.
std::string text_or(std::optional<std::string> first, std::optional<std::string> second = std::nullopt) {
  if (first) return std::move(*first);
  return second.value_or(std::string());
}

// Lenient on purpose of display data: ["a", 3, "b"] gives "a" and "b", and a "tags" that is no
// array gives an empty list.
std::vector<std::string> meta_tags(const std::optional<Json>& meta) {
  std::vector<std::string> tags;
  if (!meta || !meta->is_object()) return tags;
  const auto it = meta->find("tags");
  if (it == meta->end() || !it->is_array()) return tags;
  for (const Json& tag : *it)
    if (tag.is_string()) tags.push_back(tag.get<std::string>());
  return tags;
}

// Each whole path is one key, so "skills/a.md" becomes a single member and not a nested object.
Json files_object(const std::map<std::string, std::string>& files) {
  Json object = Json::object();
  for (const auto& [path, text] : files) object[path] = text;
  return object;
}

// The payload {"manifest","files"} and the skipped files.
void take_bundle(ImportedPackage& package, Json manifest, PackageBundle bundle) {
  package.entry.payload = Json::object();
  package.entry.payload["manifest"] = std::move(manifest);
  package.entry.payload["files"] = files_object(bundle.files);
  package.skipped = std::move(bundle.skipped);
}

// A text of nothing but white space counts as absent, so complete_expert_profile replaces it just
// like a missing one.
bool present_text(const Json& profile, std::string_view key) {
  const auto it = profile.find(key);
  return it != profile.end() && it->is_string() &&
         !base::trim_unicode_space(it->get_ref<const std::string&>()).empty();
}

// The persona from the first role file the manifest's "agents" names: its body after the front
// matter, trimmed; empty when there is none.
std::string role_file_prompt(const Json& manifest, const std::map<std::string, std::string>& files) {
  // Only the first element of "agents" is looked at, and it must equal a key of the file map
  // exactly; anything else yields an empty persona, which the caller turns into a refusal.
  const auto agents = manifest.find("agents");
  if (agents == manifest.end() || !agents->is_array() || agents->empty() || !agents->front().is_string())
    return {};
  const auto file = files.find(agents->front().get<std::string>());
  if (file == files.end()) return {};
  return std::string(base::trim_unicode_space(parse_md_frontmatter(file->second).body));
}

// Works on a copy of the manifest's "profile" and fills only what is missing: "id" from the
// package name, "name" from the display name, "prompt" from the role file. Members already present
// stay as they are. The caller has to put the result back into the manifest.
std::expected<Json, std::string> complete_expert_profile(const Json& manifest, const std::string& name,
                                                         const std::string& display_name,
                                                         const std::map<std::string, std::string>& files) {
  const auto it = manifest.find("profile");
  if (it == manifest.end() || !it->is_object()) return refuse("专家包「" + name + "」缺 profile 档案对象");
  Json profile = *it;
  if (!present_text(profile, "id")) profile["id"] = name;
  if (!present_text(profile, "name")) profile["name"] = display_name;
  if (!present_text(profile, "prompt")) {
    std::string prompt = role_file_prompt(manifest, files);
    if (prompt.empty())
      return refuse("专家包「" + name + "」档案缺人设正文——profile.prompt 与 agents 角色文件都为空");
    profile["prompt"] = std::move(prompt);
  }
  return profile;
}

// The path must be a key of the files, since at() throws std::out_of_range otherwise; bad JSON, by
// contrast, comes back as a message that starts with the failure text.
std::expected<Json, std::string> parse_manifest(const std::map<std::string, std::string>& files,
                                                const std::string& path, std::string_view failure) {
  auto parsed = base::parse_json_text(files.at(path), base::decode_json_value);
  if (!parsed) return refuse(std::string(failure) + parsed.error().display());
  return std::move(*parsed);
}

}  // namespace agent::app::package_import_detail

namespace agent::app {

namespace pkg_import_d = package_import_detail;

bool valid_entry_name(std::string_view name) { return is_valid_skill_name(name); }

std::expected<ImportedPackage, std::string> read_expert_package(const std::filesystem::path& path) {
  auto contents = read_package(path, PackageKind::Expert);
  if (!contents) return pkg_import_d::refuse(std::move(contents.error()));
  auto bundle = locate_package_bundle(*contents, PackageKind::Expert);
  if (!bundle) return pkg_import_d::refuse(std::move(bundle.error()));

  auto manifest =
      pkg_import_d::parse_manifest(bundle->files, "zel-expert/expert.json", "专家清单不是合法 JSON：");
  if (!manifest) return pkg_import_d::refuse(std::move(manifest.error()));
  // The object test has to come first because value() throws on any other JSON type. A missing
  // "format" reads as null, and comparing JSON values lets a number or null simply be unequal
  // where a conversion to text would throw.
  if (!manifest->is_object() || manifest->value("format", Json()) != Json("zel-expert-bundle/1"))
    return pkg_import_d::refuse("专家清单缺 zel-expert-bundle/1 包格式声明");
  // Past this check the type is known to be a text, which the get<std::string>() further down
  // depends on.
  const Json type = manifest->value("type", Json());
  if (type != Json("expert") && type != Json("team"))
    return pkg_import_d::refuse("专家清单 type 须为 expert 或 team");

  const auto& meta = bundle->meta;
  // Missing metadata or a missing name becomes "", which the name rule refuses; " my-expert " is
  // trimmed to "my-expert" before it is judged.
  const std::string name(base::trim_unicode_space(pkg_import_d::text_member(meta, "name").value_or("")));
  if (!valid_entry_name(name)) {
    return pkg_import_d::refuse("专家包 meta.json 的 name「" + name +
                                "」非法——须为小写字母、数字、下划线或连字符，长度不超过 64");
  }
  const std::string display_name =
      pkg_import_d::text_or(pkg_import_d::text_member(meta, "display_name"), name);

  ImportedPackage package;
  package.bundle_type = type.get<std::string>();
  // Only a single expert needs a completed profile, and it is written back into the manifest so
  // that the payload carries it. A team's manifest goes on unchanged.
  if (package.bundle_type == "expert") {
    auto profile = pkg_import_d::complete_expert_profile(*manifest, name, display_name, bundle->files);
    if (!profile) return pkg_import_d::refuse(std::move(profile.error()));
    (*manifest)["profile"] = std::move(*profile);
  }

  MarketEntry& entry = package.entry;
  entry.market = "local";
  // Teams are entries of type "expert" as well; bundle_type is what tells the two apart later.
  entry.type = "expert";
  entry.name = name;
  // The version in meta.json comes first, then the manifest's, then "0.0.0".
  entry.version = pkg_import_d::text_or(pkg_import_d::text_member(meta, "version"),
                                        pkg_import_d::text_member(*manifest, "version").value_or("0.0.0"));
  entry.display_name = display_name;
  entry.description = pkg_import_d::text_or(pkg_import_d::text_member(meta, "description"));
  entry.icon = pkg_import_d::text_or(pkg_import_d::text_member(meta, "icon"));
  entry.author = pkg_import_d::text_or(pkg_import_d::text_member(meta, "author"));
  entry.tags = pkg_import_d::meta_tags(meta);
  entry.category = pkg_import_d::text_or(pkg_import_d::text_member(meta, "category"));
  // The reference to the metadata points into the bundle moved here, so nothing may read it after
  // this call.
  pkg_import_d::take_bundle(package, std::move(*manifest), std::move(*bundle));
  return package;
}

std::expected<ImportedPackage, std::string> read_plugin_package(const std::filesystem::path& path) {
  auto contents = read_package(path, PackageKind::Plugin);
  if (!contents) return pkg_import_d::refuse(std::move(contents.error()));
  auto bundle = locate_package_bundle(*contents, PackageKind::Plugin);
  if (!bundle) return pkg_import_d::refuse(std::move(bundle.error()));

  // When a package holds both manifests, the one under "zel-plugin" wins.
  const std::string manifest_path = bundle->files.contains("zel-plugin/plugin.json")
                                        ? "zel-plugin/plugin.json"
                                        : ".claude-plugin/plugin.json";
  auto manifest = pkg_import_d::parse_manifest(bundle->files, manifest_path, "插件清单不是合法 JSON：");
  if (!manifest) return pkg_import_d::refuse(std::move(manifest.error()));
  // text_member takes an optional, so passing the bare manifest would copy it into a temporary at
  // each call. This one copy serves them all.
  const std::optional<Json> manifest_value = *manifest;
  const std::string name(
      base::trim_unicode_space(pkg_import_d::text_member(manifest_value, "name").value_or("")));
  if (!valid_entry_name(name)) {
    return pkg_import_d::refuse("插件清单的 name「" + name +
                                "」非法——须为小写字母、数字、下划线或连字符，长度不超过 64");
  }

  const auto& meta = bundle->meta;
  ImportedPackage package;
  MarketEntry& entry = package.entry;
  entry.market = "local";
  entry.type = "plugin";
  entry.name = name;
  // Unlike an expert's, a plug-in's version is read from the manifest alone; one in meta.json has
  // no effect.
  entry.version = pkg_import_d::text_member(manifest_value, "version").value_or("0.0.0");
  entry.display_name = pkg_import_d::text_or(pkg_import_d::text_member(meta, "display_name"), name);
  // Description and author prefer meta.json and fall back to the manifest. An author given as an
  // object is no text and therefore counts as absent.
  entry.description = pkg_import_d::text_or(pkg_import_d::text_member(meta, "description"),
                                            pkg_import_d::text_member(manifest_value, "description"));
  entry.icon = pkg_import_d::text_or(pkg_import_d::text_member(meta, "icon"));
  entry.author = pkg_import_d::text_or(pkg_import_d::text_member(meta, "author"),
                                       pkg_import_d::text_member(manifest_value, "author"));
  entry.tags = pkg_import_d::meta_tags(meta);
  entry.category = pkg_import_d::text_or(pkg_import_d::text_member(meta, "category"));
  pkg_import_d::take_bundle(package, std::move(*manifest), std::move(*bundle));
  return package;
}

}  // namespace agent::app
