#include "agent/model/providers_store.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "agent/model/api_key_store.hpp"
#include "agent/model/model_config.hpp"
#include "agent/model/model_files.hpp"
#include "base/atomic_file.hpp"
#include "base/settings_name.hpp"
#include "base/utf8.hpp"

namespace agent {
namespace providers_store_detail {

std::string directory_key(const std::filesystem::path& dir) {
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  if (ec) key = dir.lexically_normal();
  return key.string();
}

// The cause said of a providers.json whose content is not UTF-8.
constexpr const char* kNotUtf8Text = "stream did not contain valid UTF-8";

// What the loads of this run set aside, by directory.
std::mutex set_aside_lock;
std::map<std::string, base::SetAsideFile>& set_aside_files() {
  static std::map<std::string, base::SetAsideFile> files;
  return files;
}

// Frees the name of a providers.json that cannot be used, with the line that says so. A file that
// does not parse becomes providers.json.bad (an older one gives way); what was refused as no file
// to read never takes an earlier backup's place.
void set_damaged_file_aside(const std::filesystem::path& path, std::string_view failure,
                            const std::string& cause, base::SettingsDamage damage) {
  const base::FreedName freed = base::free_settings_name(path, model_file_aside_path(path), damage);
  {
    const std::string key = directory_key(path.parent_path());
    std::lock_guard hold(set_aside_lock);
    set_aside_files()[key] = base::set_aside_file(path, freed);
  }
  std::string line = "[model] providers.json " + std::string(failure) + "（" + cause + "）——";
  if (damage == base::SettingsDamage::Unparsable) {
    line += freed.step == base::FreedName::Step::Moved ? "已把坏文件改名留档"
                                                       : "改名留档失败（原文件保留在原位）";
  } else {
    line += freed.description();
  }
  line += "，本次按内置预设播种";
  if (damage == base::SettingsDamage::Unparsable || freed.step == base::FreedName::Step::Moved) {
    const auto kept =
        freed.step == base::FreedName::Step::Moved ? freed.moved_to : model_file_aside_path(path);
    line += "（原数据留档 " + kept.string() + " 可人工恢复）";
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

// Drops the later providers of an id the file repeats (the first is the provider), keeping the
// file's text with them beside it; said once a run for each such text. Without a copy the file is
// marked as one no save may write over.
void keep_first_providers(const std::filesystem::path& path, std::string_view text, ProviderFile& file) {
  // A save takes an id without its surrounding spaces: "twin " is the provider "twin" too.
  auto repeated = base::drop_repeated_ids(
      file.providers, [](const NamedProvider& p) { return base::trim_unicode_space(p.id); });
  if (repeated.empty()) return;
  auto kept = base::keep_repeated_ids(path, text, model_file_aside_path(path), std::move(repeated), "标识");
  file.save_refused = std::move(kept.refused);
  {
    const std::string key = directory_key(path.parent_path());
    std::lock_guard hold(set_aside_lock);
    auto& noted = set_aside_files()[key];
    if (noted.kept_as == kept.note.kept_as && noted.repeated == kept.note.repeated) return;
    noted = std::move(kept.note);
  }
  std::fputs(("[model] " + kept.line + "\n").c_str(), stderr);
}

std::string_view strip_v1(std::string_view key) {
  while (key.ends_with('/')) key.remove_suffix(1);
  while (key.ends_with("/v1")) key.remove_suffix(3);
  return key;
}

std::string_view preset_form(std::string_view url) { return strip_v1(url); }

NamedProvider provider_from_preset(const ProviderPreset& preset) {
  NamedProvider p;
  p.id = "builtin-" + std::string(preset.id);
  p.name = std::string(preset.name);
  p.builtin = true;
  p.kind = "openai";
  p.preset = std::string(preset.id);
  for (const auto& m : preset.models) p.models.push_back(preset_model_entry(m, true));
  p.api_key_url = std::string(preset.api_key_url);
  p.config.base_url = std::string(preset.base_url);
  p.config.model = preset.models.empty() ? std::string() : std::string(preset.models.front().id);
  return p;
}

std::mutex& directory_lock_of(const std::filesystem::path& dir) {
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  const std::string key = directory_key(dir);
  std::lock_guard guard(registry_lock);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace providers_store_detail

namespace psd = providers_store_detail;

std::optional<base::SetAsideFile> providers_file_set_aside(const std::filesystem::path& dir) {
  const std::string key = psd::directory_key(dir);
  std::lock_guard hold(psd::set_aside_lock);
  const auto found = psd::set_aside_files().find(key);
  if (found == psd::set_aside_files().end()) return std::nullopt;
  return found->second;
}

std::string base_url_key(std::string_view url) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = url.find_first_not_of(ws);
  url = b == std::string_view::npos ? std::string_view() : url.substr(b, url.find_last_not_of(ws) - b + 1);
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.starts_with("http://")) url.remove_prefix(7);
  while (url.ends_with('/')) url.remove_suffix(1);
  std::string key(url);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

bool base_url_keys_match(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && psd::strip_v1(a) == psd::strip_v1(b);
}

void fill_reasoning_params_from_preset(NamedProvider& provider, const ProviderPreset& preset) {
  for (const auto& m : preset.models) {
    if (m.reasoning_params.empty()) continue;
    for (auto& e : provider.models) {
      if (e.id != m.id) continue;
      if (e.reasoning_params.empty()) e.reasoning_params = std::string(m.reasoning_params);
      break;
    }
  }
}

ProviderFile sync_builtin_presets(ProviderFile file) {
  for (const auto& preset : preset_table()) {
    if (!preset.builtin_seed) continue;
    const std::string id = "builtin-" + std::string(preset.id);
    if (auto* p = find_provider(file.providers, id)) {
      if (p->preset.empty() && !p->config.base_url.empty() && !preset.base_url.empty() &&
          psd::preset_form(p->config.base_url) == psd::preset_form(preset.base_url)) {
        p->preset = std::string(preset.id);
        if (p->api_key_url.empty()) p->api_key_url = std::string(preset.api_key_url);
        if (p->models.size() < 2 && !preset.models.empty()) {
          p->models.clear();
          for (const auto& m : preset.models) p->models.push_back(preset_model_entry(m, true));
        }
      }
    } else {
      file.providers.push_back(psd::provider_from_preset(preset));
    }
  }
  for (auto& p : file.providers) {
    const ProviderPreset* preset = preset_by_id(p.preset);
    if (preset && !preset->models.empty()) {
      std::vector<ModelEntry> rebuilt;
      for (const auto& m : preset->models) {
        const ModelEntry* own = nullptr;
        for (const auto& e : p.models)
          if (e.id == m.id) {
            own = &e;
            break;
          }
        rebuilt.push_back(own ? *own : preset_model_entry(m, true));
      }
      p.models = std::move(rebuilt);
      if (!p.config.model.empty() && !preset_model(*preset, p.config.model))
        p.config.model = std::string(preset->models.front().id);
    }
    if (preset) fill_reasoning_params_from_preset(p, *preset);
    normalize_provider(p);
  }
  return file;
}

std::optional<std::string> merge_legacy_config(std::vector<NamedProvider>& providers,
                                               const ModelProviderConfig& config, bool overwrite) {
  const std::string key = base_url_key(config.base_url);
  for (auto& p : providers) {
    if (!base_url_keys_match(base_url_key(p.config.base_url), key)) continue;
    // A key the store could not answer is still there: only an explicit overwrite replaces it.
    if (overwrite || (p.config.api_key.empty() && !p.api_key_unread)) p.config.api_key = config.api_key;
    if (overwrite || p.config.model.empty()) p.config.model = config.model;
    return p.id;
  }
  if (!overwrite) return std::nullopt;
  NamedProvider p;
  p.id = "builtin-default";
  p.name = "默认";
  p.builtin = true;
  p.kind = "openai";
  p.config.base_url = config.base_url;
  p.config.api_key = config.api_key;
  p.config.model = config.model;
  p.config.temperature = config.temperature;
  p.config.timeout_ms = config.timeout_ms;
  providers.push_back(std::move(p));
  return "builtin-default";
}

ProviderFile seed_providers_file(const std::filesystem::path& dir) {
  ProviderFile file = sync_builtin_presets(ProviderFile{});
  if (auto legacy = load_legacy_model_config(dir))
    file.active = merge_legacy_config(file.providers, *legacy, true);
  return file;
}

ProviderFile load_providers_file(const std::filesystem::path& dir,
                                 const std::optional<std::filesystem::path>& second, ApiKeyStore& keys,
                                 const KeyReads& reads) {
  return load_providers_file(dir, second, keys, keys, reads);
}

ProviderFile load_providers_file(const std::filesystem::path& dir,
                                 const std::optional<std::filesystem::path>& second, ApiKeyStore& keys,
                                 ApiKeyStore& second_keys, const KeyReads& reads) {
  const auto path = dir / kProvidersFileName;
  // A seeded file still takes the stored keys of its providers, so that saving it keeps them.
  auto seeded = [&] {
    ProviderFile file = seed_providers_file(dir);
    resolve_api_keys(file, keys, reads);
    return file;
  };
  const ModelFileText text = read_model_file(path);
  if (text.refused) {
    // A FIFO, a device or a folder in the file's place is a damaged file too.
    psd::set_damaged_file_aside(path, "无法读取", *text.refused, base::SettingsDamage::Refused);
    return seeded();
  }
  if (text.not_utf8) {
    // A file that is no UTF-8 text holds the user's providers all the same: it is set aside like
    // one that does not parse, so that the next save does not write over it.
    psd::set_damaged_file_aside(path, "解析失败", psd::kNotUtf8Text, base::SettingsDamage::Unparsable);
    return seeded();
  }
  if (!text.text) {
    // No file was ever kept here: the presets' providers were given no key but one the store
    // finds, so that one the store cannot answer for calls without a key, as a new one does. A
    // file set aside as damaged may have given them keys: then the store's word is waited for.
    ProviderFile file = seeded();
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(model_file_aside_path(path), ec)))
      return file;
    for (auto& p : file.providers) {
      if (!p.config.api_key.empty()) continue;
      p.api_key_unread = false;
      p.api_key_cause.clear();
      p.has_api_key = false;
    }
    return file;
  }
  auto parsed = parse_provider_file(*text.text);
  if (!parsed) {
    psd::set_damaged_file_aside(path, "解析失败", parsed.error(), base::SettingsDamage::Unparsable);
    return seeded();
  }
  ProviderFile file = std::move(*parsed);
  psd::keep_first_providers(path, *text.text, file);

  const auto before = file.providers.size();
  remove_legacy_builtin_providers(file.providers);
  if (file.providers.size() != before &&
      (!file.active || *file.active == "builtin-openai" || *file.active == "builtin-deepseek")) {
    if (file.providers.empty())
      file.active.reset();
    else
      file.active = file.providers.front().id;
  }
  // Once the active provider is settled, so that only the keys the reading uses are read.
  resolve_api_keys(file, keys, reads);

  if (auto legacy = load_legacy_model_config(dir)) (void)merge_legacy_config(file.providers, *legacy, false);

  if (second) {
    // The lender's file is only read: one that cannot serve is skipped, never moved.
    if (auto lender_text = read_model_file(*second / kProvidersFileName).text) {
      if (auto lender = parse_provider_file(*lender_text)) {
        // Only the keys of the lender's providers that one still without a key may borrow.
        std::vector<std::string> wanted_urls;
        for (const auto& p : file.providers)
          if (p.config.api_key.empty() && !p.api_key_unread)
            wanted_urls.push_back(base_url_key(p.config.base_url));
        const auto lends = [&](const NamedProvider& q) {
          const auto key = base_url_key(q.config.base_url);
          return std::ranges::any_of(wanted_urls,
                                     [&](const std::string& url) { return base_url_keys_match(key, url); });
        };
        for (auto& q : lender->providers) {
          if (!q.config.api_key.empty() || q.has_api_key == false || !lends(q)) continue;
          const auto found = second_keys.read(q.id);
          if (found.state == ApiKeyLookup::State::Found) q.config.api_key = found.key;
        }
        for (auto& p : file.providers) {
          const auto key = base_url_key(p.config.base_url);
          if (!p.config.api_key.empty() || p.api_key_unread || key.empty()) continue;
          for (const auto& q : lender->providers) {
            if (q.config.api_key.empty() || !base_url_keys_match(base_url_key(q.config.base_url), key))
              continue;
            p.config.api_key = q.config.api_key;
            break;
          }
        }
      }
    }
  }
  return sync_builtin_presets(std::move(file));
}

void keep_learned_key_marks(const std::filesystem::path& dir, const ProviderFile& read) {
  if (!read.key_marks_learned) return;
  const auto path = dir / kProvidersFileName;
  const ModelFileText text = read_model_file(path);
  if (!text.text) return;
  auto stored = parse_provider_file(*text.text);
  if (!stored) return;
  // Written with each id once: its text with the later entries is kept beside it first.
  psd::keep_first_providers(path, *text.text, *stored);
  if (!stored->save_refused.empty()) return;
  bool changed = false;
  for (auto& p : stored->providers) {
    if (p.has_api_key.has_value()) continue;
    const NamedProvider* learned = find_provider(read.providers, p.id);
    if (!learned || learned->api_key_unread || !learned->has_api_key) continue;
    p.has_api_key = learned->has_api_key;
    changed = true;
  }
  if (!changed) return;
  // The file as it stands with only the marks added: its keys, if any, as they were.
  auto written = provider_file_text(*stored);
  if (!written) return;
  if (auto ok = base::write_atomic(path, base::as_bytes(*written)); !ok)
    std::fputs(("[model] providers.json 的 API Key 标记未能写入：" + ok.error().text() + "\n").c_str(),
               stderr);
}

void lock_and_keep_learned_key_marks(const std::filesystem::path& dir, const ProviderFile& read) {
  if (!read.key_marks_learned) return;
  std::lock_guard guard(providers_lock(dir));
  keep_learned_key_marks(dir, read);
}

std::optional<ModelProviderConfig> load_model_config(const std::optional<std::filesystem::path>& dir,
                                                     ApiKeyStore& keys) {
  auto choice = choose_model_config(dir, keys);
  if (!choice) return std::nullopt;
  return std::move(choice->config);
}

std::optional<ModelConfigChoice> choose_model_config(const std::optional<std::filesystem::path>& dir,
                                                     ApiKeyStore& keys) {
  if (auto env = model_config_from_env()) return ModelConfigChoice{std::move(*env), std::nullopt};
  if (!dir) return std::nullopt;
  const ProviderFile file = load_providers_file(*dir, std::nullopt, keys, KeyReads::active());
  lock_and_keep_learned_key_marks(*dir, file);
  if (const auto* p = file.active_provider()) {
    ModelProviderConfig c;
    c.base_url = p->config.base_url;
    c.api_key = p->config.api_key;
    c.model = p->config.model;
    c.temperature = p->config.temperature;
    c.timeout_ms = p->config.timeout_ms;
    return ModelConfigChoice{std::move(c), *p};
  }
  const auto text = read_legacy_model_text(*dir);
  if (!text) return std::nullopt;
  auto legacy = parse_model_file(*text);
  if (!legacy) return std::nullopt;
  return ModelConfigChoice{std::move(*legacy), std::nullopt};
}

std::mutex& providers_lock(const std::filesystem::path& dir) { return psd::directory_lock_of(dir); }

std::expected<void, std::string> update_providers_file(const std::filesystem::path& dir, ApiKeyStore& keys,
                                                       const ProvidersChange& change) {
  auto outcome = update_providers_file(ProvidersPlace{dir, &keys, std::nullopt, nullptr}, change, {});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return *outcome;
}

std::expected<ProvidersSave, std::string> update_providers_file(const ProvidersPlace& place,
                                                                const ProvidersChange& change,
                                                                const ProvidersSaved& saved) {
  std::lock_guard guard(providers_lock(place.dir));
  ApiKeyStore& keys = *place.keys;
  ProviderFile file =
      load_providers_file(place.dir, place.lender, keys, place.lender_keys ? *place.lender_keys : keys);
  if (!file.save_refused.empty()) return std::unexpected(file.save_refused);
  if (auto ok = change(file); !ok) return std::unexpected(std::move(ok.error()));
  ProvidersSave save = serialize_provider_file(file, place.dir, keys);
  if (saved) saved(file, save);
  return save;
}

}  // namespace agent
