/*
 * Profiles a delimited file in one pass. The tool's call moves the work to the blocking pool,
 * where data_describe checks the arguments, reads the file, takes the first record as the header
 * and adds the later ones to one ColumnStats per header field. A column's type is known only at
 * the end, so numeric and text statistics are gathered side by side and column_profile picks which
 * to report.
 */
#include "agent/tools/data_describe.hpp"

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "agent/tools/csv_reader.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/work_dir.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::data_describe_detail {

// The running totals of one column. min and max stay unset until a cell parses as a number.
// distinct and distinct_order grow together, one key in both, and column_profile relies on that
// when it looks up each ordered text.
struct ColumnStats {
  std::optional<double> min;
  std::optional<double> max;
  std::unordered_map<std::string, std::uint64_t> distinct;
  std::vector<std::string> distinct_order;  // first appearance, for a stable order among ties
  std::uint64_t count = 0;
  std::uint64_t empty = 0;
  std::uint64_t numeric = 0;
  double sum = 0;
};

// Setting bit 0x20 folds ASCII case. This is exact only because the words compared against consist
// of letters; among other characters it would also equate pairs such as '@' and '`'.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Does the whole text match the grammar?
bool matches_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view word = s.substr(i);
  // The words pass the grammar here, but parse_finite_number drops them afterwards because their
  // value is not finite, so such a cell counts as text.
  if (ascii_iequals(word, "inf") || ascii_iequals(word, "infinity") || ascii_iequals(word, "nan"))
    return true;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Digits on either side of the point will do: "5." and ".5" pass, while "." and a lone sign do
  // not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Trailing characters fail the match, so "12px" is text instead of 12.
  return i == s.size();
}

// Created once and kept for the life of the process. With it strtod_l reads '.' as the decimal
// point whatever locale the process has set.
locale_t c_locale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// JSON has no infinity or NaN. Finite cells can still add up to infinity: two cells of 1e308
// overflow the sum, which is then reported as null.
base::Json float_or_null(double v) { return std::isfinite(v) ? base::Json(v) : base::Json(nullptr); }

base::Json column_profile(const std::string& name, const ColumnStats& c) {
  base::Json p = base::Json::object();
  p["name"] = name;
  const std::uint64_t filled = c.count - c.empty;
  // Numeric means at least 80% of the non-empty cells parsed, in integer arithmetic: 4 of 5 gives
  // 400 >= 400 and passes, 3 of 4 gives 300 >= 320 and does not. An all-empty column is text.
  const bool numeric = filled > 0 && c.numeric * 100 >= filled * 80;
  p["type"] = numeric ? "numeric" : "text";
  p["count"] = c.count;
  p["empty"] = c.empty;
  if (numeric) {
    // Reading min and max without a check is sound here: filled is above zero, so passing the 80%
    // test means at least one number was seen.
    p["min"] = float_or_null(*c.min);
    p["max"] = float_or_null(*c.max);
    // The mean divides by the parsed cells only, not by count, and is rounded to three decimals: a
    // sum of 10 over 3 cells gives 3.333.
    p["mean"] = float_or_null(std::round(c.sum / static_cast<double>(c.numeric) * 1000.0) / 1000.0);
    p["sum"] = float_or_null(c.sum);
    return p;
  }
  p["distinct"] = c.distinct.size();
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  entries.reserve(c.distinct_order.size());
  for (const auto& text : c.distinct_order) entries.emplace_back(text, c.distinct.at(text));
  // The stable sort keeps equally frequent values in order of first appearance, so the top three
  // do not depend on the hash map's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  base::Json top = base::Json::array();
  for (std::size_t i = 0; i < entries.size() && i < 3; ++i) {
    top.push_back(base::Json{{"value", entries[i].first}, {"count", entries[i].second}});
  }
  p["top"] = std::move(top);
  return p;
}

// The call's work as a named type (coroutine frames hold no lambdas).
struct BlockingCall {
  base::Json args;
  const ToolContext* ctx;
  ToolCallResult operator()() { return data_describe(args, *ctx); }
};

}  // namespace agent::data_describe_detail

namespace agent {

namespace ddd = data_describe_detail;

std::optional<double> parse_finite_number(std::string_view text) {
  // The grammar check comes first because strtod alone would also take leading spaces, hexadecimal
  // numbers and a valid prefix of longer text.
  if (!ddd::matches_number(text)) return std::nullopt;
  const std::string s(text);
  const double value = ::strtod_l(s.c_str(), nullptr, ddd::c_locale());
  // Besides the named words, this drops overflow: "1e999" fits the grammar but becomes infinity.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

ToolOutput data_describe(const Json& args, const ToolContext& ctx) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
    return json_error("data_describe: 'path' is required");
  }
  auto path = resolve_work_path(args["path"].get<std::string>(), ctx);
  if (!path) return json_error("data_describe: " + path.error());

  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  // When the size cannot be read, the check is passed over and the read below reports the failure.
  if (!ec && size > kDataDescribeMaxBytes) {
    return json_error("data_describe: 文件 " + std::to_string(size / 1048576) + "MB 超过 " +
                      std::to_string(kDataDescribeMaxBytes / 1048576) + "MB 上限（先分段或用别的方式处理）");
  }

