#include "agent/app/models/provider_selection.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/core/set_aside_note.hpp"
#include "agent/app/models/demo_model.hpp"
#include "agent/app/models/provider_reads.hpp"
#include "agent/app/models/provider_views.hpp"
#include "agent/core/form_card_rules.hpp"
#include "agent/model/provider_presets.hpp"
#include "agent/model/providers_store.hpp"
#include "agent/model/thought_level.hpp"
#include "base/utf8.hpp"

namespace agent::app {
namespace provider_selection_detail {

bool is_demo_id(std::string_view model) {
  if (model.size() != kDemoModelId.size()) return false;
  for (std::size_t i = 0; i < model.size(); ++i) {
    char c = model[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDemoModelId[i]) return false;
  }
  return true;
}

base::Json candidate(std::string_view model, std::string_view label) {
  base::Json c = base::Json::object();
  c["model"] = model;
  c["label"] = label;
  return c;
}

}  // namespace provider_selection_detail

namespace psd = provider_selection_detail;

base::Json list_models(const ProviderServices& services) {
  const std::optional<ModelProviderConfig> config = configured_model_config(services);
  const auto where = resolve_providers_dir(services);
  // The host's start values answer: the provider file names what may be picked, not what is used.
  const bool start_in_use = start_model_in_use(services);

  std::optional<std::string> label;
  std::vector<std::string> ids;
  std::string level;
  std::vector<std::string> levels;
  if (where) {
    // One reading serves the label, the candidates and the levels alike.
    const ProviderFile file = providers_read_dir(services.dirs, *where, *services.keys, KeyReads::none());
    if (const NamedProvider* active = file.active_provider()) {
      if (!active->name.empty()) label = active->name;
      ids = provider_models_collect(*active);
      level = current_thought_level(*active);
      levels = model_reasoning_levels(*active, active->config.model);
    }
  }
  if (start_in_use) {
    label.reset();
    level = services.start_config->thought_level;
    levels.clear();
  }

  base::Json reply = base::Json::object();
  reply["service"] = kModelService;
  base::Json candidates = base::Json::array();
  // The demo model picked in place of a configured one is the model in use all the same.
  const bool demo_in_use = services.slot_source && services.slot_source->get() == SlotSource::From::Demo;
  if (!config || demo_in_use) {
    reply["current"] = kDemoModelId;
    reply["provider"] = provider_kind_label("");
    reply["baseUrl"] = "";
  }
  const auto offered = [&candidates](std::string_view model) {
    return std::ranges::any_of(candidates, [model](const base::Json& c) { return c["model"] == model; });
  };
  if (config) {
    if (!demo_in_use) {
      reply["current"] = config->model;
      reply["provider"] = label ? *label : config->base_url;
      reply["baseUrl"] = config->base_url;
    }
    for (const auto& id : ids) candidates.push_back(psd::candidate(id, id));
    if (!offered(config->model))
      candidates.insert(candidates.begin(), psd::candidate(config->model, config->model));
  }
  // The model the host started with stays a choice after a switch away from it.
  if (services.start_config && !offered(services.start_config->model))
    candidates.push_back(psd::candidate(services.start_config->model, services.start_config->model));
  candidates.push_back(psd::candidate(kDemoModelId, "离线演示模型"));
  reply["configurable"] = config.has_value() || services.start_config.has_value();
  reply["thoughtLevel"] = level;
  reply["thoughtLevels"] = levels;
  reply["candidates"] = std::move(candidates);
  return reply;
}

base::Json list_providers(const ProviderServices& services) {
  base::Json reply = base::Json::object();
  reply["service"] = kModelService;
  const auto snapshot = locked_providers_snapshot(services, KeyReads::all());
  if (!snapshot) {
    reply["providers"] = base::Json::array();
    reply["current"] =
        start_model_in_use(services) ? services.start_config->model : std::string(kDemoModelId);
    return reply;
  }
  // A provider is in use only while the slot holds what the model settings name; with the start
  // model or the demo model answering, none is.
  ProviderFile shown = snapshot->file;
  if (!settings_model_in_use(services)) shown.active.reset();
  const NamedProvider* active = shown.active_provider();
  if (start_model_in_use(services))
    reply["current"] = services.start_config->model;
  else
    reply["current"] = active ? active->config.model : std::string(kDemoModelId);
  reply["providers"] = build_provider_views(shown);
  add_set_aside_note(reply, providers_file_set_aside(snapshot->where.dir));
  return reply;
}

base::Json list_provider_presets() {
  base::Json reply = base::Json::object();
  reply["service"] = kModelService;
  reply["presets"] = provider_presets();
  return reply;
}

AppResult<base::Json> set_active_provider(const ProviderServices& services, std::string_view id) {
  const auto where = resolve_providers_dir(services);
  if (!where) return std::unexpected(provider_refusal("模型配置目录不可用"));
  ModelProviderConfig config;
  std::string name;
  auto outcome = update_providers(
      services, *where,
      [&](ProviderFile& file) -> std::expected<void, std::string> {
        const NamedProvider* provider = find_provider(file.providers, id);
        if (!provider) return std::unexpected(std::string("供应商不存在"));
        config = model_client_config(*provider);
        name = provider->name;
        file.active = std::string(id);
        return {};
      },
      [&](const ProviderFile& file, const ProvidersSave& saved) {
        // Only a switch that was written takes effect; the slot changes under the providers lock.
        if (!saved) return;
        if (const NamedProvider* chosen = find_provider(file.providers, id))
          replace_slot_model(services, model_for_provider(services, *where, *chosen));
      });
  if (!outcome) return std::unexpected(provider_refusal(std::move(outcome.error())));
  if (!*outcome) return std::unexpected(provider_refusal("持久化失败：" + outcome->error()));
  base::Json reply = base::Json::object();
  reply["service"] = kModelService;
  reply["active"] = id;
  reply["current"] = config.model;
  reply["thoughtLevel"] = config.thought_level;
  reply["provider"] = name;
  reply["note"] = "已切换到「" + name + "」";
  return reply;
}

AppResult<base::Json> set_model(const ProviderServices& services, std::string_view model_text,
                                const std::optional<std::string>& provider_id,
                                const std::optional<std::string>& thought_level) {
  // The name as the model list holds it: the list's repeat rule trims the spaces around a name,
  // so a name kept with them would be another model than the one listed. Only the demo model's
  // own word, exactly, picks it.
  const std::string_view model = base::trim_unicode_space(model_text);
  if (!services.slot) return std::unexpected(provider_refusal("未启用模型槽"));
  if (psd::is_demo_id(model_text)) {
    replace_slot_model(services, std::make_shared<DemoModel>());
    base::Json reply = base::Json::object();
    reply["service"] = kModelService;
    reply["current"] = kDemoModelId;
    reply["persisted"] = false;
    reply["thoughtLevel"] = "";
    reply["note"] = "已切换到演示模型";
    return reply;
  }
  // The model the host started with, picked back from the list (which names no provider for it).
  if (!provider_id && services.start_config && model == services.start_config->model) {
    restore_start_model(services);
    base::Json reply = base::Json::object();
    reply["service"] = kModelService;
    reply["current"] = model;
    reply["provider"] = services.start_config->base_url;
    // Nothing is written (the providers file was not saved): the host starts on these values
    // again all the same.
    reply["persisted"] = false;
    reply["thoughtLevel"] = services.start_config->thought_level;
    reply["note"] = "已切换到 " + std::string(model);
    return reply;
  }
  const auto where = resolve_providers_dir(services);
  if (!where) return std::unexpected(provider_refusal("模型配置目录不可用"));
  std::string used_id;
  std::string name;
  ModelProviderConfig config;
  auto outcome = update_providers(
      services, *where,
      [&](ProviderFile& file) -> std::expected<void, std::string> {
        if (provider_id)
          used_id = *provider_id;
        else if (file.active)
          used_id = *file.active;
        else
          return std::unexpected(
              std::string("尚未配置模型服务，当前仅演示模型可用，请到「设置 → 模型与供应商」添加"));
        NamedProvider* provider = find_provider(file.providers, used_id);
        if (!provider) return std::unexpected(std::string("供应商不存在，可能已被删除"));
        const std::string wanted(model);
        if (thought_level) {
          const std::string level(base::trim_unicode_space(*thought_level));
          if (!level.empty()) {
            const auto levels = model_reasoning_levels(*provider, wanted);
            if (!levels.empty() && std::ranges::find(levels, level) == levels.end())
              return std::unexpected("模型「" + wanted + "」不支持思考档位「" + level + "」（可用：" +
                                     form_card_rules::join(levels, " / ") + "）");
            provider->thought_levels[wanted] = level;
          }
        }
        provider->config.model = wanted;
        config = model_client_config(*provider);
        name = provider->name;
        if (file.active != used_id) file.active = used_id;
        return {};
      },
      [&](const ProviderFile& file, const ProvidersSave&) {
        // The switch holds whether or not it was written.
        if (const NamedProvider* chosen = find_provider(file.providers, used_id))
          replace_slot_model(services, model_for_provider(services, *where, *chosen));
      });
  if (!outcome) return std::unexpected(provider_refusal(std::move(outcome.error())));
  const bool persisted = outcome->has_value();
  base::Json reply = base::Json::object();
  reply["service"] = kModelService;
  reply["current"] = model;
  reply["provider"] = name;
  reply["active"] = used_id;
  reply["persisted"] = persisted;
  reply["thoughtLevel"] = config.thought_level;
  reply["note"] =
      persisted ? "已切换到 " + std::string(model) : std::string("已切换，但保存失败，重启后会还原");
  return reply;
}

}  // namespace agent::app
