#include "agent/app/models/provider_views.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "agent/model/model_config.hpp"
#include "agent/model/thought_level.hpp"

namespace agent::app {
namespace provider_views_detail {

base::Json optional_count(const std::optional<std::uint64_t>& value) {
  if (!value) return nullptr;
  return *value;
}

base::Json stored_level(const NamedProvider& provider, const std::string& model_id) {
  if (auto it = provider.thought_levels.find(model_id); it != provider.thought_levels.end())
    return it->second;
  return nullptr;
}

// {"id","enabled","reasoning"}
base::Json flag_view(const ModelEntry& m) {
  base::Json view = base::Json::object();
  view["id"] = m.id;
  view["enabled"] = m.enabled;
  view["reasoning"] = m.reasoning;
  return view;
}

// {"model","label","reasoning"}
base::Json settings_candidate(const ModelEntry& m) {
  base::Json view = base::Json::object();
  view["model"] = m.id;
  view["label"] = m.id;
  view["reasoning"] = m.reasoning;
  return view;
}

bool offers(const base::Json& candidates, const std::string& model_id) {
  for (const auto& c : candidates)
    if (c["model"] == model_id) return true;
  return false;
}

// The members every view of a provider begins with, "id" to "api_key_masked", and after them
// "api_key_unread" with the store's cause when the key store could not give the provider's key:
// the masked key and the key flag then say no key, which a caller that does not know the member
// shows.
void put_provider_head(base::Json& view, const ProviderFile& file, const NamedProvider& provider) {
  view["id"] = provider.id;
  view["name"] = provider.name;
  view["builtin"] = provider.builtin;
  view["active"] = file.active.has_value() && *file.active == provider.id;
  view["kind"] = provider.kind;
  view["preset"] = provider.preset;
  view["api_key_url"] = provider.api_key_url;
  view["base_url"] = provider.config.base_url;
  view["api_key_masked"] = mask_api_key(provider.config);
  if (provider.config.api_key.empty() && !provider.api_key_cause.empty())
    view["api_key_unread"] = provider.api_key_cause;
}

void put_first(base::Json& candidates, base::Json lead) {
  candidates.insert(candidates.begin(), std::move(lead));
}

}  // namespace provider_views_detail

namespace pvd = provider_views_detail;

base::Json temperature_value(float temperature) {
  if (!std::isfinite(temperature)) return nullptr;
  return static_cast<double>(temperature);
}

base::Json model_flag_views(const std::vector<ModelEntry>& models) {
  base::Json out = base::Json::array();
  for (const auto& m : models) out.push_back(pvd::flag_view(m));
  return out;
}

base::Json model_candidate_views(const NamedProvider& provider) {
  base::Json out = base::Json::array();
  for (const auto& m : provider.models) {
    if (!m.enabled) continue;
    const auto levels = model_reasoning_levels(provider, m.id);
    base::Json view = pvd::settings_candidate(m);
    view["input_types"] = model_input_types(provider, m.id);
    view["thought_levels"] = levels;
    base::Json level = pvd::stored_level(provider, m.id);
    if (level.is_null() && !levels.empty()) level = levels.front();
    view["thought_level"] = std::move(level);
    out.push_back(std::move(view));
  }
  return out;
}

base::Json model_entry_views(const std::vector<ModelEntry>& models) {
  base::Json out = base::Json::array();
  for (const auto& m : models) {
    base::Json view = pvd::flag_view(m);
    view["context_window"] = pvd::optional_count(m.context_window);
    view["max_output_tokens"] = pvd::optional_count(m.max_output_tokens);
    view["input_types"] = m.input_types;
    view["capabilities"] = m.capabilities;
    view["reasoning_levels"] = m.reasoning_levels;
    view["reasoning_params"] = m.reasoning_params;
    out.push_back(std::move(view));
  }
  return out;
}

base::Json enabled_model_candidates(const std::vector<ModelEntry>& models) {
  base::Json out = base::Json::array();
  for (const auto& m : models)
    if (m.enabled) out.push_back(pvd::settings_candidate(m));
  return out;
}

base::Json provider_view(const ProviderFile& file, const NamedProvider& provider) {
  const std::string& model = provider.config.model;
  base::Json candidates = model_candidate_views(provider);
  if (!model.empty() && !pvd::offers(candidates, model)) {
    base::Json lead = base::Json::object();
    lead["model"] = model;
    lead["label"] = model;
    lead["thought_levels"] = base::Json::array();
    lead["thought_level"] = pvd::stored_level(provider, model);
    pvd::put_first(candidates, std::move(lead));
  }
  base::Json view = base::Json::object();
  pvd::put_provider_head(view, file, provider);
  view["configured_key"] = !provider.config.api_key.empty();
  view["model"] = model;
  view["thought_level"] = current_thought_level(provider);
  view["models"] = model_flag_views(provider.models);
  view["candidates"] = std::move(candidates);
  return view;
}

base::Json build_provider_views(const ProviderFile& file) {
  base::Json out = base::Json::array();
  for (const auto& p : file.providers) out.push_back(provider_view(file, p));
  return out;
}

base::Json provider_settings_view(const ProviderFile& file, const NamedProvider& provider, bool reveal) {
  const std::string& model = provider.config.model;
  base::Json candidates = enabled_model_candidates(provider.models);
  if (!model.empty() && !pvd::offers(candidates, model)) {
    base::Json lead = base::Json::object();
    lead["model"] = model;
    lead["label"] = model;
    pvd::put_first(candidates, std::move(lead));
  }
  base::Json view = base::Json::object();
  view["configured"] = !provider.config.api_key.empty() || !provider.config.base_url.empty();
  pvd::put_provider_head(view, file, provider);
  view["model"] = model;
  view["temperature"] = temperature_value(provider.config.temperature);
  view["timeout_ms"] = provider.config.timeout_ms;
  view["models"] = model_entry_views(provider.models);
  view["candidates"] = std::move(candidates);
  if (reveal) view["api_key"] = provider.config.api_key;
  return view;
}

base::Json unconfigured_settings_view() {
  base::Json view = base::Json::object();
  view["configured"] = false;
  view["base_url"] = "";
  view["api_key_masked"] = "";
  view["model"] = "";
  view["temperature"] = temperature_value(ModelProviderConfig{}.temperature);
  view["timeout_ms"] = ModelProviderConfig{}.timeout_ms;
  view["candidates"] = base::Json::array();
  return view;
}

std::string provider_kind_label(std::string_view base_url) {
  std::string lower(base_url);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("vasko")) return "Vasko 网关";
  if (has("deepseek")) return "DeepSeek";
  if (has("openai")) return "OpenAI";
  if (has("dashscope") || has("qwen") || has("aliyun")) return "通义千问";
  if (!lower.empty()) return "OpenAI 兼容";
  return "离线演示";
}

}  // namespace agent::app
