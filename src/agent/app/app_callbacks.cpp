/*
 * Wraps shared services in the small objects and closures that the assembly steps plug into
 * guards, tools and clean-up lists. Each factory takes its handles by value and moves them into
 * the result, which then keeps them alive by itself.
 */
#include "agent/app/app_callbacks.hpp"

#include "agent/app/memory/memory_maintenance.hpp"
#include "agent/app/turn/project_rules.hpp"

namespace agent::app {

namespace app_callbacks_detail {

class DataAccessGate final : public Authorizer {
 public:
  DataAccessGate(std::shared_ptr<SharedAuthIdentity> identity, DataAuthClient client)
      : identity_(std::move(identity)), client_(std::move(client)) {}

  // With no shared identity even an anonymous request is checked as it stands, so the null test
  // guards the dereference. The identity is read anew on each call, so a later change to it takes
  // effect at the next decision.
  bool has_permission(const CallerIdentity& request, std::string_view action) const override {
    if (request.user == kAnonymousUser && identity_) return pep_check(client_, identity_->get(), action);
    return pep_check(client_, request, action);
  }

 private:
  const std::shared_ptr<SharedAuthIdentity> identity_;
  const DataAuthClient client_;
};

}  // namespace app_callbacks_detail

std::shared_ptr<Authorizer> data_access_gate(std::shared_ptr<SharedAuthIdentity> identity,
                                             DataAuthClient client) {
  return std::make_shared<app_callbacks_detail::DataAccessGate>(std::move(identity), std::move(client));
}

std::shared_ptr<MemoryWriteGate> memory_path_check_callback(std::filesystem::path root) {
  return memory_write_gate(std::move(root));
}

std::shared_ptr<ProjectRulesProvider> task_prompt_provider(std::filesystem::path config_dir) {
  return std::make_shared<ProjectRulesFiles>(std::move(config_dir));
}

std::function<void()> kernel_pool_cleanup(std::shared_ptr<CodeRunState> pool) {
  return [pool = std::move(pool)] {
    if (pool) pool->kill_all();
  };
}

}  // namespace agent::app
