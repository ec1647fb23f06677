/*
 * Turns the JSON of a review form into a checked FormSpec, or into a message that says which part
 * broke which rule. parse_form_card accepts a list of sections or a flat form treated as a single
 * section; both go through the same field and table parsers and share one key set, so a field key
 * cannot repeat within a card. The first error ends the parse and is handed up unchanged.
 * Prefilled values are checked against their field's type, options and length before they are
 * stored. The rest describes the tool to the model and words the outcome once the wait is over.
 */
#include "agent/core/form_card.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "agent/core/form_card_rules.hpp"
#include "agent/core/text_measure.hpp"
#include "base/json_record.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace form_card_rules {

// An explicit null counts as absent, so callers treat "options": null like a missing key. The
// pointer refers into `value` and must not outlive it.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() || found->is_null() ? nullptr : &*found;
}

const std::string* string_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// An absent member, one of another type and a blank one all give an empty string, so callers need
// only test for empty.
std::string trimmed_member(const Json& value, std::string_view key, std::size_t max_chars) {
  const std::string* text = string_member(value, key);
  return text ? trim_cut(*text, max_chars) : std::string();
}

// Nothing is returned for a negative number, a fraction or a float such as 3.0, and the caller
// then treats the count as not given.
std::optional<std::uint64_t> count_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (!found || !found->is_number_integer()) return std::nullopt;
  // Unsigned values are taken first because those above the signed 64-bit maximum would not
  // survive the signed read below.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto signed_value = found->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

// Only a JSON true sets the flag; "true" or 1 reads as false.
bool flag_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found && found->is_boolean() && found->get<bool>();
}

// The accepted characters are all ASCII, so the byte length equals the character count. "tax_rate"
// and "2nd_item" pass; "_rate", "rate_" and "Rate" do not.
bool is_snake_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyChars || key.front() == '_' || key.back() == '_') return false;
  for (const char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string json_text(const Json& value) { return base::json::encode(value); }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string n(std::size_t value) { return std::to_string(value); }

}  // namespace form_card_rules

namespace form_card_detail {

namespace r = form_card_rules;

// The limits act in two ways: titles, descriptions and placeholders that are too long are
// shortened without notice, while too many sections, fields or rows refuse the card with a
// message.
constexpr std::size_t kTitleChars = 60;
constexpr std::size_t kDescriptionChars = 200;
constexpr std::size_t kSectionTitleChars = 30;
constexpr std::size_t kPlaceholderChars = 60;
constexpr std::size_t kMaxSections = 5;
constexpr std::size_t kMaxFields = 32;
// A larger max_len is lowered to this cap, not refused: 10000 becomes 4000. A field without
// max_len has its prefilled value checked against kDefaultMaxLen.
constexpr std::uint64_t kMaxLenCap = 4000;
constexpr std::size_t kDefaultMaxLen = 2000;
constexpr std::size_t kMaxCardRows = 50;
// Both the check and the list of legal values in the error message are built from this array. A
// new type also needs a branch in check_field_value, or its values are checked as plain text.
constexpr std::array<std::string_view, 8> kFieldTypes = {"text", "textarea", "number", "money",
                                                         "date", "select",   "switch", "readonly"};
constexpr std::array<std::string_view, 3> kNavWords = {"scroll", "pager", "tabs"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  for (const auto w : words)
    if (w == word) return true;
  return false;
}

template <std::size_t N>
std::string words(const std::array<std::string_view, N>& list) {
  return r::join(std::vector<std::string>(list.begin(), list.end()), "/");
}

// Reads a decimal floating-point number the way a plain text reader does ("12.5", "-3", "1e14",
// "inf"); nothing when the whole text is not one.
std::optional<double> read_decimal(std::string_view text) {
  // from_chars does not accept a leading plus, so one is removed here; the next line refuses a
  // second one and an empty text.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() && error != std::errc::result_out_of_range) return std::nullopt;
  // Trailing characters make the whole text invalid, so "12 kg" is not read as 12.
  if (end != text.data() + text.size()) return std::nullopt;
  // A number such as 1e999 comes back as infinity, so the caller reports it as out of range and
  // not as something that is no number.
  if (error == std::errc::result_out_of_range) return HUGE_VAL;  // beyond any range anyway
  return value;
}

// Four, two and two digits around the hyphens: year 1000-9999, month 1-12, day 1-31.
bool is_date(const std::string& text) {
  // The fixed length is checked first, which keeps the indexes here and in `part` within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const auto part = [&](std::size_t at, std::size_t len) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      // -1 lies below each range tested at the end, so a non-digit fails the date without a
      // separate flag.
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return static_cast<int>(value);
  };
  const int year = part(0, 4);
  const int month = part(5, 2);
  const int day = part(8, 2);
  return year >= 1000 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::expected<FormSection, std::string> parse_section(const Json& item, std::size_t number,
                                                      FormKeySet& keys) {
  // `number` counts from 1, so the first section is reported as "sections[1]" and its table gets
  // "table_1" as its default key.
  const std::string label = "sections[" + r::n(number) + "]";
  FormSection section;
  section.title = r::trimmed_member(item, "title", kSectionTitleChars);
  const Json* fields = r::member(item, "fields");
  // A `fields` value that is not an array is passed as null and read as no fields. That is an
  // error only when the section has no table either, which is checked below.
  auto parsed = parse_form_fields(label, fields && fields->is_array() ? fields : nullptr, keys);
  if (!parsed) return std::unexpected(parsed.error());
  section.fields = std::move(*parsed);
  if (const Json* table = r::member(item, "table")) {
    auto read = parse_detail_table(label + ".table", *table, "table_" + r::n(number), keys);
    if (!read) return std::unexpected(read.error());
    section.table = std::move(*read);
  }
  if (!section.table && section.fields.empty()) {
    const std::string titled = section.title.empty() ? std::string() : "（" + section.title + "）";
    return std::unexpected(label + titled + " 为空节：至少给 fields 或 table");
  }
  return section;
}

}  // namespace form_card_detail

