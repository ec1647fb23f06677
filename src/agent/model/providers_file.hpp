// providers.json: the configured model providers, their models and the chosen thought levels,
// the active provider and the automatic-compaction switch; its strict reader, its writer and the
// operations on the provider list. API keys are kept in an ApiKeyStore under the provider's id;
// the file holds "" in their place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/api_key_store.hpp"
#include "agent/model/chat_model.hpp"
#include "base/json_fwd.hpp"

namespace agent {

struct ModelEntry {
  std::string id;
  bool enabled = true;
  bool reasoning = false;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::vector<std::string> input_types;
  std::vector<std::string> capabilities;
  std::vector<std::string> reasoning_levels;
  std::string reasoning_params;

  bool operator==(const ModelEntry&) const = default;
};

struct NamedProvider {
  std::string id;
  std::string name;
  bool builtin = false;
  std::string kind = "openai";
  std::string preset;
  std::vector<ModelEntry> models;
  std::string api_key_url;
  std::map<std::string, std::string> thought_levels;
  ModelProviderConfig config;  // its stored members sit in the provider's own object
  // Whether the key store holds an API key for the provider: a mark kept in the file that holds no
  // secret, written at every save (a key saved: true; cleared or never given: false). None for a
  // provider saved before the mark, until a reading learns it from the store's answer. A provider
  // marked without a key never asks the store for one.
  std::optional<bool> has_api_key;
  // In memory only: the key store could not be read when the file was loaded, so `config.api_key`
  // is empty for want of the key, not because there is none; a save leaves the stored key alone.
  bool api_key_unread = false;
  // In memory only: when the store was asked for the key and could not answer, its cause for the
  // user (never empty then); empty for a key the reading did not ask for.
  std::string api_key_cause;
  // In memory only: the store answered that it holds no key for the provider when the file was
  // loaded. Nobody cleared a key then: a save keeps the mark the file held (a store may answer so
  // for a while, an empty keyring standing in for the person's) and removes no stored key for it.
  bool api_key_absent = false;

  bool operator==(const NamedProvider&) const = default;
};

struct ProviderFile {
  std::optional<std::string> active;
  std::vector<NamedProvider> providers;
  bool auto_compact = true;
  // In memory only: a reading learned the key mark of a provider the file keeps without one (see
  // keep_learned_key_marks).
  bool key_marks_learned = false;
  // In memory only: why no save may write over the file this reading came from (it repeats ids and
  // no copy of it could be kept, so its later entries are only there); empty when one may.
  std::string save_refused;

  bool operator==(const ProviderFile&) const = default;
  const NamedProvider* active_provider() const;
};

const base::json::RecordSpec& json_spec(std::type_identity<ModelEntry>);
const base::json::RecordSpec& json_spec(std::type_identity<NamedProvider>);
const base::json::RecordSpec& json_spec(std::type_identity<ProviderFile>);

inline constexpr std::string_view kProvidersFileName = "providers.json";

// The file's text as it stands (keys as written in it); the error is the reader's display text.
std::expected<ProviderFile, std::string> parse_provider_file(std::string_view text);
// The pretty-printed text of the file as given (keys included as they stand); fails on a value
// that has no JSON form (a temperature that is not finite).
std::expected<std::string, std::string> provider_file_text(const ProviderFile& file);

// Which providers' stored keys a reading takes from the key store, so that a reading waits for
// no key it does not use. A provider left out keeps what its file holds (usually no key) and is
// marked unread, so that nothing saved from the reading drops its stored key.
struct KeyReads {
  enum class Which : unsigned char {
    All,
    None,
    Active,          // the active provider's
    Named,           // the provider `id` names
    NamedElseActive  // the provider `id` names, the active one when there is none of that id
  };
  Which which = Which::All;
  std::string id;

  static KeyReads all() { return {}; }
  static KeyReads none() { return {Which::None, {}}; }
  static KeyReads active() { return {Which::Active, {}}; }
  static KeyReads named(std::string id) { return {Which::Named, std::move(id)}; }
  static KeyReads named_else_active(std::string id) { return {Which::NamedElseActive, std::move(id)}; }

  // Whether `provider` of `file` is one whose key is read.
  bool wants(const ProviderFile& file, const NamedProvider& provider) const;
};

// Fills the empty keys of the providers `reads` names from the store (a key found in the file
// stays the key). One the store could not answer is marked unread with the store's cause. A
// provider marked without a key is not asked for; one without a mark gets the one the store's
// answer gives (found: a key, absent: none), and keeps none while the store cannot answer.
void resolve_api_keys(ProviderFile& file, ApiKeyStore& keys, const KeyReads& reads = KeyReads::all());

// The key of the provider `id` as a reading of `file` found it: Found with the key, Absent for a
// provider without one (or none of that id), Unavailable with the store's cause for a key the
// store could not read.
ApiKeyLookup provider_key_lookup(const ProviderFile& file, std::string_view id);

// The key mark a save writes for `provider`: true with a key, false without one, and the mark it
// holds while its key is unread or was absent from the store at the reading (learned false for one
// without a mark).
std::optional<bool> saved_key_mark(const NamedProvider& provider);

// Saves the file into `dir` (created when missing): every non-empty key goes to the store first,
// the file gets "" in its place (and each provider its key mark) and replaces providers.json
// atomically; then the stored keys of providers that are gone, or whose key was cleared, are
// removed. A key that cannot be stored fails the save and leaves the old file.
std::expected<void, std::string> serialize_provider_file(const ProviderFile& file,
                                                         const std::filesystem::path& dir, ApiKeyStore& keys);

// Tidies a provider: empty kind to "openai", a lone selected model as an entry, no empty or
// repeated model ids.
void normalize_provider(NamedProvider& provider);
NamedProvider* find_provider(std::vector<NamedProvider>& providers, std::string_view id);
const NamedProvider* find_provider(const std::vector<NamedProvider>& providers, std::string_view id);
// Replaces the provider with the same id (false) or appends it (true), tidied.
bool provider_list_upsert(std::vector<NamedProvider>& providers, NamedProvider provider);
std::optional<NamedProvider> provider_list_remove(std::vector<NamedProvider>& providers, std::string_view id);
bool provider_name_taken(const std::vector<NamedProvider>& providers, std::string_view name,
                         std::optional<std::string_view> except_id = std::nullopt);
// "p-" and the nanoseconds since 1970.
std::string new_provider_id();

}  // namespace agent
