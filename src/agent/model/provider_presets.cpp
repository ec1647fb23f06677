/*
 * Holds the preset table as constants and answers lookups, JSON views and provider entries from
 * it. The table rows are views of the literals and arrays above them, so the lookups hand out
 * pointers that stay valid for the whole process, while the views and entries copy their text. The
 * order of the rows matters, because a lookup by address takes the first row that fits. The last
 * functions work on provider lists from outside the table and change them in place.
 */
#include "agent/model/provider_presets.hpp"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/model/providers_file.hpp"

#ifndef TV_AGENT_GATEWAY_URL
#error "TV_AGENT_GATEWAY_URL comes from the build configuration"
#endif

namespace agent {
namespace provider_presets_detail {

// The vendors' public addresses. The company gateway comes from the build configuration and
// defaults to a reserved host, so that no key goes to a guessed address.
struct Endpoint {
  std::string_view base_url;
  std::string_view api_key_url;
};
constexpr Endpoint kGateway{TV_AGENT_GATEWAY_URL, ""};
constexpr Endpoint kBigModel{"https://open.bigmodel.cn/api/coding/paas/v4",
                             "https://open.bigmodel.cn/usercenter/proj-mgmt/apikeys"};
constexpr Endpoint kDeepSeek{"https://api.deepseek.com/v1", "https://platform.deepseek.com/api_keys"};
constexpr Endpoint kDashScope{"https://dashscope.aliyuncs.com/compatible-mode/v1",
                              "https://bailian.console.aliyun.com/"};
constexpr Endpoint kMoonshot{"https://api.moonshot.cn/v1", "https://platform.moonshot.cn/console/apikeys"};
constexpr Endpoint kOpenAi{"https://api.openai.com/v1", "https://platform.openai.com/api-keys"};

constexpr std::array<std::string_view, 4> kAllInputs{"text", "image", "video", "pdf"};
constexpr std::array<std::string_view, 3> kLevels{"low", "high", "max"};
// A reasoning model with this as its levels names none of its own; kLevels is then the list that
// `default_reasoning_levels` gives.
constexpr std::span<const std::string_view> kNone{};

constexpr std::string_view kGatewayParams =
    R"({"low":{"reasoning_effort":"minimal"},"high":{"reasoning_effort":"max"},"max":{}})";
// The outer keys are the names in kLevels, here as in kGatewayParams. The two texts differ at
// "high", which holds "max" for the gateway and "high" here.
constexpr std::string_view kBigModelParams =
    R"({"low":{"reasoning_effort":"minimal"},"high":{"reasoning_effort":"high"},"max":{}})";

// Ids are compared exactly, case included, so "GLM-5.3-Flash" and "vasko/glm-5.3-flash" are
// separate models.
constexpr std::array<PresetModel, 4> kVaskoModels{{
    {"vasko/glm-5.3-flash", true, kAllInputs, kLevels, kGatewayParams},
    {"tencent/glm-5.3-flash", true, kAllInputs, kLevels, kGatewayParams},
    {"GLM-5.3-Flash", true, kAllInputs, kLevels, kGatewayParams},
    {"vasko/deepseek-v4.1-flash", false, kAllInputs, kNone, ""},
}};
constexpr std::array<PresetModel, 1> kBigModelModels{{
    {"glm-5.3-flash", true, kAllInputs, kNone, kBigModelParams},
}};
constexpr std::array<PresetModel, 4> kDeepSeekModels{{
    {"deepseek-v4-pro", true, kNone, kNone, ""},
    {"deepseek-v4-flash", false, kNone, kNone, ""},
    {"deepseek-r1", true, kNone, kNone, ""},
    {"deepseek-chat", false, kNone, kNone, ""},
}};
constexpr std::array<PresetModel, 4> kDashScopeModels{{
    {"qwen-max", false, kNone, kNone, ""},
    {"qwen-plus", false, kNone, kNone, ""},
    {"qwen-turbo", false, kNone, kNone, ""},
    {"qwen3-coder-plus", false, kNone, kNone, ""},
}};
constexpr std::array<PresetModel, 2> kMoonshotModels{{
    {"kimi-k3", true, kNone, kNone, ""},
    {"kimi-latest", false, kNone, kNone, ""},
}};
constexpr std::array<PresetModel, 4> kOpenAiModels{{
    {"gpt-4o", false, kNone, kNone, ""},
    {"gpt-4o-mini", false, kNone, kNone, ""},
    {"o1", true, kNone, kNone, ""},
    {"o1-mini", true, kNone, kNone, ""},
}};

// "custom" must stay the last row, at index 6: `preset_for_provider` compares addresses with the
// rows before it only. A new preset goes above it, and both the array size and that loop's bound
// grow with it.
constexpr std::array<ProviderPreset, 7> kPresets{{
    {"vasko", "Vasko 网关", "公司内部 LLM 网关（OpenAI 兼容）——公司同事默认选这个", kGateway.base_url,
     kGateway.api_key_url, kVaskoModels, true},
    {"bigmodel", "智谱 BigModel", "智谱开放平台官方 API", kBigModel.base_url, kBigModel.api_key_url,
     kBigModelModels, false},
    {"deepseek", "DeepSeek", "DeepSeek 开放平台官方 API", kDeepSeek.base_url, kDeepSeek.api_key_url,
     kDeepSeekModels, false},
    {"dashscope", "阿里云百炼", "DashScope OpenAI 兼容模式", kDashScope.base_url, kDashScope.api_key_url,
     kDashScopeModels, false},
    {"moonshot", "月之暗面 Kimi", "Kimi 开放平台官方 API", kMoonshot.base_url, kMoonshot.api_key_url,
     kMoonshotModels, false},
    {"openai", "OpenAI", "OpenAI 官方 API", kOpenAi.base_url, kOpenAi.api_key_url, kOpenAiModels, false},
    {"custom", "自定义端点", "任意 OpenAI 兼容端点（vLLM / Ollama / 公司网关）", "", "", {}, false},
}};

// Every trailing "/" removed, then every trailing "/v1"; nothing else changes.
std::string_view match_form(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  while (url.ends_with("/v1")) url.remove_suffix(3);
  return url;
}

// Starts from an array, not a default value, so that an empty list is written as [] and not as
// null.
base::Json texts(std::span<const std::string_view> list) {
  base::Json out = base::Json::array();
  for (auto t : list) out.push_back(std::string(t));
  return out;
}

std::vector<std::string> text_list(std::span<const std::string_view> list) {
  return {list.begin(), list.end()};
}

}  // namespace provider_presets_detail

namespace ppd = provider_presets_detail;

std::vector<std::string> default_reasoning_levels() { return ppd::text_list(ppd::kLevels); }

std::span<const ProviderPreset> preset_table() { return ppd::kPresets; }

const ProviderPreset* preset_by_id(std::string_view id) {
  for (const auto& p : ppd::kPresets)
    if (p.id == id) return &p;
  return nullptr;
}

const ProviderPreset* preset_for_provider(std::string_view preset, std::string_view base_url) {
  if (base_url.empty()) return preset_by_id(preset);
  const std::string_view form = ppd::match_form(base_url);
  // Stops before "custom", whose address is empty: a base URL such as "/" is also trimmed to
  // nothing and would match it.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& p = ppd::kPresets[i];
    if (preset == p.id || form == ppd::match_form(p.base_url)) return &p;
  }
  // An address no row knows gives the custom preset only to a provider that says "custom"; any
  // other id gives null.
  return preset == "custom" ? preset_by_id("custom") : nullptr;
}

