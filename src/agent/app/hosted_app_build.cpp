#include "agent/app/hosted_app_build.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "agent/app/attachment_loader.hpp"
#include "agent/app/attachments/attachment_store.hpp"
#include "base/background.hpp"
#include "base/memory_reserve.hpp"

namespace agent::app {

AppResult<std::shared_ptr<AgentApp>> build_hosted_agent_app(AgentAppConfig config) {
  // The requests it answers run out of memory with the reserve's headroom (the host's start has
  // set it aside already; this covers a host that did not).
  base::install_memory_reserve();
  AppResult<std::shared_ptr<AgentApp>> built = build_agent_app(std::move(config));
  if (!built) return built;
  register_attachment_loader(*built);
  start_attachment_sweep(**built);
  return built;
}

void start_attachment_sweep(const AgentApp& app) {
  std::optional<std::filesystem::path> root;
  if (!app.data_root.empty()) root = app.data_root;
  base::start_job(app.blocking, "attachment sweep",
                  [root = std::move(root), store = app.store] { sweep_attachment_orphans(root, *store); });
}

}  // namespace agent::app
