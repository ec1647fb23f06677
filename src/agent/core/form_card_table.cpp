// The detail table of a form card: columns, cascaded option groups between columns, pre-filled rows
// and the table's limits.
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "agent/core/form_card.hpp"
#include "agent/core/form_card_rules.hpp"
#include "agent/core/text_measure.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace form_card_table_detail {

namespace r = form_card_rules;

constexpr std::size_t kMaxColumns = 16;
constexpr std::size_t kMaxGroups = 8;
constexpr std::size_t kMaxRows = 50;
constexpr std::uint64_t kMaxWidth = 2000;
constexpr std::size_t kCellChars = 4000;
// Types are matched exactly, including case. The same array feeds the list in the error message,
// so a type added here is both accepted and reported. The field type `switch` is not a column
// type.
constexpr std::array<std::string_view, 7> kColumnTypes = {"text",   "number",   "money",   "date",
                                                          "select", "textarea", "readonly"};

bool is_column_type(std::string_view type) {
  for (const auto t : kColumnTypes)
    if (t == type) return true;
  return false;
}

std::string column_types() {
  return r::join(std::vector<std::string>(kColumnTypes.begin(), kColumnTypes.end()), "/");
}

// One column; `at` is "L.columns[n]".
std::expected<TableColumn, std::string> parse_column(const Json& item, const std::string& at,
                                                     std::set<std::string>& column_keys) {
  TableColumn column;
  // Read without a length cut, so that an overlong key fails is_snake_key instead of being
  // shortened into a different key that might clash with another column.
  column.key = r::trimmed_member(item, "key", std::string::npos);
  if (!r::is_snake_key(column.key)) return std::unexpected(at + ".key 非法（需 snake_case）：" + column.key);
  // The set belongs to one table, so a column may share its key with a card field or with a column
  // of another table.
  if (!column_keys.insert(column.key).second) return std::unexpected(at + ".key 表内重复：" + column.key);
  const std::string named = at + "（" + column.key + "）";
  column.label = r::trimmed_member(item, "label", std::string::npos);
  if (column.label.empty()) return std::unexpected(named + "缺少 label");
  // A long label is shortened rather than refused: 30 characters become 24. The empty check above
  // runs first, on the trimmed text.
  column.label = std::string(first_chars(column.label, r::kLabelChars));
  const std::string* type = r::string_member(item, "type");
  if (!type || !is_column_type(*type))
    return std::unexpected(at + ".type 非法：" + (type ? *type : std::string()) + "（合法值：" +
                           column_types() + "）");
  column.type = *type;
  if (const Json* options = r::member(item, "options"); options && options->is_array()) {
    if (options->size() > r::kMaxOptions)
      return std::unexpected(at + ".options 超过上限 " + r::n(r::kMaxOptions) + " 个");
    column.options = form_option_texts(*options);
  }
  // A blank name counts as no name at all. Trimming also lets " kind " find the column `kind` when
  // parse_detail_table resolves it.
  if (const std::string* follow = r::string_member(item, "options_follow")) {
    const std::string_view trimmed = base::trim_unicode_space(*follow);
    if (!trimmed.empty()) column.options_follow = std::string(trimmed);
  }
  // An options_map that is missing or not an object takes the else branch. Whichever branch
  // succeeds, the column leaves with both options_follow and options_map set or with neither, and
  // parse_detail_table relies on that when it dereferences them.
  const Json* map = r::member(item, "options_map");
  if (map && map->is_object()) {
    if (map->empty()) return std::unexpected(named + "options_map 不能为空");
    if (map->size() > kMaxGroups)
      return std::unexpected(named + "options_map 超过上限 " + r::n(kMaxGroups) + " 组");
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& [name, options] : map->items()) {
      const std::string group = named + "options_map[" + name + "]";
      if (!options.is_array()) return std::unexpected(group + " 不是数组");
      if (options.empty()) return std::unexpected(group + " 选项为空");
      if (options.size() > r::kMaxOptions)
        return std::unexpected(group + " 超过上限 " + r::n(r::kMaxOptions) + " 个");
      // form_option_texts turns blank and non-string elements into empty texts, so the loop below
      // catches both kinds with one test.
      std::vector<std::string> texts = form_option_texts(options);
      for (const auto& text : texts)
        if (text.empty()) return std::unexpected(group + " 有空选项");
      groups.insert_or_assign(name, std::move(texts));
    }
    if (!column.options_follow) return std::unexpected(named + "options_follow 与 options_map 必须成对给出");
    if (!column.options.empty())
      return std::unexpected(named + "级联列的 options 与 options_follow/options_map 互斥（二选一）");
    if (column.type != "select") return std::unexpected(named + "只有 select 列支持级联选项");
    column.options_map = std::move(groups);
  } else {
    if (column.options_follow) return std::unexpected(named + "options_follow 与 options_map 必须成对给出");
    // A select without groups needs its own list to choose from. An `options` value that is not an
    // array was skipped above and left the list empty, so it ends here too.
    if (column.type == "select" && column.options.empty())
      return std::unexpected(named +
                             "为 select 类型，必须给非空 options（或级联 options_follow/options_map）");
  }
  // The clamp comes before the narrowing cast. A width of 5000 becomes 2000, while 4294967396 cast
  // directly to 32 bits would wrap to 100. A width that is not a non-negative integer leaves the
  // member as it was.
  if (const auto width = r::count_member(item, "width"))
    column.width = static_cast<std::uint32_t>(std::min(*width, kMaxWidth));
  column.required = r::flag_member(item, "required");
  return column;
}

