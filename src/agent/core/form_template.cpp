/*
 * Turns a card input that names a stored template into an ordinary card, and hands a hand-written
 * input back as a copy. expand_form_template drives the work: it checks the input, fetches the
 * template text by id, parses and checks it, then checks the data. Only after that does it fill
 * the placeholders, look for leftovers and insert the rows. Failures travel back as message text
 * for the caller. Nothing is cached here, so each lookup goes to the skill roots again.
 */
#include "agent/core/form_template.hpp"

#include <array>
#include <system_error>

#include "agent/core/text_measure.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace form_template_detail {

// Keys that may not stand beside template: {"template": "a/b", "title": "x"} is refused, so the
// structure has one source only.
constexpr std::array<const char*, 6> kHandWritten = {"title",    "description", "nav",
                                                     "sections", "fields",      "detail_table"};
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The ranges are spelled out, so the locale plays no part. A dot or a slash fails, which also
// rules out ".." as a part.
bool is_id_part(std::string_view part) {
  if (part.empty()) return false;
  for (const char c : part)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// The tables of a template: its detail_table, and each section holding a table member.
std::size_t count_tables(const Json& card) {
  // Presence alone counts, whatever the value: a detail_table of null is still one table, and
  // expand_form_template refuses it later when it inserts the rows.
  std::size_t count = card.contains("detail_table") ? 1 : 0;
  const auto sections = card.find("sections");
  if (sections != card.end() && sections->is_array())
    for (const Json& section : *sections)
      if (section.is_object() && section.contains("table")) ++count;
  return count;
}

// The table that takes the rows: the detail_table, else the first section's table.
Json* target_table(Json& card) {
  // Looks in the same places as count_tables. The caller has already refused two or more tables,
  // so the first one found is the only one.
  if (const auto table = card.find("detail_table"); table != card.end()) return &*table;
  const auto sections = card.find("sections");
  if (sections != card.end() && sections->is_array())
    for (Json& section : *sections)
      if (section.is_object())
        if (const auto table = section.find("table"); table != section.end()) return &*table;
  return nullptr;
}

// Gives back a failure message, or nothing on success. With n = "7", the text "No {{ n }}!" has
// open = 3 and close = 8; the three characters between them trim to "n", at becomes 10, and the
// result is "No 7!".
std::optional<std::string> substitute_text(std::string& text, const std::map<std::string, std::string>& vars,
                                           std::string_view id) {
  if (text.find("{{") == std::string::npos) return std::nullopt;
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string::npos) {
      out.append(text, at);
      break;
    }
    out.append(text, at, open - at);
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string::npos)
      return "模板 " + std::string(id) + "：存在未闭合的占位符 {{（原文 " + text + "）";
    const std::string name(
        base::trim_unicode_space(std::string_view(text).substr(open + 2, close - open - 2)));
    const auto found = vars.find(name);
    if (found == vars.end())
      return "模板 " + std::string(id) + "：引用了未提供的变量 {{" + name + "}}（data.vars 需提供）";
    // The value goes straight to the output and is not scanned again, so a "{{" inside it is not
    // expanded here.
    out += found->second;
    at = close + 2;
  }
  // The text is replaced only once every placeholder is filled; an early return leaves this string
  // as it was.
  text = std::move(out);
  return std::nullopt;
}

}  // namespace form_template_detail

bool is_form_template_id(std::string_view id) {
  const std::size_t slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  // The split is at the first slash, so "a/b/c" gives "a" and "b/c", and the second part fails on
  // its slash.
  return form_template_detail::is_id_part(id.substr(0, slash)) &&
         form_template_detail::is_id_part(id.substr(slash + 1));
}

std::optional<std::string> SkillFormTemplates::lookup(std::string_view id) const {
  // Only ids of the checked form reach the file system, so an id cannot lead outside a skill.
  if (!is_form_template_id(id)) return std::nullopt;
  const std::size_t slash = id.find('/');
  const std::string skill(id.substr(0, slash));
  const std::string name = std::string(id.substr(slash + 1)) + ".json";
  for (const auto& root : roots_) {
    const std::filesystem::path file = root / skill / "templates" / name;
    // A regular file only, opened without blocking: a FIFO or a folder of that name is passed over.
    auto text = base::read_stored_file(file);
    // Both layers of the result must hold a value; otherwise the search goes on to the next root.
    if (!text || !*text) continue;
    return std::move(**text);
  }
  return std::nullopt;
}

std::optional<std::string> substitute_placeholders(Json& value,
                                                   const std::map<std::string, std::string>& vars,
                                                   std::string_view template_id) {
  if (value.is_string())
    return form_template_detail::substitute_text(value.get_ref<std::string&>(), vars, template_id);
  if (value.is_object() || value.is_array()) {
    // Stops at the first failure, when earlier strings may already be replaced, so the caller
    // should drop the value then.
    for (Json& item : value)
      if (auto failure = substitute_placeholders(item, vars, template_id)) return failure;
  }
  return std::nullopt;
}

bool has_open_placeholder(const Json& value) {
  // Run after substitution, this finds "{{" that came in through the variables. It also catches
  // one formed by joining: "{{a}}{{b}}" with both values "{" becomes "{{".
  if (value.is_string()) return value.get_ref<const std::string&>().find("{{") != std::string::npos;
  if (value.is_object() || value.is_array()) {
    for (const Json& item : value)
      if (has_open_placeholder(item)) return true;
  }
  return false;
}

