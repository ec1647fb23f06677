#include "agent/app/hosted_app_build.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "agent/app/attachment_loader.hpp"
#include "agent/app/attachments/attachment_store.hpp"
#include "base/background.hpp"

namespace agent::app {

AppResult<std::shared_ptr<AgentApp>> build_hosted_agent_app(AgentAppConfig config) {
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
