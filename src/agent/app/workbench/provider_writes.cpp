/*
 * Saves and deletes model providers along one path: each operation finds the providers directory,
 * then hands update_providers two lambdas. The first edits the loaded file or refuses with a text;
 * the second receives the edited file with the result of the write and carries the change to the
 * model slot and, for a deletion, to agents and teams. What the reply needs is copied into locals
 * captured by reference, because the file is in reach only inside the lambdas. The outcome has two
 * layers: the outer error is a refusal, the inner one a failed write.
 */
#include "agent/app/workbench/provider_writes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/core/service_orders.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/app/models/provider_form.hpp"
#include "agent/app/models/provider_views.hpp"
#include "agent/app/personas/team_bundle.hpp"
#include "agent/model/thought_level.hpp"

namespace agent::app {
namespace provider_writes_detail {

// Both bounds are themselves allowed: 5000 and 300000 pass, 4999 and 300001 are refused.
constexpr std::uint64_t kMinTimeoutMs = 5000;
constexpr std::uint64_t kMaxTimeoutMs = 300000;

// Clears the deleted provider from every usable user-level team; a team that cannot be written is
// left as it is.
void clear_team_model_references(const TeamRegistry& teams, std::string_view provider_id) {
  for (TeamView& view : load_local_teams(teams.root())) {
    // An unusable team is passed over, so its files are never rewritten from a profile that did
    // not load properly.
    if (view.invalid) continue;
    TeamProfile& profile = view.profile;
    bool changed = false;
    // Only an exact match is reset; a member without a model, or with another provider's, stays as
    // it is and does not mark the team as changed.
    const auto clear = [&](std::optional<std::string>& model) {
      if (model && *model == provider_id) {
        model.reset();
        changed = true;
      }
    };
    clear(profile.leader.model);
    for (Member& member : profile.members)
      if (auto* role = std::get_if<Member::Inline>(&member)) clear(role->model);
    // Teams that never named the provider are not written at all, and a failed write does not stop
    // the loop from reaching the remaining teams.
    if (changed) (void)write_team_bundle(teams, std::nullopt, profile);
  }
}

}  // namespace provider_writes_detail

namespace pwd = provider_writes_detail;

AppResult<base::Json> set_model_config(const ProviderServices& services, const base::Json& request) {
  auto form = read_provider_form(request);
  if (!form) return std::unexpected(provider_refusal(std::move(form.error())));
  const auto where = resolve_providers_dir(services);
  if (!where) return std::unexpected(provider_refusal("模型配置目录不可用"));

  NamedProvider saved_provider;
  bool active = false;
  auto outcome = update_providers(
      services, *where,
      [&](ProviderFile& file) -> std::expected<void, std::string> {
        NamedProvider provider;
        const NamedProvider* stored = nullptr;
        // With an id the form is a partial update: a name, temperature or timeout it leaves out
        // keeps the stored value, while id, builtin and thought levels are carried over
        // regardless. An unknown id is refused rather than created.
        if (form->id) {
          stored = find_provider(file.providers, *form->id);
          if (!stored) return std::unexpected(std::string("供应商不存在，可能已被删除"));
          active = file.active == *form->id;
          provider.id = stored->id;
          provider.name = form->name.value_or(stored->name);
          provider.builtin = stored->builtin;
          provider.thought_levels = stored->thought_levels;
          provider.config.temperature = form->temperature.value_or(stored->config.temperature);
          provider.config.timeout_ms = form->timeout_ms.value_or(stored->config.timeout_ms);
          // A key that was sent replaces the stored one, and an empty text clears it, leaving
          // has_api_key false. The stored unread, cause and absent marks described the old key, so
          // they are not copied here.
          if (form->set_api_key) {
            provider.config.api_key = form->api_key_value;
            provider.has_api_key = !provider.config.api_key.empty();
          } else {
            // An untouched key keeps its value together with every mark about its state, so that
            // editing another field does not lose why a key could not be read.
            provider.config.api_key = stored->config.api_key;
            provider.has_api_key = stored->has_api_key;
            provider.api_key_unread = stored->api_key_unread;
            provider.api_key_cause = stored->api_key_cause;
            provider.api_key_absent = stored->api_key_absent;
          }
        } else {
          if (!form->name) return std::unexpected(std::string("名称不能为空"));
          if (provider_name_taken(file.providers, *form->name))
            return std::unexpected("名称「" + *form->name + "」已存在，换一个");
          provider.name = *form->name;
          provider.config.api_key = form->api_key_value;
          provider.has_api_key = !provider.config.api_key.empty();
          provider.config.temperature = form->temperature.value_or(0.2f);
          provider.config.timeout_ms = form->timeout_ms.value_or(60000);
        }
        // The check runs on the merged value, so a timeout inherited from the stored provider has
        // to be within the range too, even when the form sends none.
        if (provider.config.timeout_ms < pwd::kMinTimeoutMs ||
            provider.config.timeout_ms > pwd::kMaxTimeoutMs)
          return std::unexpected(std::string("超时时间需在 5000 – 300000 毫秒之间"));
        // The current model survives as long as the sent list still has it enabled; otherwise the
        // first enabled one in form order takes over. With "b" stored and a list of "a" enabled,
        // "b" disabled, "c" enabled, the choice is "a". A list with nothing enabled is refused.
        if (stored && has_enabled_model(form->models, stored->config.model)) {
          provider.config.model = stored->config.model;
        } else {
          const auto first =
              std::ranges::find_if(form->models, [](const ModelEntry& m) { return m.enabled; });
          if (first == form->models.end())
            return std::unexpected(std::string("至少保留一个启用的模型，当前清单已全部停用"));
          provider.config.model = first->id;
        }
        if (!stored) provider.id = new_provider_id();
        // These fields have no fallback to the stored provider: the form's values replace them
        // whole on every save.
        provider.kind = form->kind;
        provider.preset = form->preset;
        provider.api_key_url = form->api_key_url;
        provider.models = form->models;
        provider.config.base_url = form->base_url;
        // The copy must be taken before provider is moved away, as the second lambda and the reply
        // read it. `stored` points into file.providers and must not be read after the upsert,
        // which may reallocate the list.
        saved_provider = provider;
        provider_list_upsert(file.providers, std::move(provider));
        return {};
      },
      [&](const ProviderFile& file, const ProvidersSave&) {
        // The active provider's new settings apply at once, written or not.
        if (!active || !services.slot) return;
        if (const NamedProvider* now = find_provider(file.providers, saved_provider.id))
          replace_slot_model(services, model_for_provider(services, *where, *now));
      });
  if (!outcome) return std::unexpected(provider_refusal(std::move(outcome.error())));
  const bool persisted = outcome->has_value();
  base::Json reply = base::Json::object();
  reply["service"] = kModelService;
  reply["id"] = saved_provider.id;
  reply["current"] = saved_provider.config.model;
  reply["provider"] = saved_provider.name;
  reply["persisted"] = persisted;
  reply["note"] = !persisted ? "已应用，但保存失败，重启后会还原"
                  : active   ? "已保存，立即生效"
                             : "已保存，切换到该配置后生效";
  return reply;
}

AppResult<base::Json> delete_provider(const ProviderServices& services, std::string_view id) {
  const auto where = resolve_providers_dir(services);
  if (!where) return std::unexpected(provider_refusal("模型配置目录不可用"));

  bool was_active = false;
  std::optional<std::string> new_active;
  std::optional<AppError> agents_error;
  auto outcome = update_providers(
      services, *where,
      [&](ProviderFile& file) -> std::expected<void, std::string> {
        const NamedProvider* provider = find_provider(file.providers, id);
        if (!provider) return std::unexpected(std::string("供应商不存在"));
        if (provider->builtin) return std::unexpected(std::string("内置供应商不可删除"));
        // Taken before the removal, because the next steps overwrite file.active. `provider`
        // points into the list and is not used after provider_list_remove.
        was_active = file.active == id;
        provider_list_remove(file.providers, id);
        // With providers A, B, C and A active, deleting A makes B active; deleting the only
        // provider leaves none active; deleting B while A is active changes nothing here.
        if (was_active) {
          if (file.providers.empty())
            file.active.reset();
          else
            file.active = file.providers.front().id;
        }
        new_active = file.active;
        return {};
      },
      [&](const ProviderFile& file, const ProvidersSave& saved) {
        // When the write failed, agents, teams and slot keep their references, since the provider
        // is still in the file on disk.
        if (!saved) return;
        // An error from the agent registry is held back instead of returned at once, so that the
        // teams and the slot are still brought in line with the deletion.
        if (services.agents) {
          if (auto cleared = services.agents->clear_agent_model_references(id); !cleared)
            agents_error = std::move(cleared.error());
        }
        if (services.teams) pwd::clear_team_model_references(*services.teams, id);
        if (was_active && services.slot) {
          // With no provider left the slot gets a model built from an empty configuration, so it
          // does not go on using the deleted provider.
          const NamedProvider* next = file.active_provider();
          replace_slot_model(services, next ? model_for_provider(services, *where, *next)
                                            : model_for_config(services, ModelProviderConfig{}));
        }
      });
  if (!outcome) return std::unexpected(provider_refusal(std::move(outcome.error())));
  // Unlike a save, a deletion that could not be written is an error.
  if (!*outcome) return std::unexpected(provider_refusal("持久化失败：" + outcome->error()));
  // Reached only after the deletion was written: this error concerns the agent definitions alone,
  // and the provider is already gone.
  if (agents_error) return std::unexpected(std::move(*agents_error));
  base::Json reply = base::Json::object();
  reply["service"] = kModelService;
  reply["deleted"] = id;
  reply["active"] = new_active ? base::Json(*new_active) : base::Json(nullptr);
  reply["note"] = was_active ? "已删除，已自动切换到其他配置" : "已删除";
  return reply;
}

}  // namespace agent::app
