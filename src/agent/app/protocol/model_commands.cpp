/*
 * Routes the model, provider and approval-policy commands to their services, most of them through
 * blocking_command. The configuration commands first turn their typed fields into one JSON object,
 * in which an absent field has no member, so the receiver can tell "not given" from a given value.
 * Setting a policy takes one of two paths: the whole agent's policy, or an override written to one
 * session's stored metadata under that session's lock.
 */
#include "agent/app/protocol/model_commands.hpp"

#include "agent/app/agent_app.hpp"
#include "agent/app/approvals/policy_setting.hpp"
#include "agent/app/models/provider_endpoint_test.hpp"
#include "agent/app/models/provider_reads.hpp"
#include "agent/app/models/provider_selection.hpp"
#include "agent/app/models/provider_views.hpp"
#include "agent/app/workbench/policy_methods.hpp"
#include "agent/app/workbench/provider_writes.hpp"
#include "base/json_release.hpp"

namespace agent::app::protocol {

namespace model_commands_detail {

// Tests whether the field is present, not what it holds: a timeout of 0 or an empty text is
// written, and only an absent field is left out. The value moves out of the command.
template <class T>
void put_present(Json& object, std::string_view key, std::optional<T>& value) {
  if (!value) return;
  // The member is made before the value moves into it: memory that runs out while it is made
  // leaves the value where it was, not in a temporary that the library destroys by allocating.
  Json& member = object[std::string(key)];
  member = std::move(*value);
}

}  // namespace model_commands_detail

namespace models = model_commands_detail;

// The order of these calls is the order of the members. The command is taken by value, so its
// texts can be moved into the object.
Json test_model_config_object(TestModelConfig command) {
  Json config = Json::object();
  models::put_present(config, "id", command.id);
  models::put_present(config, "base_url", command.base_url);
  models::put_present(config, "model", command.model);
  models::put_present(config, "timeout_ms", command.timeout_ms);
  models::put_present(config, "api_key_action", command.api_key_action);
  models::put_present(config, "api_key_value", command.api_key_value);
  return config;
}

Json set_model_config_object(SetModelConfig&& command) {
  Json config = Json::object();
  // The configuration holds the request's list of models: memory that runs out while it is
  // gathered gives it back without allocating.
  base::ReleaseJsonOnFailure release(config);
  // These two fields are not optional in the command, so they are written without a presence test.
  config["base_url"] = std::move(command.base_url);
  config["api_key_action"] = std::move(command.api_key_action);
  models::put_present(config, "id", command.id);
  models::put_present(config, "name", command.name);
  models::put_present(config, "model", command.model);
  // Goes through its own conversion because the number may not be finite: NaN gives a null member,
  // while an absent temperature gives no member.
  if (command.temperature) config["temperature"] = temperature_value(*command.temperature);
  models::put_present(config, "timeout_ms", command.timeout_ms);
  models::put_present(config, "api_key_value", command.api_key_value);
  models::put_present(config, "models", command.models);
  models::put_present(config, "kind", command.kind);
  models::put_present(config, "preset", command.preset);
  models::put_present(config, "api_key_url", command.api_key_url);
  return config;
}

CommandResult handle_command(AgentApp& app, ListModels) {
  return blocking_command(app, [&app]() -> AppResult<Json> { return list_models(app.providers); });
}

CommandResult handle_command(AgentApp& app, SetModel command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return set_model(app.providers, command.model, command.provider_id, command.thought_level);
  });
}

CommandResult handle_command(AgentApp& app, ListProviders) {
  return blocking_command(app, [&app]() -> AppResult<Json> { return list_providers(app.providers); });
}

CommandResult handle_command(AgentApp& app, DeleteProvider command) {
  return blocking_command(
      app, [&app, command = std::move(command)] { return delete_provider(app.providers, command.id); });
}

CommandResult handle_command(AgentApp& app, SetActiveProvider command) {
  return blocking_command(
      app, [&app, command = std::move(command)] { return set_active_provider(app.providers, command.id); });
}

// Needs nothing from the application, so it answers directly without passing through
// blocking_command.
CommandResult handle_command(AgentApp&, ListProviderPresets) { co_return list_provider_presets(); }

CommandResult handle_command(AgentApp& app, TestModelConfig command) {
  boost::asio::awaitable<AppResult<Json>> probe =
      test_model_endpoint(test_model_config_object(std::move(command)), app.providers);
  AppResult<Json> answer = co_await std::move(probe);
  co_return answer;
}

CommandResult handle_command(AgentApp& app, SetPolicy command) {
  // Parsed before the two paths part, so an unknown policy text is refused with or without a
  // session.
  std::expected<ApprovalPolicy, std::string> policy = parse_policy_setting("approval", command.approval);
  if (!policy) co_return std::unexpected(bad_request_error(std::move(policy.error())));
  // Without a session the policy applies to the whole agent, and no session lock is taken.
  if (!command.session_id) co_return set_policy(*app.agent, *policy);
  if (*policy != ApprovalPolicy::Full)
    co_return std::unexpected(bad_request_error(std::string(kSessionPolicyFullOnly)));

  const std::string& id = *command.session_id;
  // The mutex's owner is declared before the lock, so the mutex outlives the lock taken on it. The
  // lock covers the load, the change and the save; otherwise another writer under the same lock
  // could have its update overwritten by this older copy.
  const std::shared_ptr<base::AsyncMutex> mutex = app.session_locks->session_lock(id);
  base::AsyncLock held = co_await mutex->lock();
  AppResult<std::optional<SessionMeta>> meta = app.store->load_meta(id);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  bool changed = false;
  // A session without stored metadata, or one already set to "full", is no error: nothing is
  // written and the answer says changed is false.
  if (*meta && (*meta)->policy_override != "full") {
    (*meta)->policy_override = "full";
    if (auto saved = app.store->save_meta(**meta); !saved)
      co_return std::unexpected(std::move(saved.error()));
    changed = true;
  }
  // Released as soon as the metadata is settled; the error returns above release it through the
  // destructor.
  held.unlock();

  Json out = Json::object();
  out["session_id"] = id;
  out["approval"] = "full";
  out["changed"] = changed;
  co_return out;
}

CommandResult handle_command(AgentApp& app, GetPolicy) { co_return get_policy(*app.agent); }

CommandResult handle_command(AgentApp& app, GetModelConfig command) {
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    // An absent reveal flag counts as false.
    return get_model_config(app.providers, command.id, command.reveal.value_or(false));
  });
}

CommandResult handle_command(AgentApp& app, SetModelConfig&& command) {
  // The command is captured by reference, unlike in the other handlers, so the caller must keep it
  // alive until the answer has arrived. Its values move into the configuration inside the work.
  return blocking_command(app, [&app, &command] {
    Json config = set_model_config_object(std::move(command));
    // Declared after the configuration, so it acts before that object is destroyed and after the
    // service has finished with it.
    base::ReleaseJsonOnExit release(config);
    return set_model_config(app.providers, config);
  });
}

}  // namespace agent::app::protocol