  char delimiter = ',';
  if (args.contains("delimiter") && args["delimiter"].is_string()) {
    const auto& d = args["delimiter"].get_ref<const std::string&>();
    // Only the first byte of the string is used; an empty string leaves the comma in place.
    if (!d.empty()) delimiter = d.front();
  }
  std::uint64_t sample_rows = 5;
  if (auto n = plain_unsigned(args.value("sample_rows", Json()))) sample_rows = *n;

  std::string text;
  {
    // Opened without blocking: a FIFO or a device in the file's place is refused at once.
    auto bytes = base::read_regular_file_text(*path);
    if (!bytes) return json_error("data_describe: 读取失败 " + bytes.error());
    // Invalid bytes are replaced before parsing, because names and cells end up in the JSON
    // result, which must be UTF-8. The reader views this string, so it has to outlive the loop
    // below.
    text = base::lossy_utf8(base::as_bytes(*bytes));
  }

  CsvReader reader(text, delimiter);
  auto header = reader.next_record();
  // The reader skips empty lines, so a file of nothing but line breaks has no header either.
  if (!header || header->empty()) return json_error("data_describe: 空文件或无表头");
  const std::size_t width = header->size();

  std::vector<ddd::ColumnStats> columns(width);
  Json sample_rows_json = Json::array();
  std::uint64_t rows = 0;
  while (auto record = reader.next_record()) {
    // The sample takes the whole record, untrimmed, including fields beyond the header's width
    // that the statistics leave out.
    if (sample_rows_json.size() < sample_rows) sample_rows_json.push_back(*record);
    ++rows;
    // A short record adds nothing to the columns it lacks, so a column's count can be lower than
    // rows. With three headers, the record "1,2" leaves the third column's count and empty
    // unchanged.
    for (std::size_t j = 0; j < width && j < record->size(); ++j) {
      ddd::ColumnStats& c = columns[j];
      ++c.count;
      const std::string_view cell = base::trim_unicode_space((*record)[j]);
      if (cell.empty()) {
        ++c.empty;
        continue;
      }
      if (auto value = parse_finite_number(cell)) {
        ++c.numeric;
        c.sum += *value;
        c.min = c.min ? std::min(*c.min, *value) : *value;
        c.max = c.max ? std::max(*c.max, *value) : *value;
      }
      // Numeric cells are recorded as text too, since the column may still turn out to be a text
      // column.
      const std::string key(cell);
      if (auto it = c.distinct.find(key); it != c.distinct.end()) {
        ++it->second;
      } else if (c.distinct.size() < kDistinctCap) {
        c.distinct.emplace(key, 1);
        c.distinct_order.push_back(key);
      }
    }
  }

  Json result = Json::object();
  result["rows"] = rows;
  Json profiles = Json::array();
  for (std::size_t j = 0; j < width; ++j) profiles.push_back(ddd::column_profile((*header)[j], columns[j]));
  result["columns"] = std::move(profiles);
  Json sample = Json::object();
  sample["headers"] = *header;
  sample["rows"] = std::move(sample_rows_json);
  result["sample"] = std::move(sample);
  return ToolOutput{std::move(result), true};
}

ToolSpec DataDescribeTool::spec() const {
  ToolSpec spec = tool_spec_new(
      "data_describe",
      "分析 CSV/TSV 数据：行数、每列类型与统计（数值列 min/max/mean/sum，文本列 distinct/top 值）+ 采样");
  Json params = Json::object();
  params["type"] = "object";
  Json props = Json::object();
  props["path"] = Json{{"type", "string"}, {"description", "CSV/TSV 路径（相对工作目录或绝对路径）"}};
  props["delimiter"] = Json{{"type", "string"}, {"description", "分隔符，默认 ','（TSV 用 '\\t'）"}};
  props["sample_rows"] = Json{{"type", "integer"}, {"default", 5}, {"description", "返回前若干行采样"}};
  params["properties"] = std::move(props);
  params["required"] = Json::array({"path"});
  ToolTraits traits;
  traits.capability = "fs:read";
  traits.group = "fs:read";
  traits.read_only = true;
  return tool_spec_with_traits(tool_spec_with_params(std::move(spec), std::move(params)), std::move(traits));
}

boost::asio::awaitable<ToolCallResult> DataDescribeTool::call(Json args, const ToolContext& ctx) {
  // The caller keeps the context alive until this call completes.
  // A named local: GCC 12 destroys aggregate temporaries of an await expression twice.
  data_describe_detail::BlockingCall work{std::move(args), &ctx};
  ToolCallResult result = co_await base::run_blocking(pool_, std::move(work));
  co_return result;
}

}  // namespace agent
