// Reading workbooks (XLS, XLSX/XLSM/XLAM, XLSB, ODS) into a JSON record of cell texts for the
// model, bounded by a file-size limit, a sheet limit, per-sheet row and column caps and a row
// budget shared by all sheets of one call.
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

enum class CellError : std::uint8_t { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

// A date-time as its serial number in the 1900 date system (days, the fraction the time of day).
struct DateSerial {
  double serial = 0;
};
struct IsoDateTime {
  std::string text;
};
struct IsoDuration {
  std::string text;
};

using CellValue = std::variant<std::monostate, std::int64_t, double, std::string, bool, DateSerial,
                               IsoDateTime, IsoDuration, CellError>;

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

// Each opener's messages begin with its format's prefix ("Xlsx error: " …).
base::Result<std::unique_ptr<Workbook>> open_xlsx_workbook(const std::filesystem::path& path);
base::Result<std::unique_ptr<Workbook>> open_xlsb_workbook(const std::filesystem::path& path);
base::Result<std::unique_ptr<Workbook>> open_ods_workbook(const std::filesystem::path& path);
base::Result<std::unique_ptr<Workbook>> open_xls_workbook(const std::filesystem::path& path);

// The text of one cell value for the model.
std::string cell_text(const CellValue& value);

// Whether a number format (built-in id, or its code for custom ones) shows a date or time.
bool is_date_format(std::uint32_t id, std::string_view code);

// The record {"sheets": [...], "truncated": true?}, or one failure message.
base::Result<base::Json> spreadsheet_read(const std::filesystem::path& path, std::size_t max_rows,
                                          std::size_t max_cols);

}  // namespace agent::office
