/*
 * Converts between an ExpertProfile and its bundle directory. Saving validates the profile, splits
 * it into header, manifest and charter text, and hands these to write_bundle_dir. Reading goes
 * through manifest, header and the first charter in that order, stops at the first failure, and
 * then fills the profile leniently. The two directions must agree on keys: a field written under a
 * new key here also has to be read from it.
 */
#include "agent/app/personas/expert_bundle.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/core/plugin_dir_name.hpp"
#include "agent/app/personas/bundle_files.hpp"
#include "base/json_record.hpp"

namespace agent::app::expert_bundle_detail {

constexpr std::string_view kExpertType = "expert";

// Each test guards the next: at() throws on an absent key and get_ref throws on a value of another
// type, so the order of the conditions matters.
bool is_text(const Json& manifest, std::string_view key, std::string_view expected) {
  return manifest.is_object() && manifest.contains(key) && manifest.at(key).is_string() &&
         manifest.at(key).get_ref<const std::string&>() == expected;
}

std::optional<ToolSelection> tool_selection_of(const Json& profile) {
  if (!profile.is_object() || !profile.contains("tools")) return std::nullopt;
  auto decoded = base::json::decode_value<ToolSelection>(profile.at("tools"));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The tool selection and the memory scope are written only when set. An absent key reads back as
// none, so "not chosen" survives a save and a load.
Json profile_object(const ExpertProfile& profile) {
  Json out = Json::object();
  out["avatar"] = profile.avatar;
  out["tags"] = profile.tags;
  out["skills"] = profile.skills;
  out["connectors"] = profile.connectors;
  out["plugins"] = profile.plugins;
  out["welcome_prompts"] = profile.welcome_prompts;
  if (profile.tools) out["tools"] = base::json::to_value(*profile.tools);
  if (profile.memory.scope) out["memory"] = base::json::to_value(profile.memory);
  return out;
}

}  // namespace agent::app::expert_bundle_detail

namespace agent::app {

std::string expert_skill_dir_name(std::string_view name) {
  std::string out = plugin_dir_name(name);
  return out.empty() ? std::string("expert") : out;
}

std::expected<ExpertProfile, std::string> read_expert_bundle_dir(const std::filesystem::path& parent,
                                                                 std::string_view id) {
  using namespace expert_bundle_detail;
  // `id` becomes a path component as it is and is not validated here.
  const std::filesystem::path dir = parent / std::string(id);
  auto manifest = read_expert_manifest(dir);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!is_text(*manifest, "format", kBundleFormat) || !is_text(*manifest, "type", kExpertType))
    return std::unexpected(std::string("不是专家包清单（format/type 不符）"));
  auto meta = read_bundle_meta(dir);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // The manifest is known to be an object by now, because is_text returned true for it; contains()
  // and at() rely on that.
  const Json* agents = manifest->contains("agents") ? &manifest->at("agents") : nullptr;
  if (agents == nullptr || !agents->is_array() || agents->empty() || !agents->front().is_string())
    return std::unexpected(std::string("包清单 agents 引用为空"));
  // Only the first reference is used; further agents in the list are ignored.
  auto charter = read_bundle_agent(dir, bundle_file_stem(agents->front().get_ref<const std::string&>()));
  if (!charter) return std::unexpected(std::move(charter.error()));

  // Has to be a named object: the conditional below then yields a reference instead of a copy, and
  // that reference must stay valid until the profile is filled.
  const Json empty = Json::object();
  const Json& profile =
      manifest->contains("profile") && manifest->at("profile").is_object() ? manifest->at("profile") : empty;
  ExpertProfile out;
  // The id comes from the directory asked for, not from the header's "name", so a renamed
  // directory reads under its new name.
  out.id = std::string(id);
  out.name = json_str_or_empty(*meta, "display_name");
  // In the header "name" holds the id and "display_name" the visible name. With an empty display
  // name and "name" set to "writer", the expert is shown as "writer".
  if (out.name.empty()) out.name = json_str_or_empty(*meta, "name");
  out.avatar = json_str_or_empty(profile, "avatar");
  // Saving stores the avatar twice, as the profile's "avatar" and the header's "icon"; the
  // profile's wins when it is not empty.
  if (out.avatar.empty()) out.avatar = json_str_or_empty(*meta, "icon");
  out.description = json_str_or_empty(*meta, "description");
  out.tags = json_str_list(profile, "tags");
  out.author = json_str_or_empty(*meta, "author");
  out.version = json_str_or_empty(*meta, "version");
  out.prompt = std::move(charter->prompt);
  out.skills = json_str_list(profile, "skills");
  out.connectors = json_str_list(profile, "connectors");
  out.plugins = json_str_list(profile, "plugins");
  out.tools = tool_selection_of(profile);
  out.memory.scope = profile.contains("memory") ? memory_scope_from_json(profile.at("memory")) : std::nullopt;
  out.welcome_prompts = json_str_list(profile, "welcome_prompts");
  return out;
}

AppResult<void> save_expert_bundle(const ExpertRegistry& registry,
                                   const std::optional<std::filesystem::path>& workspace_root,
                                   const ExpertProfile& profile) {
  using namespace expert_bundle_detail;
  // Has to precede the path below, which is built from profile.id.
  if (auto refused = validate_expert_profile(profile))
    return std::unexpected(AppError{AppErrorKind::BadRequest, std::move(*refused)});
  const std::filesystem::path dir =
      (workspace_root ? workspace_experts_dir(*workspace_root) : registry.root()) / profile.id;
  const std::string stem = expert_skill_dir_name(profile.id);
  const Json meta =
      bundle_meta_value(BundleHeader{profile.id, profile.version, profile.name, profile.description,
                                     profile.avatar, profile.author, profile.tags});
  // The same stem names the charter in the manifest and on disk. If the two differed, the
  // reference would point to a file that does not exist.
  const Json manifest = bundle_manifest_value(kExpertType, profile_object(profile), {stem});
  std::string charter = profile.prompt;
  // A prompt that already ends in a line feed gets no second one, so repeated saves do not make it
  // grow.
  if (!charter.ends_with('\n')) charter += '\n';
  return write_bundle_dir(dir, meta, manifest, {BundleCharterText{stem, std::move(charter)}});
}

}  // namespace agent::app
