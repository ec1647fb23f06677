/*
 * Reads one workbook into a JSON record of cell texts, sheet by sheet, under limits that keep both
 * memory and output bounded. A call checks the file size, picks an opener by extension or by
 * trying the formats, and asks for each sheet's cells within a window. SheetCells tracks the full
 * used range but keeps only cells near its top-left corner, while CellTextBuilder keeps a capped
 * head of a text and counts the rest. Sheets are then turned into rows in workbook order, drawing
 * on one row budget and one text budget, so earlier sheets can leave later ones unread.
 */
#include "agent/office/spreadsheet.hpp"
#include "agent/office/office_text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "base/os_error.hpp"

namespace agent::office::spreadsheet_detail {

using base::Json;

constexpr std::uint64_t kMiB = 1'048'576;

std::string positional(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation without a precision gives the shortest digits that read back to v.
  char buf[400];
  // 400 bytes are enough for any finite double in this notation: at most 309 integer digits, or
  // roughly 325 decimals, plus sign and point.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

// Whole numbers print as integers, so 2.0 gives "2" and 2.5 gives "2.5". The upper bound is
// exclusive because 2^63 does not fit int64 and casting it would be undefined; -2^63 does fit. A
// whole value beyond the range, such as 1e19, goes to positional.
std::string float_text(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isfinite(v) && std::trunc(v) == v && v >= -kTwo63 && v < kTwo63) {
    return std::to_string(static_cast<std::int64_t>(v));  // -0.0 gives "0"
  }
  return positional(v);
}

const char* error_name(CellError e) {
  switch (e) {
    case CellError::Div0:
      return "Div0";
    case CellError::NA:
      return "NA";
    case CellError::Name:
      return "Name";
    case CellError::Null:
      return "Null";
    case CellError::Num:
      return "Num";
    case CellError::Ref:
      return "Ref";
    case CellError::Value:
      return "Value";
    case CellError::GettingData:
      return "GettingData";
  }
  return "Value";
}

enum class Format { Xls, Xlsx, Xlsb, Ods };

// An opener's own error is passed on unchanged; the last return is reached only for a value
// outside the enum.
base::Result<std::unique_ptr<Workbook>> open_as(Format format, const std::filesystem::path& path,
                                                std::size_t cell_chars) {
  switch (format) {
    case Format::Xls:
      return open_xls_workbook(path, cell_chars);
    case Format::Xlsx:
      return open_xlsx_workbook(path, cell_chars);
    case Format::Xlsb:
      return open_xlsb_workbook(path, cell_chars);
    case Format::Ods:
      return open_ods_workbook(path, cell_chars);
  }
  return base::fail("无法识别文件格式");
}

// A known extension decides the format alone: if that opener fails, no other is tried. The
// comparison is case-sensitive, so "a.XLSX", like a name with no extension or only a leading dot,
// goes to the loop, where the first format that opens wins and the single errors are dropped.
base::Result<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path,
                                                      std::size_t cell_chars) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  if (ext == "xls" || ext == "xla") return open_as(Format::Xls, path, cell_chars);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return open_as(Format::Xlsx, path, cell_chars);
  if (ext == "xlsb") return open_as(Format::Xlsb, path, cell_chars);
  if (ext == "ods") return open_as(Format::Ods, path, cell_chars);
  for (const Format format : {Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods}) {
    if (auto book = open_as(format, path, cell_chars)) return book;
  }
  return base::fail("无法识别文件格式", base::ErrorKind::Parse);
}

// What is left of the call's character budget for cell texts.
struct TextBudget {
  // Reaching 0 does not set `spent` by itself: a text that fits exactly leaves 0, and the next
  // non-empty text is then cut and sets it.
  std::size_t left;
  bool spent = false;  // a text was cut for it: nothing more is taken
};

// The kept head of a value's text and the characters of the whole text.
std::pair<std::string, std::size_t> text_parts(const CellValue& value) {
  // Capped texts are taken apart here and not through cell_text, which would add its own cut note
  // and so spoil the count that budgeted_text compares.
  const CellText* text = std::get_if<CellText>(&value);
  if (const auto* date = std::get_if<IsoDateTime>(&value)) text = &date->text;
  if (const auto* span = std::get_if<IsoDuration>(&value)) text = &span->text;
  if (text != nullptr) return {std::string(text->view()), text->chars};
  std::string plain = cell_text(value);
  const std::size_t chars = char_count(plain);
  return {std::move(plain), chars};
}

