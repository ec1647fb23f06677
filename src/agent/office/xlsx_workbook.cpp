// XLSX, XLSM and XLAM workbooks: SpreadsheetML parts read with the streaming XML reader.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "agent/office/ooxml_package.hpp"
#include "agent/office/spreadsheet.hpp"
#include "agent/office/xml_stream.hpp"
#include "agent/office/zip_package.hpp"

namespace agent::office::xlsx_workbook_detail {

constexpr std::string_view kPrefix = "XLSX 格式错误：";
constexpr double kDays1904 = 1462;

// Keeps the error's kind and puts kPrefix before its text. The readers of shared strings and
// styles return their errors without it, and open_xlsx_workbook adds it, so that it appears once.
base::Error prefixed(const base::Error& e) { return base::Error(e.kind, std::string(kPrefix) + e.text()); }

// Accepts text only when from_chars consumes it to the end after trimming: " 12 " gives 12, while
// "12abc", empty text and an out-of-range "1e999" give nullopt.
std::optional<double> parse_double(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
    text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<CellError> parse_error(std::string_view text) {
  if (text == "#DIV/0!") return CellError::Div0;
  if (text == "#N/A") return CellError::NA;
  if (text == "#NAME?") return CellError::Name;
  if (text == "#NULL!") return CellError::Null;
  if (text == "#NUM!") return CellError::Num;
  if (text == "#REF!") return CellError::Ref;
  if (text == "#VALUE!") return CellError::Value;
  if (text == "#GETTING_DATA") return CellError::GettingData;
  return std::nullopt;
}

// A missing attribute, trailing characters, a minus sign or a value too large for 32 bits gives
// the fallback, so callers can't tell these cases apart.
std::uint32_t parse_u32(const char* text, std::uint32_t fallback) {
  if (text == nullptr) return fallback;
  std::uint32_t v = 0;
  const std::string_view s = text;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : fallback;
}

bool truthy(const char* v) {
  return v != nullptr && (std::string_view(v) == "1" || std::string_view(v) == "true");
}

// Sheets are parsed on demand from the package held here, while strings and date styles were read
// once by open_xlsx_workbook. Each sheet_cells call reads and parses its part again; no parsed
// sheet is kept.
class XlsxWorkbook final : public Workbook {
 public:
  XlsxWorkbook(ZipPackage package, std::vector<std::pair<std::string, std::string>> sheets,
               std::vector<CellText> strings, std::vector<bool> date_styles, bool date1904,
               std::size_t cell_chars)
      : package_(std::move(package)),
        sheets_(std::move(sheets)),
        strings_(std::move(strings)),
        date_styles_(std::move(date_styles)),
        date1904_(date1904),
        cell_chars_(cell_chars) {}

  std::vector<std::string> sheet_names() const override {
    std::vector<std::string> names;
    for (const auto& s : sheets_) names.push_back(s.first);
    return names;
  }

  base::Result<SheetCells> sheet_cells(std::string_view name, CellWindow keep) override {
    const auto it = std::ranges::find_if(sheets_, [&](const auto& s) { return s.first == name; });
    if (it == sheets_.end()) return base::fail(std::string(kPrefix) + "工作表不存在: " + std::string(name));
    auto xml = package_.read(it->second);
    if (!xml) return base::fail(prefixed(xml.error()));
    return parse_sheet(*xml, keep);
  }

 private:
  base::Result<SheetCells> parse_sheet(std::string_view xml, CellWindow keep) const {
    SheetCells out(keep);
    std::uint32_t row = 0, next_col = 0;
    // These flags say where the parser stands. The text handler sees no element name, so they
    // alone decide whether a piece of text is wanted.
    bool in_cell = false, in_value = false, in_inline = false, in_text = false, in_phonetic = false;
    std::string type;
    CellTextBuilder value(cell_chars_), inline_text(cell_chars_);
    // The whole value of a cell whose type is read from it (a number, a string's index, a flag,
    // an error): only the text shown is capped.
    std::string whole;
    bool keep_whole = false;
    std::uint32_t style = 0;
    CellRef ref{0, 0};
    bool row_seen = false;
    XmlHandlers h;
    h.on_start = [&](std::string_view el, const XmlAttributes& a) {
      if (el == "row") {
        const std::uint32_t r = parse_u32(a.get("r"), 0);
        // Rows are zero-based here: r="5" gives 4. A row without a usable number follows the one
        // before, or is row 0 when it comes first; row_seen tells that case from a real row 0.
        row = r > 0 ? r - 1 : (row_seen ? row + 1 : 0);
        row_seen = true;
        next_col = 0;
      } else if (el == "c") {
        in_cell = true;
        type = a.get("t") != nullptr ? a.get("t") : "n";
        keep_whole = type != "str" && type != "inlineStr" && type != "d";
        whole.clear();
        style = parse_u32(a.get("s"), 0);
        const auto parsed = a.get("r") != nullptr ? parse_cell_ref(a.get("r")) : std::nullopt;
        // A cell without a readable reference goes right after the previous one: after column 2 it
        // gets column 3, and the first in a row gets column 0.
        ref = parsed ? *parsed : CellRef{row, next_col};
        next_col = ref.col + 1;
        // Both builders serve every cell of the sheet, so without clearing, text not taken from
        // one cell could run into the next.
        value.clear();
        inline_text.clear();
      } else if (in_cell && el == "v") {
        in_value = true;
      } else if (in_cell && el == "is") {
        in_inline = true;
      } else if (in_inline && el == "rPh") {
        // Phonetic runs hold reading hints for the text and have their own t elements, which must
        // not join the cell's text.
        in_phonetic = true;
      } else if (in_inline && el == "t" && !in_phonetic) {
        in_text = true;
      }
    };
    h.on_end = [&](std::string_view el) {
      if (el == "v") {
        in_value = false;
      } else if (el == "t") {
        in_text = false;
      } else if (el == "rPh") {
        in_phonetic = false;
      } else if (el == "is") {
        in_inline = false;
      } else if (el == "c" && in_cell) {
        in_cell = false;
        CellValue v = cell_value(type, whole, value, inline_text, style);
        // Empty cells are not added, though next_col has already moved past them.
        if (!std::holds_alternative<std::monostate>(v)) out.add(ref.row, ref.col, std::move(v));
      }
    };
    h.on_text = [&](std::string_view text) {
      if (in_value) {
        value.append(text);
        if (keep_whole) whole.append(text);
      }
      if (in_text) inline_text.append(text);
    };
    // The handlers capture locals by reference and run inside this call. On failure the cells
    // gathered so far are dropped.
    if (auto parsed = parse_xml(xml, h); !parsed) return base::fail(prefixed(parsed.error()));
    return out;
  }

  // A shared string is the one copy the workbook keeps; texts of the cell are its own, capped.
  // `value` is the whole text of the cell's value for the types read from it.
  CellValue cell_value(const std::string& type, const std::string& value, CellTextBuilder& value_text,
                       CellTextBuilder& inline_text, std::uint32_t style) const {
    if (type == "inlineStr") return inline_text.take();
    if (type == "s") {
      const auto index = parse_double(value);
      // An index outside the table makes the cell empty instead of failing the sheet: with 3
      // strings, index 2 is the last and 3 gives no value.
      if (!index || *index < 0 || *index >= static_cast<double>(strings_.size())) return std::monostate{};
      return strings_[static_cast<std::size_t>(*index)];
    }
    if (type == "str") return value_text.take();
    if (type == "b") return value == "1" || value == "true";
    if (type == "e") {
      if (const auto e = parse_error(value)) return *e;
      return CellError::Value;
    }
    if (type == "d") return value_text.empty() ? CellValue() : CellValue(IsoDateTime{value_text.take()});
    // This must come before the number conversion: a cell with formatting but no value would
    // otherwise come out as empty text and be added to the sheet.
    if (value_text.empty()) return std::monostate{};
    const auto number = parse_double(value);
    if (!number) return value_text.take();
    // A style index past the table means a plain number. In a 1904 workbook a stored 1 becomes
    // 1463, so that callers get serials counted from one epoch.
    if (style < date_styles_.size() && date_styles_[style])
      return DateSerial{*number + (date1904_ ? kDays1904 : 0)};
    return *number;
  }

  ZipPackage package_;
  std::vector<std::pair<std::string, std::string>> sheets_;  // name, part
  std::vector<CellText> strings_;
  std::vector<bool> date_styles_;  // by cell format index
  bool date1904_;
  std::size_t cell_chars_;
};

base::Result<std::vector<CellText>> read_shared_strings(const ZipPackage& package, const std::string& part,
                                                        std::size_t cell_chars) {
  std::vector<CellText> strings;
  // A workbook without this part is no failure and gives an empty table; cells of type s then come
  // out empty.
  if (part.empty() || !package.find(part)) return strings;
  auto xml = package.read(part);
  if (!xml) return base::fail(std::move(xml.error()));
  bool in_item = false, in_text = false, in_phonetic = false;
  CellTextBuilder current(cell_chars);
  XmlHandlers h;
  h.on_start = [&](std::string_view el, const XmlAttributes&) {
    if (el == "si") {
      in_item = true;
      current.clear();
    } else if (el == "rPh") {
      in_phonetic = true;
    } else if (in_item && el == "t" && !in_phonetic) {
      in_text = true;
    }
  };
  h.on_end = [&](std::string_view el) {
    if (el == "si") {
      in_item = false;
      // Every si adds an entry, even one without text, because cells refer to strings by position.
      // Several t elements in one si, as rich text has, join into one string.
      strings.push_back(current.take());
    } else if (el == "t") {
      in_text = false;
    } else if (el == "rPh") {
      in_phonetic = false;
    }
  };
  h.on_text = [&](std::string_view text) {
    if (in_text) current.append(text);
  };
  if (auto parsed = parse_xml(*xml, h); !parsed) return base::fail(std::move(parsed.error()));
  return strings;
}

// Gives one flag per xf in cellXfs, in file order, so that a cell's s attribute indexes the result
// directly: format ids 0, 164, 0 give three flags, and s="1" picks the one for 164.
base::Result<std::vector<bool>> read_date_styles(const ZipPackage& package, const std::string& part) {
  std::vector<bool> dates;
  if (part.empty() || !package.find(part)) return dates;
  auto xml = package.read(part);
  if (!xml) return base::fail(std::move(xml.error()));
  std::map<std::uint32_t, std::string> formats;
  std::vector<std::uint32_t> xf_formats;
  bool in_cell_xfs = false;
  XmlHandlers h;
  h.on_start = [&](std::string_view el, const XmlAttributes& a) {
    if (el == "numFmt") {
      const char* code = a.get("formatCode");
      formats[parse_u32(a.get("numFmtId"), 0)] = code != nullptr ? code : "";
    } else if (el == "cellXfs") {
      // cellStyleXfs holds xf elements too; counting those would shift the indexes.
      in_cell_xfs = true;
    } else if (in_cell_xfs && el == "xf") {
      xf_formats.push_back(parse_u32(a.get("numFmtId"), 0));
    }
  };
  h.on_end = [&](std::string_view el) {
    if (el == "cellXfs") in_cell_xfs = false;
  };
  if (auto parsed = parse_xml(*xml, h); !parsed) return base::fail(std::move(parsed.error()));
  // Ids are resolved after the parse, when all custom format codes are known. An id without one is
  // passed with an empty code, so is_date_format has only the id to go by.
  for (const std::uint32_t id : xf_formats) {
    const auto it = formats.find(id);
    dates.push_back(
        is_date_format(id, it != formats.end() ? std::string_view(it->second) : std::string_view()));
  }
  return dates;
}

}  // namespace agent::office::xlsx_workbook_detail

namespace agent::office {

base::Result<std::unique_ptr<Workbook>> open_xlsx_workbook(const std::filesystem::path& path,
                                                           std::size_t cell_chars) {
  auto package = ZipPackage::open(path);
  if (!package) return base::fail(xlsx_workbook_detail::prefixed(package.error()));
  const std::string workbook_part = office_document_part(*package, "xl/workbook.xml");
  auto workbook_xml = package->read(workbook_part);
  if (!workbook_xml) return base::fail(xlsx_workbook_detail::prefixed(workbook_xml.error()));
  const std::string dir = part_dir(workbook_part);
  // For the part xl/workbook.xml in xl/ this gives xl/_rels/workbook.xml.rels. The substr relies
  // on dir ending with the slash.
  const std::string rels_part = dir + "_rels/" + workbook_part.substr(dir.size()) + ".rels";
  auto rels = read_relationships(*package, rels_part, dir);
  if (!rels) return base::fail(xlsx_workbook_detail::prefixed(rels.error()));

  std::vector<std::pair<std::string, std::string>> sheets;
  bool date1904 = false;
  XmlHandlers h;
  h.on_start = [&](std::string_view el, const XmlAttributes& a) {
    if (el == "workbookPr") {
      date1904 = xlsx_workbook_detail::truthy(a.get("date1904"));
    } else if (el == "sheet") {
      const char* name = a.get("name");
      const char* id = a.get("id");  // r:id
      if (name == nullptr) return;
      const auto target = id != nullptr ? rels->find(id) : rels->end();
      // A sheet whose id has no relationship is still listed, with an empty part name, so
      // sheet_names shows it.
      sheets.emplace_back(name, target != rels->end() ? target->second : std::string());
    }
  };
  if (auto parsed = parse_xml(*workbook_xml, h); !parsed)
    return base::fail(xlsx_workbook_detail::prefixed(parsed.error()));

  std::string strings_part, styles_part;
  for (const auto& [id, target] : *rels) {
    // The parts are recognised by the end of the target path. When there is none, the name stays
    // empty and the readers return empty tables.
    if (target.ends_with("sharedStrings.xml")) strings_part = target;
    if (target.ends_with("styles.xml")) styles_part = target;
  }
  auto strings = xlsx_workbook_detail::read_shared_strings(*package, strings_part, cell_chars);
  if (!strings) return base::fail(xlsx_workbook_detail::prefixed(strings.error()));
  auto styles = xlsx_workbook_detail::read_date_styles(*package, styles_part);
  if (!styles) return base::fail(xlsx_workbook_detail::prefixed(styles.error()));
  return std::unique_ptr<Workbook>(std::make_unique<xlsx_workbook_detail::XlsxWorkbook>(
      std::move(*package), std::move(sheets), std::move(*strings), std::move(*styles), date1904, cell_chars));
}

}  // namespace agent::office
