/*
 * Maps the providers file to and from JSON, joins it with the keys held in the key store, and
 * keeps the provider list in order. A load parses the text and then `resolve_api_keys` fills in
 * keys or flags why one is missing; a save goes through `serialize_provider_file`, which puts keys
 * in the store and writes the file without them. The flags `api_key_unread` and `api_key_absent`
 * link the two: they tell an empty key that was not obtained from one that was cleared. A save
 * relies on them to decide which stored keys to remove.
 */
#include "agent/model/providers_file.hpp"

#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include "agent/model/api_key_store.hpp"
#include "agent/model/model_files.hpp"
#include "agent/model/provider_presets.hpp"
#include "base/atomic_file.hpp"
#include "base/json_record.hpp"

namespace agent {
namespace providers_file_detail {

namespace json = base::json;

constexpr float kDefaultTemperature = 0.2f;

// The temperature is the codec's f32, except that one beyond a float's range reads as the default.
bool read_temperature_text(const json::ValueOps&, base::JsonReader& r, void* out) {
  const json::ValueOps& f32 = json::f32_ops();
  // Text the f32 codec refuses still fails the parse; only a number it accepts but a float cannot
  // hold, such as 1e39, is replaced by the default.
  if (!f32.read_text(f32, r, out)) return false;
  float& t = *static_cast<float*>(out);
  if (!std::isfinite(t)) t = kDefaultTemperature;
  return true;
}

// The same rule for a value already parsed into Json, so that both ways of reading give the same
// temperature.
bool read_temperature_value(const json::ValueOps&, json::ValueCtx& ctx, const base::Json& in, void* out) {
  const json::ValueOps& f32 = json::f32_ops();
  if (!f32.read_value(f32, ctx, in, out)) return false;
  float& t = *static_cast<float*>(out);
  if (!std::isfinite(t)) t = kDefaultTemperature;
  return true;
}

const json::ValueOps& temperature_ops() {
  // Writing is the f32 codec's own and replaces nothing, which is why `provider_file_text` checks
  // for finite values before it encodes.
  static const json::ValueOps ops{&read_temperature_text, &read_temperature_value, json::f32_ops().write};
  return ops;
}

json::MemberSpec temperature_member() {
  json::MemberSpec m = json::field("temperature", &ModelProviderConfig::temperature).defaulted();
  // The member keeps a pointer to the operations, so they must outlive it; the static in
  // `temperature_ops` does.
  m.ops = &temperature_ops();
  return m;
}

}  // namespace providers_file_detail

namespace pfd = providers_file_detail;
namespace json = base::json;

// The stored members of the connection settings, as they sit in a provider's object.
const json::RecordSpec& json_spec(std::type_identity<ModelProviderConfig>) {
  static const json::RecordSpec spec = json::record<ModelProviderConfig>(
      "ModelProviderConfig", {
                                 json::field("base_url", &ModelProviderConfig::base_url),
                                 json::field("api_key", &ModelProviderConfig::api_key),
                                 json::field("model", &ModelProviderConfig::model),
                                 pfd::temperature_member(),
                                 json::field("timeout_ms", &ModelProviderConfig::timeout_ms).defaulted(),
                             });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<ModelEntry>) {
  static const json::RecordSpec spec = json::record<ModelEntry>(
      "ModelEntry", {
                        json::field("id", &ModelEntry::id),
                        json::field("enabled", &ModelEntry::enabled).defaulted(),
                        json::field("reasoning", &ModelEntry::reasoning).defaulted(),
                        json::field("context_window", &ModelEntry::context_window),
                        json::field("max_output_tokens", &ModelEntry::max_output_tokens),
                        json::field("input_types", &ModelEntry::input_types).defaulted(),
                        json::field("capabilities", &ModelEntry::capabilities).defaulted(),
                        json::field("reasoning_levels", &ModelEntry::reasoning_levels).defaulted(),
                        json::field("reasoning_params", &ModelEntry::reasoning_params).defaulted(),
                    });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<NamedProvider>) {
  // `api_key_unread`, `api_key_absent` and `api_key_cause` are not listed, so they exist in memory
  // only and must be worked out again after each load. Because the settings are flattened,
  // "base_url" sits beside "id" and not in an object of its own.
  static const json::RecordSpec spec = json::record<NamedProvider>(
      "NamedProvider", {
                           json::field("id", &NamedProvider::id),
                           json::field("name", &NamedProvider::name),
                           json::field("builtin", &NamedProvider::builtin).defaulted(),
                           json::field("kind", &NamedProvider::kind).defaulted(),
                           json::field("preset", &NamedProvider::preset).defaulted(),
                           json::field("models", &NamedProvider::models).defaulted(),
                           json::field("api_key_url", &NamedProvider::api_key_url).defaulted(),
                           json::field("thought_levels", &NamedProvider::thought_levels).defaulted(),
                           json::field("has_api_key", &NamedProvider::has_api_key),
                           json::flatten(&NamedProvider::config),
                       });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<ProviderFile>) {
  static const json::RecordSpec spec = json::record<ProviderFile>(
      "ProviderFile", {
                          json::field("active", &ProviderFile::active),
                          json::field("providers", &ProviderFile::providers).defaulted(),
                          json::field("auto_compact", &ProviderFile::auto_compact).defaulted(),
                      });
  return spec;
}

// Null when no provider is active and also when the active id is not in the list. The pointer
// leads into `providers` and does not survive a change of that list.
const NamedProvider* ProviderFile::active_provider() const {
  if (!active) return nullptr;
  return find_provider(providers, *active);
}

std::expected<ProviderFile, std::string> parse_provider_file(std::string_view text) {
  auto parsed = json::parse_text<ProviderFile>(text);
  if (!parsed) return std::unexpected(parsed.error().display());
  return std::move(*parsed);
}

std::expected<std::string, std::string> provider_file_text(const ProviderFile& file) {
  // JSON has no form for infinity or NaN, so one such temperature refuses the whole file.
  for (const auto& p : file.providers)
    if (!std::isfinite(p.config.temperature))
      return std::unexpected("供应商「" + p.name + "」的温度不是有限数值，未保存");
  return json::encode(file, base::JsonLayout::Pretty);
}

// `active` is optional: when it is unset it equals no id, and Active then wants no key at all.
bool KeyReads::wants(const ProviderFile& file, const NamedProvider& provider) const {
  switch (which) {
    case Which::All:
      return true;
    case Which::None:
      return false;
    case Which::Active:
      return file.active == provider.id;
    case Which::Named:
      return provider.id == id;
    case Which::NamedElseActive:
      // The active provider is a fallback only for an id that is not in the list. With "a" active,
      // the id "b" wants b alone if b is listed, and a if it is not.
      if (find_provider(file.providers, id) != nullptr) return provider.id == id;
      return file.active == provider.id;
  }
  return true;
}

// Providers fall into three groups: those that need no reading, those whose reading is put off,
// and those read now. Only the last group reaches the store, and when it is empty the store is not
// touched.
void resolve_api_keys(ProviderFile& file, ApiKeyStore& keys, const KeyReads& reads) {
  // The keys wanted are read together, in one read of the store.
  std::vector<NamedProvider*> wanted;
  std::vector<std::string> ids;
  for (auto& p : file.providers) {
    // A key that came with the file wins over the store and is not looked up.
    if (!p.config.api_key.empty()) continue;
    // The file vouches that there is no key: the store is not asked, whatever it would say.
    if (p.has_api_key == false) continue;
    if (!reads.wants(file, p)) {
      // Without this flag the empty key would look like a cleared one, and the next save could
      // remove the stored key.
      p.api_key_unread = true;
      continue;
    }
    // `wanted` and `ids` grow in step, so that answer i belongs to provider i. The pointers lead
    // into `file.providers`, which must not grow or shrink until the answers are handed out.
    wanted.push_back(&p);
    ids.push_back(p.id);
  }
  if (ids.empty()) return;
  auto found = keys.read_several(ids);
  for (std::size_t i = 0; i < wanted.size() && i < found.size(); ++i) {
    NamedProvider& p = *wanted[i];
    // Taken before the branches, since they may set the mark and the test at the end needs to know
    // whether it is new.
    const bool had_mark = p.has_api_key.has_value();
    if (found[i].state == ApiKeyLookup::State::Found) {
      p.config.api_key = std::move(found[i].key);
      p.has_api_key = true;
    } else if (found[i].state == ApiKeyLookup::State::Absent) {
      // Learned for a provider without a mark; one marked with a key keeps its mark, since the
      // store may say so only for a while.
      p.api_key_absent = true;
      if (!had_mark) p.has_api_key = false;
    } else {
      p.api_key_unread = true;
      p.api_key_cause = found[i].cause.empty() ? std::string(kApiKeyUnreadCause) : std::move(found[i].cause);
    }
    // Set only when a provider without a mark gained one, by Found or by Absent. An unreadable key
    // teaches nothing, and a mark that was there before does not count.
    if (!had_mark && p.has_api_key.has_value()) file.key_marks_learned = true;
  }
}

// Answers from memory, without the store, in the terms of a store lookup. An unknown id and an
// empty key that was not flagged unread both count as Absent; an unread key is Unavailable, with a
// general cause when none was recorded.
ApiKeyLookup provider_key_lookup(const ProviderFile& file, std::string_view id) {
  const NamedProvider* provider = find_provider(file.providers, id);
  if (!provider) return {ApiKeyLookup::State::Absent, {}, {}};
  if (!provider->config.api_key.empty()) return {ApiKeyLookup::State::Found, provider->config.api_key, {}};
  if (!provider->api_key_unread) return {ApiKeyLookup::State::Absent, {}, {}};
  const std::string& cause = provider->api_key_cause;
  return {ApiKeyLookup::State::Unavailable, {}, cause.empty() ? std::string(kApiKeyUnreadCause) : cause};
}

// A key in hand gives true. With an empty key, a provider flagged unread or absent keeps the mark
// it had, which may be unset; without either flag the key was cleared or never given, and the mark
// becomes false.
std::optional<bool> saved_key_mark(const NamedProvider& provider) {
  if (!provider.config.api_key.empty()) return true;
  if (provider.api_key_unread || provider.api_key_absent) return provider.has_api_key;
  return false;
}

// The order carries the guarantees: encode, read the old file, store the new keys, replace the
// file, and only then remove old keys. A failure before the file is replaced leaves the old file
// as it was, with no key removed.
std::expected<void, std::string> serialize_provider_file(const ProviderFile& file,
                                                         const std::filesystem::path& dir,
                                                         ApiKeyStore& keys) {
  // Works on a copy, because the keys are blanked for the file while the caller's providers, and
  // the loops below, still need them.
  ProviderFile stored = file;
  for (auto& p : stored.providers) {
    p.has_api_key = saved_key_mark(p);
    p.config.api_key.clear();
  }
  // Encoded before anything is touched, so a temperature that cannot be saved changes neither the
  // disk nor the store.
  auto text = provider_file_text(stored);
  if (!text) return std::unexpected(text.error());

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("无法创建模型配置目录 " + dir.string() + "：" + ec.message());
  const auto path = dir / kProvidersFileName;

  // The ids the file held before, whose keys go when their providers are gone, and of them those
  // that may have a stored key (not marked without one): only theirs can have been cleared.
  std::set<std::string, std::less<>> old_ids;
  std::set<std::string, std::less<>> old_keyed;
  // Must come before the write, which replaces this text. If the old file is missing or does not
  // parse, both sets stay empty and no stored key is removed below.
  if (auto old_text = read_model_file(path).text)
    if (auto old = parse_provider_file(*old_text))
      for (const auto& p : old->providers) {
        old_ids.insert(p.id);
        // An unset mark is not equal to false, so a provider without a mark counts as one that may
        // have a key.
        if (p.has_api_key != false || !p.config.api_key.empty()) old_keyed.insert(p.id);
      }

  for (const auto& p : file.providers) {
    if (p.config.api_key.empty()) continue;
    // An equal key is not written again. If the store cannot be read, the write is still tried,
    // and its result decides.
    const auto current = keys.read(p.id);
    if (current.state == ApiKeyLookup::State::Found && current.key == p.config.api_key) continue;
    // Keys go in before the file, since the file will mark these providers as having one; a
    // refused key therefore stops the save.
    if (auto ok = keys.write(p.id, p.config.api_key); !ok)
      return std::unexpected("无法把供应商「" + p.name + "」的 API 密钥存入系统凭据存储（" + ok.error() +
                             "），配置未保存");
  }

  if (auto ok = base::write_atomic(path, base::as_bytes(*text)); !ok)
    return std::unexpected("无法写入 " + path.string() + "：" + ok.error().text());

  // After the file is in place: the stored keys of removed providers and of cleared keys. A
  // failure only leaves an unused entry behind.
  std::set<std::string, std::less<>> kept;
  for (const auto& p : file.providers) {
    kept.insert(p.id);
    // An empty key counts as cleared only when neither flag is set and the old file allowed for a
    // stored key. An unread key must be spared here, or saving while the keyring is locked would
    // lose it.
    if (p.config.api_key.empty() && !p.api_key_unread && !p.api_key_absent && old_keyed.contains(p.id) &&
        keys.read(p.id).state == ApiKeyLookup::State::Found)
      (void)keys.remove(p.id);
  }
  for (const auto& id : old_ids)
    if (!kept.contains(id)) (void)keys.remove(id);
  return {};
}

void normalize_provider(NamedProvider& provider) {
  if (provider.kind.empty()) provider.kind = "openai";
  // A provider that names a model but lists none gets a list of that one: the model "m1" with an
  // empty list gives a single entry "m1", its other members at their defaults.
  if (provider.models.empty() && !provider.config.model.empty()) {
    ModelEntry e;
    e.id = provider.config.model;
    provider.models.push_back(std::move(e));
  }
  std::erase_if(provider.models, [](const ModelEntry& m) { return m.id.empty(); });
  dedup_model_ids(provider.models);
}

// The pointer is good only until the list changes; adding or removing a provider may move the
// others.
NamedProvider* find_provider(std::vector<NamedProvider>& providers, std::string_view id) {
  for (auto& p : providers)
    if (p.id == id) return &p;
  return nullptr;
}

const NamedProvider* find_provider(const std::vector<NamedProvider>& providers, std::string_view id) {
  for (const auto& p : providers)
    if (p.id == id) return &p;
  return nullptr;
}

// Returns true when the provider was added and false when it took the place of one with the same
// id. The old one is replaced whole, at its position, and nothing of it is merged; the new one is
// normalized first in both cases.
bool provider_list_upsert(std::vector<NamedProvider>& providers, NamedProvider provider) {
  normalize_provider(provider);
  if (auto* existing = find_provider(providers, provider.id)) {
    *existing = std::move(provider);
    return false;
  }
  providers.push_back(std::move(provider));
  return true;
}

std::optional<NamedProvider> provider_list_remove(std::vector<NamedProvider>& providers,
                                                  std::string_view id) {
  for (auto it = providers.begin(); it != providers.end(); ++it) {
    if (it->id != id) continue;
    // Moved out before the erase, which destroys the element and makes the iterator invalid; the
    // loop therefore ends here, at the first match.
    NamedProvider out = std::move(*it);
    providers.erase(it);
    return out;
  }
  return std::nullopt;
}

// `except_id` lets a provider that is being edited keep its own name; without it every provider
// counts. Names are compared exactly, case included.
bool provider_name_taken(const std::vector<NamedProvider>& providers, std::string_view name,
                         std::optional<std::string_view> except_id) {
  for (const auto& p : providers)
    if (p.name == name && (!except_id || p.id != *except_id)) return true;
  return false;
}

std::string new_provider_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which becomes 0, so that the id is "p-" and
  // digits only.
  return "p-" + std::to_string(ns < 0 ? 0 : ns);
}

}  // namespace agent