std::vector<std::string> form_option_texts(const Json& options) {
  std::vector<std::string> out;
  if (!options.is_array()) return out;
  out.reserve(options.size());
  // An option that is not a string keeps its place as an empty text, so positions match the input:
  // ["a", 3, "b"] gives "a", "" and "b".
  for (const Json& option : options)
    out.push_back(option.is_string()
                      ? trim_cut(option.get_ref<const std::string&>(), form_card_rules::kOptionChars)
                      : std::string());
  return out;
}

// Returns the error message, or nothing when the value fits. The value is only judged, never
// converted: a number sent as "12.5" passes and stays a string.
std::optional<std::string> check_field_value(std::string_view key_view, std::string_view type,
                                             const std::vector<std::string>& options, const Json& value,
                                             std::size_t max_chars) {
  namespace d = form_card_detail;
  namespace r = form_card_rules;
  const std::string key(key_view);
  if (type == "date") {
    if (value.is_string() && d::is_date(value.get_ref<const std::string&>())) return std::nullopt;
    return key + " 须为 YYYY-MM-DD 日期，收到 " + r::json_text(value);
  }
  if (type == "number" || type == "money") {
    std::optional<double> number;
    if (value.is_number())
      number = value.get<double>();
    else if (value.is_string())
      number = d::read_decimal(base::trim_unicode_space(value.get_ref<const std::string&>()));
    if (!number) return key + " 须为数值，收到 " + r::json_text(value);
    // The text reader accepts "inf" and "nan", so finiteness is tested explicitly; a NaN would
    // slip through the size comparison, which is false for it. 1e13 itself still passes, 1e14 does
    // not.
    if (!std::isfinite(*number) || std::fabs(*number) > 1e13) return key + " 数值超出合理范围";
    return std::nullopt;
  }
  if (type == "switch") {
    if (value.is_boolean()) return std::nullopt;
    return key + " 须为布尔值，收到 " + r::json_text(value);
  }
  if (type == "select") {
    // Needed before the search because `options` may contain empty texts left by
    // form_option_texts, which an empty value would otherwise match.
    if (!value.is_string() || value.get_ref<const std::string&>().empty())
      return key + " 的 select 值不能为空字符串";
    const auto& text = value.get_ref<const std::string&>();
    // The comparison is exact, against the options as they are stored after form_option_texts.
    for (const auto& option : options)
      if (option == text) return std::nullopt;
    return key + " 的值 " + text + " 不在 options 内；合法选项：" + r::join(options, "、");
  }
  // text, textarea, readonly: a string, or a boolean or number measured by its JSON text.
  if (value.is_array() || value.is_object()) return key + " 须为字符串，收到 " + r::json_text(value);
  // Strings are measured in characters, not bytes. The number 12.5 counts as four, the length of
  // its JSON text.
  const std::size_t length =
      value.is_string() ? count_chars(value.get_ref<const std::string&>()) : count_chars(r::json_text(value));
  if (length > max_chars) return key + " 值超长（≤" + r::n(max_chars) + " 字）";
  return std::nullopt;
}