// A cell's text within the budget: whole when it is whole and fits, else what fits of its head
// followed by the note with the whole text's length. The note counts toward the budget.
std::string budgeted_text(const CellValue& value, TextBudget& budget) {
  auto [head, whole] = text_parts(value);
  const std::size_t head_chars = char_count(head);
  if (head_chars == whole && whole <= budget.left) {
    budget.left -= whole;
    // The move is needed for speed: `head` is a structured binding, which a plain return would
    // copy.
    return std::move(head);
  }
  // With 5 characters left, an 8-character text yields its first 5 and the note. Its cost is above
  // 5, so the budget drops to 0 and is spent. A text cut only by the cell cap also passes here,
  // but leaves the budget open if head and note fit with room to spare.
  std::string cut = with_cut_note(char_prefix(head, std::min(head_chars, budget.left)), whole);
  const std::size_t cost = char_count(cut);
  budget.left = budget.left > cost ? budget.left - cost : 0;
  if (budget.left == 0) budget.spent = true;
  return cut;
}

// Shortens only what the record shows; sheets are still looked up by their full name.
std::string label(std::string_view text) { return std::string(char_prefix(text, kSheetLabelCharCap)); }

// Entry of a read sheet: its rows cut to `row_limit`, `max_cols` and the text budget, cells as
// texts. The rows end after the one in which the budget was spent.
Json sheet_entry(const std::string& name, const SheetCells& sheet, std::size_t row_limit,
                 std::size_t max_cols, TextBudget& budget, std::size_t& rows_taken) {
  std::uint64_t height = 0, width = 0;
  if (!sheet.empty()) {
    // Computed in 64 bits because a range from row 0 to the largest 32-bit row has 2^32 rows,
    // which would wrap to 0.
    height = std::uint64_t{sheet.last_row()} - sheet.first_row() + 1;
    width = std::uint64_t{sheet.last_col()} - sheet.first_col() + 1;
  }
  const auto row_cap = static_cast<std::size_t>(std::min<std::uint64_t>(height, row_limit));
  const auto cols = static_cast<std::size_t>(std::min<std::uint64_t>(width, max_cols));
  // The value at each place of the window; a later duplicate wins.
  std::vector<const CellValue*> grid(row_cap * cols, nullptr);
  for (const auto& cell : sheet.cells()) {
    const std::uint64_t r = cell.row - sheet.first_row();
    const std::uint64_t c = cell.col - sheet.first_col();
    // Needed because the sheet may still hold cells that fell out of the window and have not been
    // pruned. The differences above cannot wrap, as the first row and column are the minimum over
    // all added cells.
    if (r < row_cap && c < cols)
      grid[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c)] = &cell.value;
  }
  Json data = Json::array();
  rows_taken = 0;
  for (std::size_t r = 0; r < row_cap && !budget.spent; ++r) {
    Json row = Json::array();
    for (std::size_t c = 0; c < cols; ++c) {
      const CellValue* value = grid[r * cols + c];
      if (value == nullptr) {
        // Empty places get an empty string so that every row has the same number of columns.
        row.push_back(std::string());
      } else {
        row.push_back(budget.spent ? std::string(kSheetTextSpentMark) : budgeted_text(*value, budget));
      }
    }
    data.push_back(std::move(row));
    ++rows_taken;
  }
  Json entry = Json::object();
  entry["name"] = label(name);
  entry["rows_total"] = height;
  entry["cols_total"] = width;
  // The budget is tested separately because it can run out in the last row, when no row is missing
  // but cell texts are. A sheet of 5000 rows read with a limit of 100 reports rows_total 5000,
  // holds 100 rows and is truncated.
  entry["truncated"] = rows_taken < height || width > max_cols || budget.spent;
  entry["data"] = std::move(data);
  return entry;
}

}  // namespace agent::office::spreadsheet_detail