// Searches at any depth and not only inside tables; a rows member counts even when its value is
// null.
bool contains_rows_key(const Json& value) {
  if (value.is_object() && value.contains("rows")) return true;
  if (value.is_object() || value.is_array()) {
    for (const Json& item : value)
      if (contains_rows_key(item)) return true;
  }
  return false;
}

std::expected<Json, std::string> expand_form_template(const Json& input, const FormTemplateSource* source) {
  namespace d = form_template_detail;
  if (!input.is_object()) return std::unexpected("form_card 输入必须是 JSON 对象");
  const auto given = input.find("template");
  if (given == input.end()) {
    if (input.contains("data"))
      return std::unexpected("data 只能与 template 搭配（模板发卡）；手写表单不收 data");
    return input;
  }
  for (const char* key : d::kHandWritten)
    if (input.contains(key))
      return std::unexpected("template 模板发卡与手写字段 " + std::string(key) +
                             " 互斥：模板卡只发 template + data，结构以模板为准");
  if (!given->is_string()) return std::unexpected("template 须为字符串 id（形如 技能名/模板名）");
  const std::string& id = given->get_ref<const std::string&>();
  // Checked only after the hand-written path has returned, so such cards need no template source.
  if (!source) return std::unexpected("表单模板服务未装配，无法按模板发卡");
  if (id.find('/') == std::string::npos)
    return std::unexpected("template id 须为 <技能名>/<模板名>，收到 " + id);
  if (!is_form_template_id(id))
    return std::unexpected("template id 非法（两段，各段只允许字母/数字/_/-）：" + id);
  const std::optional<std::string> text = source->lookup(id);
  if (!text) return std::unexpected("未登记的表单模板：" + id + "（检查技能包 templates/ 目录）");

  // A view into text, which lives to the end of the function. Repeated byte order marks are all
  // removed before parsing.
  std::string_view body = *text;
  while (body.starts_with(d::kBom)) body.remove_prefix(d::kBom.size());
  auto parsed = base::parse_json_text(body, base::decode_json_value);
  if (!parsed) return std::unexpected("模板 " + id + " 不是合法 JSON：" + parsed.error().display());
  Json card = std::move(*parsed);
  if (!card.is_object()) return std::unexpected("模板 " + id + " 顶层必须是对象");
  // A template cannot name another template, so the expansion is a single step.
  if (card.contains("template") || card.contains("data"))
    return std::unexpected("模板 " + id + " 不得含 template/data 键");
  if (contains_rows_key(card))
    return std::unexpected("模板 " + id + " 不得携带 rows：行数据经 data.rows 注入");
  const std::size_t tables = d::count_tables(card);
  if (tables >= 2)
    return std::unexpected("模板 " + id + " 含 " + std::to_string(tables) + " 张表，行注入仅支持单表模板");

  // Stays an empty object when the input has no data, so both lookups below simply miss. A data of
  // null is refused, while vars or rows of null count as absent.
  Json data = Json::object();
  if (const auto found = input.find("data"); found != input.end()) {
    if (!found->is_object()) return std::unexpected("data 必须是对象");
    for (const auto& [name, member] : found->items())
      if (name != "vars" && name != "rows")
        return std::unexpected("data 只支持 vars/rows，收到多余键 " + name);
    data = *found;
  }
  std::map<std::string, std::string> vars;
  if (const auto found = data.find("vars"); found != data.end() && !found->is_null()) {
    if (!found->is_object()) return std::unexpected("data.vars 必须是对象");
    // A number is filled in as its JSON text, so 12 becomes "12"; booleans, null, arrays and
    // objects are refused.
    for (const auto& [name, value] : found->items()) {
      if (value.is_string())
        vars[name] = value.get<std::string>();
      else if (value.is_number())
        vars[name] = base::json::encode(value);
      else
        return std::unexpected("data.vars." + name + " 只支持字符串/数字");
    }
  }
  const Json* rows = nullptr;
  if (const auto found = data.find("rows"); found != data.end() && !found->is_null()) {
    if (!found->is_array()) return std::unexpected("data.rows 必须是二维数组");
    if (tables == 0) return std::unexpected("模板没有明细表，data.rows 不适用");
    // Points into the local copy data, which must not be changed before the rows are inserted.
    rows = &*found;
  } else if (tables > 0) {
    return std::unexpected("模板 " + id + " 含明细表，必须提供 data.rows 行数据");
  }

  if (auto failure = substitute_placeholders(card, vars, id)) return std::unexpected(std::move(*failure));
  if (has_open_placeholder(card))
    return std::unexpected("模板 " + id + " 替换后仍残留 {{ 占位符：vars 的值不得包含 {{ 模板语法");
  // The rows go in after both placeholder passes, so a cell that holds "{{" is kept as plain text.
  if (rows) {
    Json* table = d::target_table(card);
    if (!table || !table->is_object()) return std::unexpected("模板的明细表必须是对象");
    (*table)["rows"] = *rows;
  }
  return card;
}

}  // namespace agent