std::expected<std::vector<FormField>, std::string> parse_form_fields(std::string_view label_view,
                                                                     const Json* fields, FormKeySet& keys) {
  namespace d = form_card_detail;
  namespace r = form_card_rules;
  std::vector<FormField> out;
  // No field list gives an empty result, not an error; the caller decides whether a form without
  // fields is allowed.
  if (!fields || !fields->is_array()) return out;
  const std::string label(label_view);
  if (fields->size() > d::kMaxFields)
    return std::unexpected(label + ".fields 超过上限 " + r::n(d::kMaxFields) + " 个");
  for (std::size_t i = 0; i < fields->size(); ++i) {
    const Json& item = (*fields)[i];
    const std::string at = label + ".fields[" + r::n(i + 1) + "]";
    FormField field;
    // The key is read without a length limit, so an overlong one is refused below instead of being
    // shortened into a different key.
    field.key = r::trimmed_member(item, "key", std::string::npos);
    if (!r::is_snake_key(field.key))
      return std::unexpected(at + ".key 非法（需 snake_case，≤" + r::n(r::kMaxKeyChars) + " 字）：" +
                             field.key);
    // The insertion both tests for a duplicate and reserves the key for the rest of the card,
    // since the callers pass the same set for each section.
    if (!keys.insert(field.key).second)
      return std::unexpected(at + ".key 重复（与已有字段/表撞 key）：" + field.key);
    field.label = r::trimmed_member(item, "label", std::string::npos);
    if (field.label.empty()) return std::unexpected(at + "（" + field.key + "）缺少 label");
    field.label = std::string(first_chars(field.label, r::kLabelChars));
    const std::string* type = r::string_member(item, "type");
    if (!type || !d::one_of(d::kFieldTypes, *type))
      return std::unexpected(at + ".type 非法：" + (type ? *type : std::string()) + "（合法值：" +
                             d::words(d::kFieldTypes) + "）");
    field.type = *type;
    if (const Json* options = r::member(item, "options"); options && options->is_array()) {
      if (options->size() > r::kMaxOptions)
        return std::unexpected(at + ".options 超过上限 " + r::n(r::kMaxOptions) + " 个");
      field.options = form_option_texts(*options);
    }
    if (field.type == "select") {
      bool any = false;
      // Options that were not strings have become empty texts by now, so a list made up only of
      // those offers no choice and is refused.
      for (const auto& option : field.options) any = any || !option.empty();
      if (!any) return std::unexpected(at + "（" + field.key + "）为 select 类型，必须给非空 options");
    }
    if (const auto max_len = r::count_member(item, "max_len"))
      field.max_len = std::min(*max_len, d::kMaxLenCap);
    if (const Json* value = r::member(item, "value")) {
      // Type, options and max_len must be read before this point because the prefilled value is
      // judged by them. The default limit serves only this check and is not stored in the field.
      const std::size_t limit = field.max_len ? static_cast<std::size_t>(*field.max_len) : d::kDefaultMaxLen;
      if (auto message = check_field_value(field.key, field.type, field.options, *value, limit))
        return std::unexpected(std::move(*message));
      field.value = *value;
    }
    field.required = r::flag_member(item, "required");
    field.placeholder = r::trimmed_member(item, "placeholder", d::kPlaceholderChars);
    out.push_back(std::move(field));
  }
  return out;
}

std::expected<FormSpec, std::string> parse_form_card(const Json& input) {
  namespace d = form_card_detail;
  namespace r = form_card_rules;
  FormSpec card;
  const std::string* title = r::string_member(input, "title");
  if (!title || base::trim_unicode_space(*title).empty()) return std::unexpected("缺少 title");
  // The default stays when `nav` is absent, null or not a string; only a string with an unknown
  // word is refused.
  card.nav = "scroll";
  if (const std::string* nav = r::string_member(input, "nav")) {
    const std::string word(base::trim_unicode_space(*nav));
    if (!d::one_of(d::kNavWords, word))
      return std::unexpected("nav 非法：" + word + "（合法值：" + d::words(d::kNavWords) + "）");
    card.nav = word;
  }
  // One set for the whole card: the same field key in two different sections is refused, not just
  // a repeat within one.
  FormKeySet keys;
  if (const Json* sections = r::member(input, "sections")) {
    // `contains` also counts a key whose value is null, unlike `member`, so "fields": null next to
    // sections is refused as mixing.
    if (input.contains("fields") || input.contains("detail_table"))
      return std::unexpected("sections 与顶层 fields/detail_table 不能混用（扁平写法等价单节，二选一）");
    if (!sections->is_array()) return std::unexpected("sections 须为数组");
    if (sections->empty()) return std::unexpected("sections 不能为空");
    if (sections->size() > d::kMaxSections)
      return std::unexpected("sections 超过上限 " + r::n(d::kMaxSections) + " 节");
    for (std::size_t i = 0; i < sections->size(); ++i) {
      auto section = d::parse_section((*sections)[i], i + 1, keys);
      if (!section) return std::unexpected(section.error());
      card.sections.push_back(std::move(*section));
    }
  } else {
    // The flat form becomes an ordinary first section, with "table_1" as the default table key
    // just as sections[1] would have, so readers of the card see one layout.
    FormSection section;
    const Json* fields = r::member(input, "fields");
    auto parsed = parse_form_fields("form", fields && fields->is_array() ? fields : nullptr, keys);
    if (!parsed) return std::unexpected(parsed.error());
    section.fields = std::move(*parsed);
    if (const Json* table = r::member(input, "detail_table")) {
      auto read = parse_detail_table("detail_table", *table, "table_1", keys);
      if (!read) return std::unexpected(read.error());
      section.table = std::move(*read);
    }
    if (!section.table && section.fields.empty())
      return std::unexpected("fields 与 detail_table 至少给一个：没有可复核内容的表单卡没有意义");
    card.sections.push_back(std::move(section));
  }
  // Rows are added up over all tables once everything is parsed, so the limit applies to the card:
  // three tables of 20 rows make 60 and are refused.
  std::size_t rows = 0;
  for (const auto& section : card.sections)
    if (section.table) rows += section.table->rows.size();
  if (rows > d::kMaxCardRows)
    return std::unexpected("全卡明细行合计 " + r::n(rows) + " 行，超过上限 " + r::n(d::kMaxCardRows) +
                           "（大批量请分批发卡）");
  // `title` still points into `input`. Its presence was checked at the start, so the card cannot
  // end up with a blank title.
  card.title = trim_cut(*title, d::kTitleChars);
  card.description = r::trimmed_member(input, "description", d::kDescriptionChars);
  return card;
}

