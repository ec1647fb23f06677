// ODS workbooks: content.xml of the OpenDocument package, read with the streaming XML reader.
// Repeated rows and cells are counted, and only cells that hold a value are kept; the cells of a
// repetition share one copy of its text.
#include <charconv>

#include "agent/office/office_text.hpp"
#include "agent/office/spreadsheet.hpp"
#include "agent/office/xml_stream.hpp"
#include "agent/office/zip_package.hpp"

namespace agent::office::ods_workbook_detail {

constexpr std::string_view kPrefix = "ODS 格式错误：";
// Spreadsheet grid bounds; positions beyond them hold no cells.
constexpr std::uint64_t kMaxRows = 1'048'576;
constexpr std::uint64_t kMaxCols = 16'384;

base::Error prefixed(const base::Error& e) { return base::Error(e.kind, std::string(kPrefix) + e.text()); }

std::uint64_t repeat_count(const char* text) {
  if (text == nullptr) return 1;
  std::uint64_t v = 0;
  const std::string_view s = text;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v > 0 ? v : 1;
}

std::optional<double> parse_double(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Sheet {
  std::string name;
  SheetCells cells;
};

base::Result<std::vector<Sheet>> read_content(std::string_view content, CellWindow keep,
                                              std::size_t cell_chars);

// content.xml is read once, at the first sheet asked for; later sheets use the same pass. The
// first sheet's window is the widest one of the call (the shared budget only shrinks).
class OdsWorkbook final : public Workbook {
 public:
  OdsWorkbook(std::string content, std::vector<std::string> names, std::size_t cell_chars)
      : content_(std::move(content)), names_(std::move(names)), cell_chars_(cell_chars) {}
  std::vector<std::string> sheet_names() const override { return names_; }
  base::Result<SheetCells> sheet_cells(std::string_view name, CellWindow keep) override {
    if (!sheets_) {
      auto sheets = read_content(content_, keep, cell_chars_);
      if (!sheets) return base::fail(prefixed(sheets.error()));
      sheets_ = std::move(*sheets);
      content_.clear();
    }
    for (auto& sheet : *sheets_) {
      if (sheet.name == name) return sheet.cells;
    }
    return base::fail(std::string(kPrefix) + "工作表不存在: " + std::string(name));
  }

 private:
  std::string content_;
  std::vector<std::string> names_;
  std::size_t cell_chars_;
  std::optional<std::vector<Sheet>> sheets_;
};

// Walks content.xml, keeping the cells of every table.
class ContentReader {
 public:
  ContentReader(CellWindow keep, std::size_t cell_chars)
      : keep_(keep), cell_chars_(cell_chars), text_(cell_chars) {}
  std::vector<Sheet> sheets;

  void start(std::string_view el, const XmlAttributes& a) {
    if (el == "table" && depth_in_table_ == 0) {
      sheets.push_back({a.get("name") != nullptr ? a.get("name") : "", SheetCells(keep_)});
      row_ = 0;
      depth_in_table_ = 1;
      return;
    }
    if (depth_in_table_ == 0) return;
    ++depth_in_table_;
    if (el == "table" || (in_cell_ && el == "annotation")) {
      ++skip_depth_;  // nested tables (subtables) and comments hold no cell text
    }
    if (skip_depth_ > 0) return;
    if (el == "table-row") {
      row_repeat_ = repeat_count(a.get("number-rows-repeated"));
      col_ = 0;
      row_cells_.clear();
    } else if (el == "table-cell" || el == "covered-table-cell") {
      in_cell_ = true;
      col_repeat_ = repeat_count(a.get("number-columns-repeated"));
      value_ = cell_value(a);
      text_.clear();
      paragraphs_ = 0;
      has_text_ = false;
    } else if (in_cell_ && el == "p") {
      if (paragraphs_++ > 0) text_.append(1, '\n');
      has_text_ = true;
    } else if (in_cell_ && el == "s") {
      text_.append(static_cast<std::size_t>(std::min<std::uint64_t>(repeat_count(a.get("c")), 1024)), ' ');
    } else if (in_cell_ && el == "tab") {
      text_.append(1, '\t');
    } else if (in_cell_ && el == "line-break") {
      text_.append(1, '\n');
    }
  }

  void end(std::string_view el) {
    if (depth_in_table_ == 0) return;
    --depth_in_table_;
    if (depth_in_table_ == 0) return;  // the table itself ended
    if (skip_depth_ > 0) {
      if (el == "table" || el == "annotation") --skip_depth_;
      return;
    }
    if (el == "table-cell" || el == "covered-table-cell") {
      in_cell_ = false;
      finish_cell();
    } else if (el == "table-row") {
      finish_row();
    }
  }

  void text(std::string_view t) {
    if (in_cell_ && skip_depth_ == 0 && paragraphs_ > 0) text_.append(t);
  }

 private:
  CellValue cell_value(const XmlAttributes& a) {
    const char* type = a.get("value-type");
    if (type == nullptr) return std::monostate{};
    const std::string_view t = type;
    if (t == "float" || t == "percentage" || t == "currency") {
      if (const auto v = parse_double(a.get("value"))) return *v;
      return std::monostate{};
    }
    if (t == "date") {
      const char* v = a.get("date-value");
      return v != nullptr ? CellValue(IsoDateTime{capped_cell_text(v, cell_chars_)}) : CellValue();
    }
    if (t == "time") {
      const char* v = a.get("time-value");
      return v != nullptr ? CellValue(IsoDuration{capped_cell_text(v, cell_chars_)}) : CellValue();
    }
    if (t == "boolean") {
      const char* v = a.get("boolean-value");
      return v != nullptr && std::string_view(v) == "true";
    }
    if (t == "string") {
      if (const char* v = a.get("string-value")) return capped_cell_text(v, cell_chars_);
      return CellText();  // filled from the paragraphs
    }
    return std::monostate{};
  }

  // A cell repeated across columns: kept where the window reaches, and counted to its end.
  void finish_cell() {
    SheetCells& cells = sheets.back().cells;
    CellValue value = std::move(value_);
    // Every column and row the cell is repeated in shares this one text.
    const CellText* given = std::get_if<CellText>(&value);
    if (given != nullptr && given->chars == 0) value = text_.take();
    if (std::holds_alternative<std::monostate>(value) && has_text_ && !text_.empty()) value = text_.take();
    const std::uint64_t first = col_;
    col_ += col_repeat_;
    if (std::holds_alternative<std::monostate>(value) || row_ >= kMaxRows || first >= kMaxCols) return;
    const auto row = static_cast<std::uint32_t>(row_);
    const auto last = static_cast<std::uint32_t>(std::min(col_, kMaxCols) - 1);
    cells.note(row, static_cast<std::uint32_t>(first));
    cells.note(row, last);
    for (std::uint64_t c = first; c <= last && cells.keeps(row, static_cast<std::uint32_t>(c)); ++c) {
      cells.add(row, static_cast<std::uint32_t>(c), value);
      row_cells_.push_back({row, static_cast<std::uint32_t>(c), value});
    }
    if (!row_has_value_) {
      row_min_col_ = static_cast<std::uint32_t>(first);
      row_has_value_ = true;
    }
    row_max_col_ = last;  // cells of a row come left to right
  }

  // A row repeated downwards repeats its cells; empty repeated rows only advance.
  void finish_row() {
    SheetCells& cells = sheets.back().cells;
    if (row_has_value_ && row_repeat_ > 1 && row_ + 1 < kMaxRows) {
      const std::uint64_t last_row = std::min(row_ + row_repeat_, kMaxRows) - 1;
      cells.note(static_cast<std::uint32_t>(last_row), row_min_col_);
      cells.note(static_cast<std::uint32_t>(last_row), row_max_col_);
      for (std::uint64_t r = row_ + 1; r <= last_row; ++r) {
        const auto row = static_cast<std::uint32_t>(r);
        if (!cells.keeps(row, row_min_col_)) break;
        for (const Cell& cell : row_cells_) cells.add(row, cell.col, cell.value);
      }
    }
    row_ += row_repeat_;
    row_has_value_ = false;
  }

  CellWindow keep_;
  std::size_t cell_chars_;
  std::vector<Cell> row_cells_;  // the kept cells of the current row
  bool row_has_value_ = false;
  std::uint32_t row_min_col_ = 0, row_max_col_ = 0;
  int depth_in_table_ = 0;
  int skip_depth_ = 0;
  bool in_cell_ = false;
  bool has_text_ = false;
  int paragraphs_ = 0;
  std::uint64_t row_ = 0, col_ = 0, row_repeat_ = 1, col_repeat_ = 1;
  CellValue value_;
  CellTextBuilder text_;
};

base::Result<std::vector<Sheet>> read_content(std::string_view content, CellWindow keep,
                                              std::size_t cell_chars) {
  ContentReader reader(keep, cell_chars);
  XmlHandlers h;
  h.on_start = [&](std::string_view el, const XmlAttributes& a) { reader.start(el, a); };
  h.on_end = [&](std::string_view el) { reader.end(el); };
  h.on_text = [&](std::string_view t) { reader.text(t); };
  if (auto parsed = parse_xml(content, h); !parsed) return base::fail(std::move(parsed.error()));
  return std::move(reader.sheets);
}

}  // namespace agent::office::ods_workbook_detail

namespace agent::office {

base::Result<std::unique_ptr<Workbook>> open_ods_workbook(const std::filesystem::path& path,
                                                          std::size_t cell_chars) {
  namespace detail = ods_workbook_detail;
  auto package = ZipPackage::open(path);
  if (!package) return base::fail(detail::prefixed(package.error()));
  auto content = package->read("content.xml");
  if (!content) return base::fail(detail::prefixed(content.error()));
  // The sheet names now; the cells when the first sheet is read.
  auto names = detail::read_content(*content, CellWindow{0, 0}, cell_chars);
  if (!names) return base::fail(detail::prefixed(names.error()));
  std::vector<std::string> sheet_names;
  for (const auto& sheet : *names) sheet_names.push_back(sheet.name);
  return std::unique_ptr<Workbook>(
      std::make_unique<detail::OdsWorkbook>(std::move(*content), std::move(sheet_names), cell_chars));
}

}  // namespace agent::office
