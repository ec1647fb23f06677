// Reading workbooks (XLS, XLSX/XLSM/XLAM, XLSB, ODS) into a JSON record of cell texts for the
// model, bounded by a file-size limit, a sheet limit, per-sheet row and column caps and a row
// budget shared by all sheets of one call. What a reading keeps is bounded by characters as well:
// each cell keeps at most a cap of its text, counted while it is read, and all cells of one call
// together at most a character budget. A text that many cells show (a shared string, a repeated
// cell) is kept once and shared by them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace agent::office {

inline constexpr std::uint64_t kSpreadsheetSizeLimit = 67'108'864;
inline constexpr std::size_t kMaxSheets = 64;
inline constexpr std::size_t kSheetRowBudget = 2000;
inline constexpr std::size_t kCellCharCap = 32'768;         // characters one cell keeps
inline constexpr std::size_t kSheetTextBudget = 1'048'576;  // characters of cell text per call
// A cell with a value that the spent budget no longer reaches.
inline constexpr std::string_view kSheetTextSpentMark = "…（输出预算耗尽，未读取）";
inline constexpr std::size_t kSheetLabelCharCap = 1024;  // of a sheet's name or error in the record

// The text of a cell as kept: its first characters, at most the cell cap, shared by every cell that
// shows the same text, and the count of the characters of the whole text.
struct CellText {
  CellText() = default;
  CellText(std::string text);  // a whole text
  CellText(const char* text) : CellText(std::string(text)) {}
  CellText(std::shared_ptr<const std::string> head, std::size_t chars)
      : head(std::move(head)), chars(chars) {}

  std::string_view view() const { return head ? std::string_view(*head) : std::string_view(); }
  bool operator==(const CellText& other) const { return view() == other.view() && chars == other.chars; }

  std::shared_ptr<const std::string> head;
  std::size_t chars = 0;
};

// The first `cap` characters of a text, with the count of the whole.
CellText capped_cell_text(std::string_view text, std::size_t cap);

// A cell's text as its pieces arrive: only the first `cap` characters are kept, the rest counted.
class CellTextBuilder {
 public:
  explicit CellTextBuilder(std::size_t cap = kCellCharCap) : cap_(cap) {}
  void append(std::string_view piece);
  void append(std::size_t count, char c);
  void clear();
  bool empty() const { return chars_ == 0; }
  const std::string& head() const { return head_; }
  CellText take();  // and starts over

 private:
  std::size_t cap_;
  std::string head_;
  std::size_t head_chars_ = 0;
  std::size_t chars_ = 0;
};

enum class CellError : std::uint8_t { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

// A date-time as its serial number in the 1900 date system (days, the fraction the time of day).
struct DateSerial {
  double serial = 0;
};
struct IsoDateTime {
  CellText text;
};
struct IsoDuration {
  CellText text;
};

using CellValue = std::variant<std::monostate, std::int64_t, double, CellText, bool, DateSerial, IsoDateTime,
                               IsoDuration, CellError>;

struct Cell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  CellValue value;
};

// The part of a sheet's used range that a reader must keep: the first `rows` rows and `cols`
// columns of it. Cells outside still count toward the range.
struct CellWindow {
  std::size_t rows = SIZE_MAX;
  std::size_t cols = SIZE_MAX;
};

// The cells of a sheet that hold a value. The used range is the smallest rectangle around all of
// them; only the cells inside the window from its top-left corner are kept, so a sheet whose
// cells lie far apart costs no more memory than the window.
class SheetCells {
 public:
  explicit SheetCells(CellWindow keep = {}) : keep_(keep) {}

  // A cell with a value; a later cell at the same place replaces it.
  void add(std::uint32_t row, std::uint32_t col, CellValue value);
  // Extends the range by a cell that holds a value without keeping it.
  void note(std::uint32_t row, std::uint32_t col);
  // Whether a cell here would be kept.
  bool keeps(std::uint32_t row, std::uint32_t col) const;

  bool empty() const { return !any_; }
  std::uint32_t first_row() const { return first_row_; }
  std::uint32_t first_col() const { return first_col_; }
  std::uint32_t last_row() const { return last_row_; }
  std::uint32_t last_col() const { return last_col_; }
  const std::vector<Cell>& cells() const { return cells_; }

 private:
  // Drops the cells outside the window and all but the last of the cells at one place.
  void prune();

  CellWindow keep_;
  std::vector<Cell> cells_;
  bool any_ = false;
  std::uint32_t first_row_ = 0, first_col_ = 0, last_row_ = 0, last_col_ = 0;
};

// One opened workbook. Sheet names in workbook order; a sheet's cells read by name.
class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual std::vector<std::string> sheet_names() const = 0;
  virtual base::Result<SheetCells> sheet_cells(std::string_view name, CellWindow keep) = 0;
};

// Each opener's messages begin with its format's prefix ("XLSX 格式错误：" …). Every text a cell
// holds keeps at most `cell_chars` characters.
base::Result<std::unique_ptr<Workbook>> open_xlsx_workbook(const std::filesystem::path& path,
                                                           std::size_t cell_chars = kCellCharCap);
base::Result<std::unique_ptr<Workbook>> open_xlsb_workbook(const std::filesystem::path& path,
                                                           std::size_t cell_chars = kCellCharCap);
base::Result<std::unique_ptr<Workbook>> open_ods_workbook(const std::filesystem::path& path,
                                                          std::size_t cell_chars = kCellCharCap);
base::Result<std::unique_ptr<Workbook>> open_xls_workbook(const std::filesystem::path& path,
                                                          std::size_t cell_chars = kCellCharCap);

// The text of one cell value for the model; a text cut to its cap ends with the note
// "\n…（已截断，共 N 字符）".
std::string cell_text(const CellValue& value);

// Whether a number format (built-in id, or its code for custom ones) shows a date or time.
bool is_date_format(std::uint32_t id, std::string_view code);

// What a reading keeps of cell text: per cell, and for all cells of the call. Once the budget is
// spent, the cells of that row that hold a value read kSheetTextSpentMark (empty ones stay empty),
// the sheet's rows end after that row (the sheet is "truncated") and later sheets are left unread
// like those the row budget no longer reaches.
struct SheetTextCaps {
  std::size_t cell = kCellCharCap;
  std::size_t total = kSheetTextBudget;
};

// The record {"sheets": [...], "truncated": true?}, or one failure message.
base::Result<base::Json> spreadsheet_read(const std::filesystem::path& path, std::size_t max_rows,
                                          std::size_t max_cols, SheetTextCaps caps = {});

}  // namespace agent::office