namespace agent::office {

using base::Json;

// `head` is declared before `chars`, so it is initialised first; the count must use *head because
// `text` has already been moved from.
CellText::CellText(std::string text)
    : head(std::make_shared<const std::string>(std::move(text))), chars(char_count(*head)) {}

CellText capped_cell_text(std::string_view text, std::size_t cap) {
  CellTextBuilder builder(cap);
  builder.append(text);
  return builder.take();
}

// With a cap of 5, the pieces "abc" and "defg" leave the head "abcde" and a total of 7. The test
// before the subtraction keeps the unsigned room from wrapping once the head is full.
void CellTextBuilder::append(std::string_view piece) {
  const std::size_t chars = char_count(piece);
  if (head_chars_ < cap_) {
    const std::string_view kept = char_prefix(piece, cap_ - head_chars_);
    head_.append(kept);
    head_chars_ += std::min(chars, cap_ - head_chars_);
  }
  chars_ += chars;
}

// Counts `c` as one whole character, so it must not be a single byte of a multi-byte sequence.
void CellTextBuilder::append(std::size_t count, char c) {
  const std::size_t kept = head_chars_ < cap_ ? std::min(count, cap_ - head_chars_) : 0;
  head_.append(kept, c);
  head_chars_ += kept;
  chars_ += count;
}

void CellTextBuilder::clear() {
  head_.clear();
  head_chars_ = 0;
  chars_ = 0;
}

CellText CellTextBuilder::take() {
  // A moved-from string has an unspecified content, so the clear that follows is what makes the
  // builder ready for the next text.
  CellText text(std::make_shared<const std::string>(std::move(head_)), chars_);
  clear();
  return text;
}

// A cell above or left of the range would become the new corner, so it counts as inside on that
// axis. Before the first cell, any place is kept unless the window is empty.
bool SheetCells::keeps(std::uint32_t row, std::uint32_t col) const {
  if (!any_) return keep_.rows > 0 && keep_.cols > 0;
  const bool row_in = row < first_row_ || std::uint64_t{row} - first_row_ < keep_.rows;
  const bool col_in = col < first_col_ || std::uint64_t{col} - first_col_ < keep_.cols;
  return row_in && col_in && keep_.rows > 0 && keep_.cols > 0;
}

void SheetCells::note(std::uint32_t row, std::uint32_t col) {
  if (!any_) {
    first_row_ = last_row_ = row;
    first_col_ = last_col_ = col;
    any_ = true;
    return;
  }
  first_row_ = std::min(first_row_, row);
  last_row_ = std::max(last_row_, row);
  first_col_ = std::min(first_col_, col);
  last_col_ = std::max(last_col_, col);
}

void SheetCells::add(std::uint32_t row, std::uint32_t col, CellValue value) {
  const bool kept = keeps(row, col);
  note(row, col);
  // The range has already grown, so a dropped cell still counts in the totals. Dropping is final
  // but correct: the corner only moves up or left, so a cell outside the window can never come
  // back into it.
  if (!kept) return;
  cells_.push_back({row, col, std::move(value)});
  // The window moves up or left when an earlier cell turns up; drop what fell out of it.
  const std::uint64_t area =
      std::min<std::uint64_t>(keep_.rows, UINT32_MAX) * std::min<std::uint64_t>(keep_.cols, UINT32_MAX);
  // Pruning leaves at most one cell per place, so at least `area` more must arrive before the next
  // one, which keeps the sorting cost spread out. A 100 by 20 window prunes above 5024 cells. The
  // clamps keep the product and its doubling within 64 bits.
  if (cells_.size() > 2 * std::min<std::uint64_t>(area, std::uint64_t{1} << 40) + 1024) prune();
}

// Leaves the cells sorted by row and column. Later additions go behind them, so the last cell at a
// place is still the newest one, as sheet_entry relies on. The sort must be stable for the same
// reason.
void SheetCells::prune() {
  std::erase_if(cells_, [&](const Cell& c) {
    return std::uint64_t{c.row} - first_row_ >= keep_.rows || std::uint64_t{c.col} - first_col_ >= keep_.cols;
  });
  // A cell given again at its place replaces the earlier one: keep the last of each place, or a
  // sheet that names one place over and over would prune on every cell without shrinking.
  std::ranges::stable_sort(
      cells_, [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    // Skips a cell when the next one has the same place, so for places A, A, B the second A moves
    // to index 0 and B to index 1.
    if (i + 1 < cells_.size() && cells_[i + 1].row == cells_[i].row && cells_[i + 1].col == cells_[i].col)
      continue;
    if (kept != i) cells_[kept] = std::move(cells_[i]);
    ++kept;
  }
  cells_.resize(kept);
}

std::string cell_text(const CellValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return spreadsheet_detail::float_text(v); }
    std::string operator()(const CellText& v) const { return text(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    // Dates stay serial numbers, for example "45000.5"; no calendar date is worked out.
    std::string operator()(DateSerial v) const { return spreadsheet_detail::positional(v.serial); }
    std::string operator()(const IsoDateTime& v) const { return text(v.text); }
    std::string operator()(const IsoDuration& v) const { return text(v.text); }
    static std::string text(const CellText& v) {
      const std::string_view head = v.view();
      // Fewer characters in the head than in the count is the only sign that a text was cut.
      return char_count(head) < v.chars ? with_cut_note(head, v.chars) : std::string(head);
    }
    std::string operator()(CellError v) const {
      return std::string("#ERR:") + spreadsheet_detail::error_name(v);
    }
  };
  return std::visit(Visitor{}, value);
}

bool is_date_format(std::uint32_t id, std::string_view code) {
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58))
    return true;
  // Below 164 the id alone decides and the code is ignored.
  if (id < 164) return false;
  // Custom codes: date or time letters outside quoted text, escapes and bracketed sections
  // (colours, conditions, locales), in the first section only.
  bool quoted = false;
  int bracket = 0;
  std::string_view rest = code;
  if (rest.find("General") != std::string_view::npos || rest.find("general") != std::string_view::npos)
    return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (quoted) {
      quoted = c != '"';
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Skips the character after an escape, a width space or a fill mark, so the d in "\d" or
      // "_d" is not taken for a day.
      ++i;
    } else if (c == '[') {
      // [h], [mm] and [ss] are elapsed times.
      const std::size_t close = rest.find(']', i);
      // Without a closing bracket this is empty, so the section is not taken for an elapsed time.
      const std::string_view inside = rest.substr(i + 1, close == std::string_view::npos ? 0 : close - i - 1);
      if (!inside.empty() && std::ranges::all_of(inside, [](char x) {
            return x == 'h' || x == 'H' || x == 'm' || x == 'M' || x == 's' || x == 'S';
          })) {
        return true;
      }
      // Letters count only at depth 0, so the d of "[Red]0.00" does not make it a date.
      ++bracket;
    } else if (c == ']') {
      // Held at 0 so that a stray closing bracket does not make the scan ignore the letters after
      // it.
      bracket = std::max(bracket - 1, 0);
    } else if (c == ';') {
      break;
    } else if (bracket == 0) {
      switch (c) {
        case 'd':
        case 'D':
        case 'm':
        case 'M':
        case 'y':
        case 'Y':
        case 'h':
        case 'H':
        case 's':
        case 'S':
          return true;
        default:
          break;
      }
    }
  }
  return false;
}

