// The market's side of plug-in hooks and settings: the hook sources of the enabled installed
// plug-ins (installed.json order) and of the trusted workspace plug-ins, each with its stored
// setting values, for the hooks service, and the rows the settings view lists. Everything is read from disk
// on every call.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/app/hooks/hooks_plugin.hpp"
#include "agent/app/hooks/hooks_service.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class Market;

// The enabled installed plug-ins as hook sources, in installed.json order.
std::vector<PluginHookSource> installed_plugin_hook_sources(const Market& market);
// The trusted plug-ins of one workspace as hook sources bound to that workspace, in scan order.
std::vector<PluginHookSource> ws_plugin_hook_sources(const Market& market, const std::filesystem::path& root);

// The hooks of every enabled installed plug-in: plug-ins in installed.json order, each in its own.
std::vector<HookSpec> list_plugin_hooks_view(const Market& market);
// The same rows for the settings view: [{"plugin","event","matcher","command","args","digest"}].
base::Json list_plugin_hooks(const Market& market);
// The hooks of the trusted plug-ins of one workspace, each bound to it.
std::vector<HookSpec> collect_plugin_hooks(const Market& market, const std::filesystem::path& root);

// The hooks service's plug-in sources, read through the market.
class MarketPluginHookSources final : public PluginHookSources {
 public:
  explicit MarketPluginHookSources(std::shared_ptr<const Market> market) : market_(std::move(market)) {}
  std::vector<PluginHookSource> installed_plugins() override;
  std::vector<PluginHookSource> workspace_plugins(const std::filesystem::path& root) override;

 private:
  std::shared_ptr<const Market> market_;
};

}  // namespace agent::app
