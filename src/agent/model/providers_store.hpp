// Loading providers.json forgivingly (seeding, setting a bad file aside, retiring old built-in
// providers, merging the legacy configuration, lending keys, refreshing from the presets), the
// start-up model configuration, and the one locked load-change-save sequence.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/chat_model.hpp"
#include "agent/model/provider_presets.hpp"
#include "agent/model/providers_file.hpp"
#include "base/settings_name.hpp"

namespace agent {

class ApiKeyStore;

// The comparison key of a base URL: trimmed, leading "https://" then "http://" removed, trailing
// "/" removed, ASCII letters made small.
std::string base_url_key(std::string_view url);
// Whether two comparison keys name one endpoint (both non-empty, equal without trailing "/v1").
bool base_url_keys_match(std::string_view a, std::string_view b);

void fill_reasoning_params_from_preset(NamedProvider& provider, const ProviderPreset& preset);
// Provisions the built-in presets and gives every provider that follows a preset its model list.
ProviderFile sync_builtin_presets(ProviderFile file);
// Hands the legacy configuration to the provider with the same endpoint; with `overwrite` it
// replaces its key and model, and creates "builtin-default" when none matches.
std::optional<std::string> merge_legacy_config(std::vector<NamedProvider>& providers,
                                               const ModelProviderConfig& config, bool overwrite);
// The default file of `dir` (not written).
ProviderFile seed_providers_file(const std::filesystem::path& dir);

// Never fails. Keys come from `keys`, only those of the providers `reads` names; the second
// directory's file only lends keys to those, its own keys read from `second_keys` (from `keys` in
// the first form) only where one of them may borrow.
ProviderFile load_providers_file(const std::filesystem::path& dir,
                                 const std::optional<std::filesystem::path>& second, ApiKeyStore& keys,
                                 const KeyReads& reads = KeyReads::all());
ProviderFile load_providers_file(const std::filesystem::path& dir,
                                 const std::optional<std::filesystem::path>& second, ApiKeyStore& keys,
                                 ApiKeyStore& second_keys, const KeyReads& reads = KeyReads::all());

// What a load of `dir` set aside in this run (the latest), if any: the lists say so.
std::optional<base::SetAsideFile> providers_file_set_aside(const std::filesystem::path& dir);

// Writes into the file of `dir` the key marks that `read` (a reading of that file) learned from the
// key store for providers the file keeps without one, leaving the rest of the file as it stands;
// nothing when it learned none. The caller holds providers_lock(dir). A failure only leaves the
// marks to be learned again.
void keep_learned_key_marks(const std::filesystem::path& dir, const ProviderFile& read);
// The same, taking that lock (only when there is something to keep); the caller does not hold it.
void lock_and_keep_learned_key_marks(const std::filesystem::path& dir, const ProviderFile& read);

// The environment's configuration, else the active provider's (no other key is read), else
// model.json's.
std::optional<ModelProviderConfig> load_model_config(const std::optional<std::filesystem::path>& dir,
                                                     ApiKeyStore& keys);
// The same configuration, with the active provider as read when it is that provider's (its key
// may be one the store could not read).
struct ModelConfigChoice {
  ModelProviderConfig config;
  std::optional<NamedProvider> provider;
};
std::optional<ModelConfigChoice> choose_model_config(const std::optional<std::filesystem::path>& dir,
                                                     ApiKeyStore& keys);

// The providers lock of `dir`: one per directory (by its canonical path), held around every
// read-change-write of its file and around reads that answer from it. Never held while another
// lock of the model settings is taken before it.
std::mutex& providers_lock(const std::filesystem::path& dir);

// Loads, changes and saves the file of `dir` under its providers lock, so that concurrent changes
// are not lost. A change that fails saves nothing and its text is answered.
using ProvidersChange = std::function<std::expected<void, std::string>(ProviderFile&)>;
std::expected<void, std::string> update_providers_file(const std::filesystem::path& dir, ApiKeyStore& keys,
                                                       const ProvidersChange& change);

// Where one update reads and writes: the directory and its key store, and the directory that lends
// keys to providers without one, with the key store of that directory's file.
struct ProvidersPlace {
  std::filesystem::path dir;
  ApiKeyStore* keys = nullptr;
  std::optional<std::filesystem::path> lender;
  ApiKeyStore* lender_keys = nullptr;  // `keys` when null
};
// The save's own outcome: empty when the file was written, else the writer's text.
using ProvidersSave = std::expected<void, std::string>;
// Runs once the change was saved or failed to save, still under the lock, with the changed file.
using ProvidersSaved = std::function<void(const ProviderFile&, const ProvidersSave&)>;
// The same sequence; the change's refusal is the error, a failed save is no refusal but the value.
std::expected<ProvidersSave, std::string> update_providers_file(const ProvidersPlace& place,
                                                                const ProvidersChange& change,
                                                                const ProvidersSaved& saved);

}  // namespace agent