ToolSpec form_card_descriptor() {
  // The text states the limits of 5 sections and 50 rows as plain words, so it has to be edited
  // together with kMaxSections and kMaxCardRows.
  ToolSpec spec = tool_spec_new(
      "form_card",
      "向用户展示业务数据复核表单并等待提交。当且仅当你产出了需要用户逐条核对/修改/"
      "补备注的结构化业务数据时使用"
      "（如发票识别结果复核、制单信息确认）——能用文本说明就确认的不要发表单。内容按 sections 分节（1~5 "
      "节，每节=title+fields "
      "和/或一张 table）；单节内容可直接用顶层 fields/detail_table 简写（等价单节，与 sections "
      "不可混用）。nav 选导航形态：scroll "
      "单页滚动（缺省）/pager 提问式 ‹ › 翻页（顺序补填动线，非末页只校验当前节）/tabs 页签自由切换。字段 "
      "type 可选 "
      "text/textarea/number/money/date/select/switch/readonly（select 必带 options）；列 type 可选 "
      "text/number/money/date/select/textarea/readonly；select 列可改用级联选项 options_follow+options_map"
      "（选项跟随同表另一列的行值，每组≤32、组数≤8，与 options "
      "互斥——适合「类型」列跟随「费用类型」列这类混合批次一张卡的场景，"
      "每行下拉只出该行的组）；rows 按列序传识别结果；row_sum 求和列、group_by 分组列；多表时每张表给 "
      "snake_case key（缺省 "
      "table_N）。全卡明细行合计 ≤50，大批量分批发卡。提交后：单表卡返回 outcome=submitted 的 values（含 "
      "detail_rows）+changed+removed_rows；多表卡 values.detail 按 <表key> 分组（每组含 "
      "rows/changed/removed_rows）。"
      "outcome=rejected 表示退回（message 为退回说明，请修正后重发）；若 "
      "dismissed:true，说明用户忽略或超时——不要反复重发，"
      "按当前数据继续或如实说明。固定版式的卡优先走模板发卡：只发 "
      "{\"template\":\"技能名/模板名\",\"data\":{\"vars\":{...},\"rows\":[[...]]}}，列/选项/级联/"
      "字段结构全部以技能包模板为准"
      "（模型只产数据不产结构，vars=标题文案变量，rows=逐行数据）；template "
      "与手写字段互斥；报「未登记的表单模板」= "
      "模板文件缺失，如实反馈不要改用手写。");
  spec.parameters = form_card_schema();
  spec.traits.read_only = true;
  spec.user_interactive = true;
  return spec;
}

ToolOutput form_card_output(const InteractionOutcome& outcome) {
  ToolOutput out;
  // An answer is passed on whole, whatever it says; only a form nobody answered gets a result
  // built here.
  if (outcome.answered) {
    out.value = outcome.value;
    return out;
  }
  out.value = Json::object();
  // The description of the tool tells the model to look for this flag and not to send the same
  // card again.
  out.value["dismissed"] = true;
  out.value["note"] = "用户未处理表单（" + outcome.by +
                      "），不要反复重发同一张卡；请按当前数据继续，或如实说明本次未能经用户确认";
  return out;
}

boost::asio::awaitable<ToolCallResult> FormCardTool::call(Json, const ToolContext&) {
  // The form needs a user's reply, which this call has no way to wait for, so it returns an error
  // instead of an empty submission.
  co_return json_error(
      "form_card is managed by the kernel (user_interactive); this fallback should not be reached");
}

}  // namespace agent