base::Result<Json> spreadsheet_read(const std::filesystem::path& path, std::size_t max_rows,
                                    std::size_t max_cols, SheetTextCaps caps) {
  struct stat st;
  // The size is checked before any opener touches the file; a file of exactly the limit is
  // accepted.
  if (::stat(path.c_str(), &st) != 0)
    return base::fail("读取文件信息失败: " + base::os_error_text(errno), base::ErrorKind::Io);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kSpreadsheetSizeLimit) {
    return base::fail(
        fill_text("文件约 {}MB，超过 {}MB 读上限（可能并非表格数据或已损坏，已拒读）",
                  size / spreadsheet_detail::kMiB, kSpreadsheetSizeLimit / spreadsheet_detail::kMiB),
        base::ErrorKind::InvalidInput);
  }
  auto book = spreadsheet_detail::open_workbook(path, caps.cell);
  if (!book) return base::fail("打开失败: " + book.error().text(), book.error().kind);
  const std::vector<std::string> names = (*book)->sheet_names();
  if (names.size() > kMaxSheets) {
    return base::fail(
        fill_text("工作表数量 {} 超过 {} 上限（疑似构造文件，已拒读）", names.size(), kMaxSheets),
        base::ErrorKind::InvalidInput);
  }
  std::size_t budget = kSheetRowBudget;
  spreadsheet_detail::TextBudget text_budget{caps.total};
  bool truncated = false;
  Json sheets = Json::array();
  for (const auto& name : names) {
    if (budget == 0 || text_budget.spent) {
      Json entry = Json::object();
      entry["name"] = spreadsheet_detail::label(name);
      entry["truncated"] = true;
      entry["data"] = Json::array();
      entry["note"] = "输出预算耗尽，未读取";
      sheets.push_back(std::move(entry));
      truncated = true;
      continue;
    }
    // With max_rows 1500 and the budget at 2000, a first sheet of 1500 rows leaves 500 for the
    // second; if that uses them all, the third is listed unread. The same limit goes to the reader
    // as its window, so it need not keep rows that will not be shown.
    const std::size_t row_limit = std::min(max_rows, budget);
    auto cells = (*book)->sheet_cells(name, CellWindow{row_limit, max_cols});
    // A sheet that cannot be read gets an error entry, uses no budget and does not stop the
    // others.
    if (!cells) {
      Json entry = Json::object();
      entry["name"] = spreadsheet_detail::label(name);
      entry["error"] = spreadsheet_detail::label(cells.error().text());
      sheets.push_back(std::move(entry));
      continue;
    }
    std::size_t taken = 0;
    Json entry = spreadsheet_detail::sheet_entry(name, *cells, row_limit, max_cols, text_budget, taken);
    // Cannot wrap, since the rows taken never exceed row_limit, which is at most the budget.
    budget -= taken;
    // The record's flag stands for the shared budgets: a sheet cut by max_rows or max_cols while
    // budget remains is marked only in its own entry.
    if (taken < entry["rows_total"].get<std::uint64_t>() && budget == 0) truncated = true;
    if (text_budget.spent) truncated = true;
    sheets.push_back(std::move(entry));
  }
  Json record = Json::object();
  record["sheets"] = std::move(sheets);
  if (truncated) record["truncated"] = true;
  return record;
}

}  // namespace agent::office
