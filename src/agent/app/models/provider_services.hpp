// The neighbours of the model provider service: where the provider files live, the key store, the
// model slot that new turns take their model from, the agent definitions and teams that may name
// a provider, the executor the built model clients run their transfers on, and the model values
// the host started with. Optional services
// are null when the application was built without them.
//
// Lock order around the model settings: a providers lock (providers_lock of the resolved
// directory), then the model slot's lock, then the agent definitions' lock. The directory is
// resolved (taking "current_user lock" for a moment) before a providers lock is taken.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/models/provider_dirs.hpp"
#include "agent/model/chat_model.hpp"

namespace agent::app {

class AgentRegistry;
class ModelSlot;
class TeamRegistry;

// What the model slot holds since the last switch: the model the host started with, the one the
// model settings name, or the offline demo model. Lists name the model in use from it.
class SlotSource {
 public:
  enum class From { Start, Settings, Demo };
  From get() const { return from_.load(std::memory_order_acquire); }
  void set(From from) { from_.store(from, std::memory_order_release); }

 private:
  std::atomic<From> from_{From::Start};
};

struct ProviderServices {
  ProviderDirs dirs;
  std::shared_ptr<ApiKeyStore> keys;  // required
  std::shared_ptr<ModelSlot> slot;
  std::shared_ptr<AgentRegistry> agents;
  std::shared_ptr<TeamRegistry> teams;
  boost::asio::any_io_executor executor;
  // The blocking pool, where a model whose key could not be read reads it again; empty: that
  // reading runs in the calling coroutine.
  boost::asio::any_io_executor blocking;
  // The model values the host resolved at start ("openai" mode); they stand where the
  // environment's would and come before every other configuration.
  std::optional<ModelProviderConfig> start_config;
  // Set with the slot; null when the application was built without one.
  std::shared_ptr<SlotSource> slot_source;
};

// A resolved directory and its provider file as read at one moment.
struct ProvidersSnapshot {
  ProvidersDir where;
  ProviderFile file;
};

// The model configuration directory of this moment, or none.
std::optional<ProvidersDir> resolve_providers_dir(const ProviderServices& services);

// The one read-change-write of the directory's provider file (update_providers_file), with the
// directory's own keys and the shared file lending keys.
std::expected<ProvidersSave, std::string> update_providers(const ProviderServices& services,
                                                           const ProvidersDir& where,
                                                           const ProvidersChange& change,
                                                           const ProvidersSaved& saved);

// The client of a configuration with a base URL, else the offline demo model.
std::shared_ptr<ChatModel> model_for_config(const ProviderServices& services,
                                            const ModelProviderConfig& config);
// The model of `provider` as read from the file of `where`: model_for_config of its client
// configuration, except that a provider whose key the store could not read gets a model that reads
// the key again from that file's store at each call and sends nothing without it.
std::shared_ptr<ChatModel> model_for_provider(const ProviderServices& services, const ProvidersDir& where,
                                              const NamedProvider& provider);

// Puts `model` into the model slot when the application has one, noting where it came from.
void replace_slot_model(const ProviderServices& services, std::shared_ptr<ChatModel> model);

// Whether the slot holds the model of the host's start values (none without them).
bool start_model_in_use(const ProviderServices& services);
// Whether the slot holds what the model settings name: neither the start model nor the offline
// demo model picked in their place.
bool settings_model_in_use(const ProviderServices& services);
// A new client of the host's start values into the slot, noted as the start model; false without
// start values or a slot.
bool restore_start_model(const ProviderServices& services);

inline AppError provider_refusal(std::string text) {
  return AppError{AppErrorKind::BadRequest, std::move(text)};
}

}  // namespace agent::app