// The pointer leads into the preset's own model array; null means that the preset does not list
// the model.
const PresetModel* preset_model(const ProviderPreset& preset, std::string_view model_id) {
  for (const auto& m : preset.models)
    if (m.id == model_id) return &m;
  return nullptr;
}

// The parameter text is left out of the view; it reaches a provider only through
// `preset_model_entry`.
base::Json preset_model_view(const PresetModel& model) {
  base::Json v = base::Json::object();
  v["id"] = std::string(model.id);
  v["reasoning"] = model.reasoning;
  v["input_types"] = ppd::texts(model.input_types);
  v["reasoning_levels"] = ppd::texts(model.reasoning_levels);
  return v;
}

base::Json preset_view(const ProviderPreset& preset) {
  base::Json v = base::Json::object();
  v["id"] = std::string(preset.id);
  v["name"] = std::string(preset.name);
  v["description"] = std::string(preset.description);
  v["base_url"] = std::string(preset.base_url);
  v["api_key_url"] = std::string(preset.api_key_url);
  v["builtin_seed"] = preset.builtin_seed;
  base::Json models = base::Json::array();
  for (const auto& m : preset.models) models.push_back(preset_model_view(m));
  v["models"] = std::move(models);
  return v;
}

base::Json provider_presets() {
  base::Json out = base::Json::array();
  for (const auto& p : ppd::kPresets) out.push_back(preset_view(p));
  return out;
}

// Members not set here, such as the context window and the output limit, keep the defaults of
// ModelEntry, as does the parameter text when `with_params` is false.
ModelEntry preset_model_entry(const PresetModel& model, bool with_params) {
  ModelEntry e;
  e.id = std::string(model.id);
  e.enabled = true;
  e.reasoning = model.reasoning;
  e.input_types = ppd::text_list(model.input_types);
  e.reasoning_levels = ppd::text_list(model.reasoning_levels);
  if (with_params) e.reasoning_params = std::string(model.reasoning_params);
  return e;
}

// The ids must match in full; the other providers keep their order.
void remove_legacy_builtin_providers(std::vector<NamedProvider>& providers) {
  std::erase_if(providers, [](const NamedProvider& p) {
    return p.id == "builtin-openai" || p.id == "builtin-deepseek";
  });
}

void dedup_model_ids(std::vector<ModelEntry>& models) {
  std::set<std::string, std::less<>> seen;
  // `insert` reports false for an id already in the set, so a, b, a becomes a, b. The set is
  // captured by reference because the algorithm may copy the predicate, and each copy must see the
  // same ids.
  std::erase_if(models, [&](const ModelEntry& m) { return !seen.insert(m.id).second; });
}

std::vector<std::string> enabled_model_ids(const NamedProvider& provider) {
  std::vector<std::string> out;
  for (const auto& m : provider.models)
    if (m.enabled) out.push_back(m.id);
  return out;
}

}  // namespace agent
