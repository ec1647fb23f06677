// Models for the sub-agent task tool: a profile without a model reference runs on a
// ModelSlotHandle (so it follows switches of the current model), one that names a model provider
// gets a fresh client for that provider from the application's provider lookup.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/models/model_slot.hpp"
#include "agent/tools/task_tool.hpp"

namespace agent {
class ApiKeyStore;
}

namespace agent::app {

using ModelLookupResult = std::expected<std::shared_ptr<ChatModel>, std::string>;

// The chat model of one configured provider, by its id, or a text that says why there is none.
class ProviderModelLookup {
 public:
  virtual ~ProviderModelLookup() = default;
  virtual ModelLookupResult provider_model(std::string_view provider_id) const = 0;
};

// provider_lookup over one shared model configuration directory (no per-user directories); the
// provider's client runs its transfers on `executor`.
class ProvidersDirLookup final : public ProviderModelLookup {
 public:
  ProvidersDirLookup(std::optional<std::filesystem::path> dir, std::shared_ptr<ApiKeyStore> keys,
                     boost::asio::any_io_executor executor);
  // "模型配置目录不可用" without a directory, "供应商「{id}」不存在", "供应商「{id}」未配置 Base URL".
  ModelLookupResult provider_model(std::string_view provider_id) const override;

 private:
  std::optional<std::filesystem::path> dir_;
  std::shared_ptr<ApiKeyStore> keys_;
  boost::asio::any_io_executor executor_;
};

class ModelResolver final : public SubagentModelResolver {
 public:
  explicit ModelResolver(std::shared_ptr<ModelSlot> slot) : slot_(std::move(slot)) {}

  // No id: a new ModelSlotHandle. An id: the lookup's answer, unchanged, while the lookup set by
  // set_resolver_app still lives; else kModelUnavailable.
  ModelLookupResult resolve(const std::optional<std::string>& provider_id) const override;

  // Keeps a weak reference to `lookup` when none was set before; a later call changes nothing.
  void set_lookup(const std::shared_ptr<const ProviderModelLookup>& lookup);

 private:
  std::shared_ptr<ModelSlot> slot_;
  mutable std::mutex lookup_lock_;  // guards lookup_
  std::weak_ptr<const ProviderModelLookup> lookup_;
  bool lookup_set_ = false;
};

void set_resolver_app(ModelResolver& resolver, const std::shared_ptr<const ProviderModelLookup>& app);

}  // namespace agent::app