// The index of the first column with `key`.
std::optional<std::size_t> column_index(const std::vector<TableColumn>& columns, std::string_view key) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].key == key) return i;
  return std::nullopt;
}

}  // namespace form_card_table_detail

// Reads the table in stages, each relying on the one before: key, columns, links between columns,
// rows, then limits and the sum and group columns. The first broken rule ends the read. Positions
// in messages count from 1. `keys` is shared across the card and keeps this table's key even if a
// later stage fails.
std::expected<TableSpec, std::string> parse_detail_table(std::string_view label_view, const Json& input,
                                                         const std::string& default_key, FormKeySet& keys) {
  namespace d = form_card_table_detail;
  namespace r = form_card_rules;
  const std::string label(label_view);
  TableSpec table;
  table.key = r::trimmed_member(input, "key", std::string::npos);
  if (table.key.empty()) {
    // The default key skips the format check but not the duplicate check below, so it can still
    // clash with a field that already uses that name.
    table.key = default_key;
  } else if (!r::is_snake_key(table.key)) {
    return std::unexpected(label + ".key 非法（需 snake_case，≤" + r::n(r::kMaxKeyChars) + " 字）：" +
                           table.key);
  }
  if (!keys.insert(table.key).second) return std::unexpected(label + ".key 与已有字段/表重复：" + table.key);

  const Json* columns = r::member(input, "columns");
  if (!columns || !columns->is_array()) return std::unexpected(label + ".columns 缺失或不是数组");
  if (columns->empty()) return std::unexpected(label + ".columns 不能为空");
  if (columns->size() > d::kMaxColumns)
    return std::unexpected(label + ".columns 超过上限 " + r::n(d::kMaxColumns) + " 列");
  std::set<std::string> column_keys;
  for (std::size_t i = 0; i < columns->size(); ++i) {
    auto column = d::parse_column((*columns)[i], label + ".columns[" + r::n(i + 1) + "]", column_keys);
    if (!column) return std::unexpected(column.error());
    table.columns.push_back(std::move(*column));
  }

  // Each cascaded column's followed column.
  std::vector<std::optional<std::size_t>> followed(table.columns.size());
  // Links are resolved in a second pass because a column may follow one that stands later in the
  // list. The index is kept per column, so the row loop needs no search by key; it stays empty for
  // columns without groups.
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const TableColumn& column = table.columns[i];
    if (!column.options_follow || !column.options_map) continue;
    const std::string named = label + ".columns[" + r::n(i + 1) + "]（" + column.key + "）";
    const auto target = d::column_index(table.columns, *column.options_follow);
    if (!target) return std::unexpected(named + "options_follow 引用不存在的列：" + *column.options_follow);
    if (*target == i) return std::unexpected(named + "options_follow 不能引用自己");
    const TableColumn& source = table.columns[*target];
    // Group names can be checked only when the followed column has a fixed list. With options A
    // and B, a group C is refused, but a missing group B is accepted here and matters only when a
    // row uses it. A text column or another cascaded column skips this check.
    if (source.type == "select" && !source.options.empty()) {
      for (const auto& [group, options] : *column.options_map) {
        if (std::find(source.options.begin(), source.options.end(), group) == source.options.end())
          return std::unexpected(named + "options_map 键 " + group + " 不在跟随列 " + *column.options_follow +
                                 " 的 options 内");
      }
    }
    followed[i] = target;
  }

  if (const Json* rows = r::member(input, "rows"); rows && rows->is_array()) {
    if (rows->size() > d::kMaxRows)
      return std::unexpected(label + ".rows 超过上限 " + r::n(d::kMaxRows) + " 行（大批量请分批发卡）");
    for (std::size_t ri = 0; ri < rows->size(); ++ri) {
      const Json& row = (*rows)[ri];
      const std::string at = label + ".rows[" + r::n(ri + 1) + "]";
      if (!row.is_array()) return std::unexpected(at + " 不是数组");
      // Equal lengths are what make the indexing below valid, both for table.columns[ci] and for
      // the followed cell in the same row.
      if (row.size() != table.columns.size())
        return std::unexpected(at + " 有 " + r::n(row.size()) + " 个单元格，与列数 " +
                               r::n(table.columns.size()) + " 不一致");
      for (std::size_t ci = 0; ci < row.size(); ++ci) {
        const Json& cell = row[ci];
        // A null cell is an empty one and passes before the group lookup, whatever the followed
        // cell holds. This also applies to required columns.
        if (cell.is_null()) continue;
        const TableColumn& column = table.columns[ci];
        const std::vector<std::string>* options = &column.options;
        if (followed[ci]) {
          // The followed cell of the same row picks the option list. With groups A: [x] and B:
          // [y], the row ["A", "x"] is checked against [x], and ["C", "x"] fails for want of a
          // group. A followed cell that is null or not a string looks up the empty name.
          const Json& source = row[*followed[ci]];
          const std::string value =
              source.is_string() ? std::string(base::trim_unicode_space(source.get_ref<const std::string&>()))
                                 : std::string();
          const auto group = column.options_map->find(value);
          if (group == column.options_map->end())
            return std::unexpected(at + "." + column.key + "：跟随列 " + *column.options_follow + " 的值 " +
                                   value + " 没有对应的 options_map 组");
          options = &group->second;
        }
        if (auto message = check_field_value(column.key, column.type, *options, cell, d::kCellChars))
          return std::unexpected(at + "." + column.key + "：" + *message);
      }
      // The row is stored as it was given; trimming served only the group lookup.
      table.rows.push_back(row.get<std::vector<Json>>());
    }
  }

  table.max_rows = d::kMaxRows;
  // A max_rows that is not a non-negative integer, such as "10" or -1, falls back to 50. A
  // readable number outside 1 to 50 is an error, so 0 and 51 are refused rather than clamped.
  if (r::member(input, "max_rows")) table.max_rows = r::count_member(input, "max_rows").value_or(d::kMaxRows);
  if (table.max_rows < 1 || table.max_rows > d::kMaxRows)
    return std::unexpected(label + ".max_rows 须在 1~" + r::n(d::kMaxRows));
  table.min_rows = r::count_member(input, "min_rows").value_or(0);
  if (table.min_rows > table.max_rows) return std::unexpected(label + ".min_rows 不能大于 max_rows");
  // The earlier limit of 50 rows does not cover a smaller max_rows: 12 rows with max_rows 10 pass
  // there and fail here.
  if (table.rows.size() > table.max_rows)
    return std::unexpected(label + ".rows 共 " + r::n(table.rows.size()) +
                           " 行，超过 max_rows=" + r::n(table.max_rows));

  // The name must equal a column key exactly. An empty string is therefore an error, since no
  // column has an empty key; leaving the member out is the way to have no sum.
  if (const std::string* sum = r::string_member(input, "row_sum")) {
    const auto index = d::column_index(table.columns, *sum);
    if (!index) return std::unexpected(label + ".row_sum 引用了不存在的列：" + *sum);
    const std::string& type = table.columns[*index].type;
    if (type != "money" && type != "number")
      return std::unexpected(label + ".row_sum 列 " + *sum + " 不是数值列（number/money）");
    table.row_sum = *sum;
  }
  // Grouping needs a text or select column, so the same column cannot serve as both row_sum and
  // group_by.
  if (const std::string* group = r::string_member(input, "group_by")) {
    const auto index = d::column_index(table.columns, *group);
    if (!index) return std::unexpected(label + ".group_by 引用了不存在的列：" + *group);
    const std::string& type = table.columns[*index].type;
    if (type != "text" && type != "select")
      return std::unexpected(label + ".group_by 列 " + *group + " 须为 select/text（分组依据）");
    table.group_by = *group;
  }
  table.allow_add_rows = r::flag_member(input, "allow_add_rows");
  return table;
}

}  // namespace agent
