/*
 * Turns the JSON of a save request into a ProviderForm, or stops at the first broken rule with the
 * text to answer. read_provider_form drives it: it checks the top-level texts, then hands each
 * element of "models" to read_model_item along with the entries accepted so far, which is how a
 * repeated id is found. The order of the checks decides which message a form with several mistakes
 * gets, so moving one changes what the user sees.
 */
#include "agent/app/models/provider_form.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "agent/app/core/service_orders.hpp"
#include "agent/core/form_card_rules.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"

namespace agent::app {
namespace provider_form_detail {

// Folds an empty text into an absent one, so that one test covers a missing, non-text or blank
// member. The callers pass trimmed text, so "  " arrives here as "".
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The trimmed texts of an array member, non-texts and empty texts skipped, repeats dropped.
std::vector<std::string> distinct_texts(const base::Json& item, std::string_view member) {
  std::vector<std::string> out;
  const auto it = item.find(member);
  if (it == item.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (!element.is_string()) continue;
    std::string value(base::trim_unicode_space(element.get_ref<const std::string&>()));
    // The repeat test runs on the trimmed value and the first one keeps its place: ["high", " high
    // ", 3, ""] gives ["high"].
    if (value.empty() || std::ranges::find(out, value) != out.end()) continue;
    out.push_back(std::move(value));
  }
  return out;
}

// The match against these lists is exact, so "Image" is refused although "image" is allowed, and
// one value outside them fails the whole form.
const std::vector<std::string_view> kInputTypes = {"text", "image", "video", "pdf"};
const std::vector<std::string_view> kCapabilities = {"structured_output", "web_search", "system_message"};

// `position` counts from 1 and serves only the message for a missing id; the later messages can
// name the model by its id.
std::expected<ModelEntry, std::string> read_model_item(const base::Json& item, std::size_t position,
                                                       const std::vector<ModelEntry>& earlier) {
  const auto id = non_empty(json_text_member(item, "id"));
  if (!id) return std::unexpected("第 " + std::to_string(position) + " 个模型 ID 不能为空");
  if (std::ranges::any_of(earlier, [&](const ModelEntry& e) { return e.id == *id; }))
    return std::unexpected("模型「" + *id + "」在清单中重复");
  ModelEntry entry;
  entry.id = *id;
  auto input_types = collect_model_list_values(item, *id, "input_types", kInputTypes);
  if (!input_types) return std::unexpected(std::move(input_types.error()));
  entry.input_types = std::move(*input_types);
  auto capabilities = collect_model_list_values(item, *id, "capabilities", kCapabilities);
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  entry.capabilities = std::move(*capabilities);
  // Unlike the two lists above, levels are free text with no allowed set, so this step cannot
  // fail.
  entry.reasoning_levels = distinct_texts(item, "reasoning_levels");
  sort_reasoning_levels(entry.reasoning_levels);
  entry.reasoning_params = json_text_member(item, "reasoning_params").value_or("");
  // The text is parsed only to check it, and the entry keeps the text itself. An empty text means
  // no mapping and skips the check; "[]" is valid JSON but is refused because it is not an object.
  if (!entry.reasoning_params.empty()) {
    const auto parsed = base::parse_json_text(entry.reasoning_params, base::decode_json_value);
    if (!parsed) return std::unexpected("模型「" + *id + "」的推理参数映射不是合法 JSON");
    if (!parsed->is_object())
      return std::unexpected("模型「" + *id + "」的推理参数映射必须是 {\"档位\":{参数}} 形式的 JSON 对象");
  }
  if (const auto enabled = item.find("enabled"); enabled != item.end() && enabled->is_boolean())
    entry.enabled = enabled->get<bool>();
  // Derived from the levels, so it must come after they are filled; a "reasoning" member in the
  // request has no effect.
  entry.reasoning = !entry.reasoning_levels.empty();
  entry.context_window = form_card_rules::count_member(item, "context_window");
  entry.max_output_tokens = form_card_rules::count_member(item, "max_output_tokens");
  return entry;
}

}  // namespace provider_form_detail

namespace pfd = provider_form_detail;
namespace rules = form_card_rules;

// A blank text comes back as "", not as nullopt. Callers using value_or therefore apply their
// default only when the member is absent or not a text.
std::optional<std::string> json_text_member(const base::Json& object, std::string_view name) {
  const std::string* text = rules::string_member(object, name);
  if (!text) return std::nullopt;
  return std::string(base::trim_unicode_space(*text));
}

// An absent member, or one that is not an array, gives an empty list and no error. ["text",
// "text", 5] gives ["text"], while ["text", "audio"] fails and names "audio".
std::expected<std::vector<std::string>, std::string> collect_model_list_values(
    const base::Json& item, std::string_view item_id, std::string_view member,
    const std::vector<std::string_view>& allowed) {
  std::vector<std::string> out;
  const auto it = item.find(member);
  if (it == item.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    // A value that is not a text counts as an empty one.
    std::string value;
    if (element.is_string())
      value = std::string(base::trim_unicode_space(element.get_ref<const std::string&>()));
    if (value.empty()) continue;
    if (std::ranges::find(allowed, std::string_view(value)) == allowed.end())
      return std::unexpected("模型「" + std::string(item_id) + "」的 " + std::string(member) + " 含非法值「" +
                             value + "」");
    if (std::ranges::find(out, value) == out.end()) out.push_back(std::move(value));
  }
  return out;
}

void sort_reasoning_levels(std::vector<std::string>& levels) {
  // The sort must be stable, because levels that level_less does not rank against each other have
  // to stay in the order given.
  std::ranges::stable_sort(levels,
                           [](const std::string& a, const std::string& b) { return level_less(a, b); });
}

std::expected<ProviderForm, std::string> read_provider_form(const base::Json& request) {
  ProviderForm form;
  form.base_url = json_text_member(request, "base_url").value_or("");
  if (form.base_url.empty()) return std::unexpected(std::string("base_url 不能为空"));
  while (form.base_url.ends_with('/')) form.base_url.pop_back();

  // Only an absent or non-text kind becomes "openai"; a blank one stays "" and is refused below.
  form.kind = json_text_member(request, "kind").value_or("openai");
  if (form.kind != "openai")
    return std::unexpected("暂不支持协议类型「" + form.kind + "」（当前仅 OpenAI 兼容端点）");
  form.preset = json_text_member(request, "preset").value_or("");
  form.api_key_url = json_text_member(request, "api_key_url").value_or("");
  if (!form.api_key_url.empty() && !form.api_key_url.starts_with("http://") &&
      !form.api_key_url.starts_with("https://"))
    return std::unexpected(std::string("「获取 API Key」链接须以 http(s):// 开头"));

  if (const auto models = request.find("models"); models != request.end() && models->is_array()) {
    std::size_t position = 0;
    for (const auto& item : *models) {
      ++position;
      auto entry = pfd::read_model_item(item, position, form.models);
      if (!entry) return std::unexpected(std::move(entry.error()));
      form.models.push_back(std::move(*entry));
    }
  }
  // A lone "model" is a fallback for a request whose list gave no entries. It carries only the id,
  // with the other fields at their defaults, and is ignored once the list has an entry.
  if (const auto model = pfd::non_empty(json_text_member(request, "model")); model && form.models.empty()) {
    ModelEntry lone;
    lone.id = *model;
    form.models.push_back(std::move(lone));
  }
  if (form.models.empty()) return std::unexpected(std::string("至少添加一个模型"));

  // Everything but "set", including an absent action, means keep. The key value is read below in
  // either case, so this flag tells whether it counts.
  form.set_api_key = json_text_member(request, "api_key_action").value_or("keep") == "set";
  form.id = pfd::non_empty(json_text_member(request, "id"));
  form.name = pfd::non_empty(json_text_member(request, "name"));
  form.api_key_value = json_text_member(request, "api_key_value").value_or("");
  // Integers count as numbers too, so 1 is taken as 1.0, but the text "0.7" is not. Leaving the
  // field unset keeps "not given" apart from 0.
  if (const auto t = request.find("temperature"); t != request.end() && t->is_number())
    form.temperature = static_cast<float>(t->get<double>());
  form.timeout_ms = form_card_rules::count_member(request, "timeout_ms");
  return form;
}

}  // namespace agent::app
