/*
 * Answers questions about the model settings from a fresh reading of the provider file. The
 * functions here get that reading from one of two snapshot functions, passing a KeyReads that
 * limits which keys are fetched; one snapshot holds the providers lock while reading, the other
 * does not. A missing directory is an ordinary result that each caller turns into its own
 * fallback. For the configuration in use, start values and the environment are tried before the
 * file unless the user has switched models.
 */
#include "agent/app/models/provider_reads.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/app/models/provider_views.hpp"
#include "agent/model/model_config.hpp"
#include "agent/model/openai_client.hpp"
#include "agent/model/pending_key_model.hpp"
#include "agent/model/thought_level.hpp"

namespace agent::app {

std::optional<ProvidersSnapshot> providers_snapshot(const ProviderServices& services, const KeyReads& reads) {
  auto where = resolve_providers_dir(services);
  if (!where) return std::nullopt;
  ProviderFile file = providers_read_dir(services.dirs, *where, *services.keys, reads);
  lock_and_keep_learned_key_marks(where->dir, file);
  return ProvidersSnapshot{std::move(*where), std::move(file)};
}

std::optional<ProvidersSnapshot> locked_providers_snapshot(const ProviderServices& services,
                                                           const KeyReads& reads) {
  auto where = resolve_providers_dir(services);
  if (!where) return std::nullopt;
  // The guard lives until the return, so the file is read and its key marks are kept under one
  // hold of the lock, with no other holder's save in between.
  std::lock_guard guard(providers_lock(where->dir));
  ProviderFile file = providers_read_dir(services.dirs, *where, *services.keys, reads);
  keep_learned_key_marks(where->dir, file);
  return ProvidersSnapshot{std::move(*where), std::move(file)};
}

base::Json get_model_config(const ProviderServices& services, const std::optional<std::string>& id,
                            bool reveal) {
  // The keys asked for mirror the choice made below, the named provider or else the active one. If
  // the two drifted apart, the view could show a provider whose key was not read.
  const auto snapshot =
      locked_providers_snapshot(services, id ? KeyReads::named_else_active(*id) : KeyReads::active());
  if (!snapshot) return unconfigured_settings_view();
  const ProviderFile& file = snapshot->file;
  const NamedProvider* provider = id ? find_provider(file.providers, *id) : nullptr;
  // An id that matches nothing falls back to the active provider, so the error reply further down
  // is reached only when there is no active one either.
  if (!provider) provider = file.active_provider();
  if (provider) return provider_settings_view(file, *provider, reveal);
  if (!id) return unconfigured_settings_view();
  base::Json reply = base::Json::object();
  reply["configured"] = false;
  reply["error"] = "供应商不存在";
  return reply;
}

namespace provider_reads_detail {

// configured_model_config; with `refuse_unread`, the refusal text for an active provider whose key
// the store could not read instead of its configuration without the key.
ModelConfigInUse model_config_in_use(const ProviderServices& services, bool refuse_unread) {
  // Once the user switched, the slot holds what the model settings name, not the start values.
  const bool switched = services.slot_source && services.slot_source->get() != SlotSource::From::Start;
  // Without a slot source this counts as not switched. After a switch, even to the demo model,
  // start values and environment are skipped and the file alone answers.
  if (!switched) {
    if (services.start_config) return services.start_config;
    if (auto env = model_config_from_env()) return env;
  }
  const auto snapshot = providers_snapshot(services, KeyReads::active());
  // This is a success holding an empty optional, meaning nothing is configured; a refusal is the
  // error side of the result.
  if (!snapshot) return std::nullopt;
  if (const NamedProvider* active = snapshot->file.active_provider()) {
    // The refusal needs both the unread mark and an empty key, so a provider that still has a key
    // in its configuration is served.
    if (refuse_unread && active->api_key_unread && active->config.api_key.empty()) {
      const ApiKeyLookup unread = provider_key_lookup(snapshot->file, active->id);
      return std::unexpected(unread_key_text(active->name.empty() ? active->id : active->name, unread.cause));
    }
    return model_client_config(*active);
  }
  // Reached only when no provider is active, even if the file lists some.
  return load_legacy_model_config(snapshot->where.dir);
}

}  // namespace provider_reads_detail

std::optional<ModelProviderConfig> configured_model_config(const ProviderServices& services) {
  // The dereference relies on the false flag: the only error return in model_config_in_use stands
  // behind it. An error return added outside that condition would make this undefined behaviour.
  return *provider_reads_detail::model_config_in_use(services, false);
}

ModelConfigInUse model_config_for_calls(const ProviderServices& services) {
  return provider_reads_detail::model_config_in_use(services, true);
}

ModelLimits active_model_limits(const ProviderServices& services) {
  const auto snapshot = providers_snapshot(services, KeyReads::none());
  if (!snapshot) return {};
  const NamedProvider* provider = snapshot->file.active_provider();
  if (!provider) return {};
  const auto& models = provider->models;
  const auto entry =
      std::ranges::find_if(models, [&](const ModelEntry& m) { return m.id == provider->config.model; });
  if (entry == models.end()) return {};
  // Only the window gets a substitute, 1000000 when none is recorded; the output limit is passed
  // on as the entry has it.
  return ModelLimits{entry->context_window.value_or(kDefaultContextWindow), entry->max_output_tokens};
}

bool auto_compact_enabled(const ProviderServices& services) {
  const auto snapshot = providers_snapshot(services, KeyReads::none());
  return !snapshot || snapshot->file.auto_compact;
}

// Without a directory or an active provider the answer is no, the opposite of the default in
// auto_compact_enabled.
bool active_model_accepts_images(const ProviderServices& services) {
  const auto snapshot = locked_providers_snapshot(services, KeyReads::none());
  if (!snapshot) return false;
  const NamedProvider* provider = snapshot->file.active_provider();
  if (!provider) return false;
  const auto types = model_input_types(*provider, provider->config.model);
  return std::ranges::find(types, "image") != types.end();
}

ModelLookupResult provider_lookup(const ProviderServices& services, std::string_view id) {
  const auto snapshot = locked_providers_snapshot(services, KeyReads::named(std::string(id)));
  if (!snapshot) return std::unexpected(std::string("模型配置目录不可用"));
  // There is no fallback to the active provider here, unlike get_model_config: an unknown id is an
  // error. The pointer refers into the snapshot, which must outlive its use.
  const NamedProvider* provider = find_provider(snapshot->file.providers, id);
  const std::string name(id);
  if (!provider) return std::unexpected("供应商「" + name + "」不存在");
  // Checked before the client is built, since a provider without a base URL would otherwise be
  // served by the demo model, as set_active_provider permits.
  if (provider->config.base_url.empty()) return std::unexpected("供应商「" + name + "」未配置 Base URL");
  return model_for_provider(services, snapshot->where, *provider);
}

}  // namespace agent::app
