/*
 * Builds an XLSX workbook in memory from a JSON array of sheets and stores it in one step at the
 * end. xlsx_write_run resolves the arguments, takes the repository write pass and calls
 * xlsx_write_sheets, which feeds the cells row by row to one SheetBuilder per sheet and hands the
 * results to serialise. The builders share a string table and a use counter, so the shared strings
 * can be written only after the last sheet is built. Part names and relationship ids follow from a
 * sheet's position in several functions, which must stay in step.
 */
#include "agent/office/xlsx_write.hpp"

#include "agent/core/repo_write_gate.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "agent/office/doc_read.hpp"
#include "agent/office/office_file.hpp"
#include "agent/office/office_text.hpp"
#include "agent/office/office_zip_writer.hpp"
#include "base/os_error.hpp"

namespace agent::office::xlsx_write_detail {

using base::Json;

constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kRelTypes = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr const char* kTextLimitMessage = "String exceeds Excel's limit of 32,767 characters.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when `text` begins with "_x", four hex digits and "_": what a spreadsheet reads as one
// escaped character.
bool starts_with_char_escape(std::string_view text) {
  if (text.size() < 7 || text[0] != '_' || text[1] != 'x' || text[6] != '_') return false;
  for (std::size_t i = 2; i < 6; ++i)
    if (!is_hex_digit(text[i])) return false;
  return true;
}

// Text for XML character content and attribute values. Characters that XML 1.0 cannot carry are
// written in the spreadsheet form _xHHHH_, and text that already looks like that form has its
// underscore escaped (_x005F_), so that it reads back unchanged.
void append_xml_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char ch = text[at];
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '_' && starts_with_char_escape(text.substr(at))) {
      // Only the underscore is replaced, and the rest follows as plain text: _x0041_ becomes
      // _x005F_x0041_. A reader turns _x005F_ back into an underscore and leaves x0041_ alone.
      out += "_x005F_";
      continue;
    }
    // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are no XML characters either.
    if (c == 0xEF && text.size() - at >= 3 && static_cast<unsigned char>(text[at + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xBE) {
      out += text[at + 2] == '\xBE' ? "_xFFFE_" : "_xFFFF_";
      at += 2;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Tab, line feed and carriage return are allowed in XML 1.0. Other control characters are
        // written in hex, so 0x0B becomes _x000B_. Bytes from 0x80 up pass through here, which
        // keeps UTF-8 sequences whole.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += "_x00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '_';
        } else {
          out += ch;
        }
    }
  }
}

// Converts a zero-based column to letters. This is base 26 without a zero digit, hence the n - 1
// in both the remainder and the division. Column 27 starts as n = 28: 27 % 26 gives B, then n = 1
// gives A, so the result is AB.
std::string column_letters(std::uint32_t col) {
  std::string letters;
  for (std::uint32_t n = col + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters;
}

std::string cell_ref(std::uint32_t row, std::uint32_t col) {
  return column_letters(col) + std::to_string(row + 1);
}

std::string number_text(double value) {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back as the same double, with a
  // decimal point whatever the locale: 0.1 stays 0.1.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// The cells of one worksheet as <sheetData> rows, and the strings they share with the others.
class SheetBuilder {
 public:
  // The three references are shared by all builders of one workbook and must outlive them.
  SheetBuilder(std::vector<std::string>& strings, std::unordered_map<std::string, std::size_t>& string_index,
               std::size_t& string_uses)
      : strings_(strings), string_index_(string_index), string_uses_(string_uses) {}

  void number(std::uint32_t row, std::uint32_t col, double value) {
    open_cell(row, col, nullptr);
    data_ += "<v>" + number_text(value) + "</v></c>";
  }
  void boolean(std::uint32_t row, std::uint32_t col, bool value) {
    open_cell(row, col, "b");
    data_ += value ? "<v>1</v></c>" : "<v>0</v></c>";
  }
  void text(std::uint32_t row, std::uint32_t col, const std::string& value) {
    // The current table size is the index a new string will get, so try_emplace must run before
    // push_back. Writing a, b, a gives indexes 0, 1, 0, two stored strings and three uses.
    auto [it, added] = string_index_.try_emplace(value, strings_.size());
    if (added) strings_.push_back(value);
    ++string_uses_;
    open_cell(row, col, "s");
    data_ += "<v>" + std::to_string(it->second) + "</v></c>";
  }

  std::string xml() {
    // Closes the row left open by the last cell. Call this after the sheet's last cell: a later
    // cell in the same row would open a second row element with that number.
    if (row_open_) data_ += "</row>";
    row_open_ = false;
    std::string out = kXmlDeclaration;
    out += "<worksheet xmlns=\"";
    out += kMainNs;
    out += "\" xmlns:r=\"";
    out += kRelNs;
    out += "\"><dimension ref=\"";
    // The range spans the outermost filled cells, so B2 and D5 give B2:D5. A sheet without cells
    // has no bounds, and A1 stands in.
    out += any_ ? cell_ref(first_row_, first_col_) + ":" + cell_ref(last_row_, last_col_) : "A1";
    out += "\"/>";
    out += data_.empty() ? "<sheetData/>" : "<sheetData>" + data_ + "</sheetData>";
    out +=
        "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
        "footer=\"0.3\"/>";
    out += "</worksheet>";
    return out;
  }

 private:
  // Starts a cell and leaves the element open for the caller to add the value and close it. Cells
  // must come row by row, since a change of row closes the open one; going back to an earlier row
  // would write that row twice. Rows with no cells are simply absent, as r carries the number.
  void open_cell(std::uint32_t row, std::uint32_t col, const char* type) {
    if (!row_open_ || row != row_) {
      if (row_open_) data_ += "</row>";
      data_ += "<row r=\"" + std::to_string(row + 1) + "\">";
      row_open_ = true;
      row_ = row;
    }
    if (!any_) {
      first_row_ = last_row_ = row;
      first_col_ = last_col_ = col;
      any_ = true;
    } else {
      first_row_ = std::min(first_row_, row);
      last_row_ = std::max(last_row_, row);
      first_col_ = std::min(first_col_, col);
      last_col_ = std::max(last_col_, col);
    }
    data_ += "<c r=\"" + cell_ref(row, col) + "\"";
    if (type != nullptr) data_ += std::string(" t=\"") + type + "\"";
    data_ += ">";
  }

  std::vector<std::string>& strings_;
  std::unordered_map<std::string, std::size_t>& string_index_;
  std::size_t& string_uses_;
  std::string data_;
  bool row_open_ = false;
  std::uint32_t row_ = 0;
  bool any_ = false;
  std::uint32_t first_row_ = 0, first_col_ = 0, last_row_ = 0, last_col_ = 0;
};

struct BuiltSheet {
  std::string name;
  std::string xml;
};

std::string content_types(std::size_t sheets) {
  std::string out = kXmlDeclaration;
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  // Sheet parts are numbered from 1, as in workbook_rels and serialise. The Override names begin
  // with a slash, while serialise puts the same parts into the archive without one.
  for (std::size_t k = 1; k <= sheets; ++k) {
    out +=
        "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(k) +
        ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  }
  out +=
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
      "</Types>";
  return out;
}

// The arguments go into the markup as they are. Callers here pass fixed names and numbers; free
// text would have to go through append_xml_text first.
std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
  return std::string("<Relationship Id=\"") + std::string(id) + "\" Type=\"" + kRelTypes + std::string(type) +
         "\" Target=\"" + std::string(target) + "\"/>";
}

std::string package_rels() {
  return std::string(kXmlDeclaration) + "<Relationships xmlns=\"" + kPackageRelNs + "\">" +
         relationship("rId1", "officeDocument", "xl/workbook.xml") + "</Relationships>";
}

std::string workbook_xml(const std::vector<BuiltSheet>& sheets) {
  std::string out = kXmlDeclaration;
  out += std::string("<workbook xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs + "\"><sheets>";
  for (std::size_t k = 1; k <= sheets.size(); ++k) {
    out += "<sheet name=\"";
    append_xml_text(out, sheets[k - 1].name);
    // The r:id must equal the one workbook_rels gives the same sheet; both count from 1 in the
    // order of the list.
    out += "\" sheetId=\"" + std::to_string(k) + "\" r:id=\"rId" + std::to_string(k) + "\"/>";
  }
  out += "</sheets></workbook>";
  return out;
}

std::string workbook_rels(std::size_t sheets) {
  std::string out = std::string(kXmlDeclaration) + "<Relationships xmlns=\"" + kPackageRelNs + "\">";
  for (std::size_t k = 1; k <= sheets; ++k) {
    out +=
        relationship("rId" + std::to_string(k), "worksheet", "worksheets/sheet" + std::to_string(k) + ".xml");
  }
  // These ids come after the sheets' own: with three sheets, the styles get rId4 and the shared
  // strings rId5.
  out += relationship("rId" + std::to_string(sheets + 1), "styles", "styles.xml");
  out += relationship("rId" + std::to_string(sheets + 2), "sharedStrings", "sharedStrings.xml");
  out += "</Relationships>";
  return out;
}

std::string styles_xml() {
  // Defines a single cell format, index 0. open_cell writes no s attribute, so the cells all use
  // it. The count attributes and the ids must follow when an entry is added.
  return std::string(kXmlDeclaration) + "<styleSheet xmlns=\"" + kMainNs +
         "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family "
         "val=\"2\"/></font></fonts>"
         "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
         "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
         "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
         "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
         "borderId=\"0\"/></cellStyleXfs>"
         "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" "
         "xfId=\"0\"/></cellXfs>"
         "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
         "</styleSheet>";
}

std::string shared_strings_xml(const std::vector<std::string>& strings, std::size_t uses) {
  // count is the number of cells that use a string, uniqueCount the number of entries below. Their
  // order must stay that of the indexes already written into the cells.
  std::string out = std::string(kXmlDeclaration) + "<sst xmlns=\"" + kMainNs + "\" count=\"" +
                    std::to_string(uses) + "\" uniqueCount=\"" + std::to_string(strings.size()) + "\">";
  for (const auto& s : strings) {
    out += "<si><t xml:space=\"preserve\">";
    append_xml_text(out, s);
    out += "</t></si>";
  }
  out += "</sst>";
  return out;
}

// The workbook as XLSX bytes; the failure is the archive writer's text.
std::expected<std::string, std::string> serialise(const std::vector<BuiltSheet>& sheets,
                                                  const std::vector<std::string>& strings, std::size_t uses) {
  // The names put here must be those that content_types lists and the relationship parts point to.
  // The first put that fails ends the work.
  OfficeZipWriter zip;
  auto put = [&zip](std::string_view name, std::string bytes) { return zip.put(name, std::move(bytes)); };
  if (auto r = put("[Content_Types].xml", content_types(sheets.size())); !r)
    return std::unexpected(r.error());
  if (auto r = put("_rels/.rels", package_rels()); !r) return std::unexpected(r.error());
  if (auto r = put("xl/workbook.xml", workbook_xml(sheets)); !r) return std::unexpected(r.error());
  if (auto r = put("xl/_rels/workbook.xml.rels", workbook_rels(sheets.size())); !r)
    return std::unexpected(r.error());
  for (std::size_t k = 1; k <= sheets.size(); ++k) {
    if (auto r = put("xl/worksheets/sheet" + std::to_string(k) + ".xml", sheets[k - 1].xml); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = put("xl/styles.xml", styles_xml()); !r) return std::unexpected(r.error());
  if (auto r = put("xl/sharedStrings.xml", shared_strings_xml(strings, uses)); !r)
    return std::unexpected(r.error());
  return zip.finish();
}

// Builds the schema from the innermost piece outwards, because each piece is moved into the next.
// A row's items carry no type, so the schema admits cells of any JSON type. Only rows is required;
// name may be left out.
Json xlsx_parameters() {
  Json name = Json::object();
  name["type"] = "string";
  Json row_items = Json::object();
  row_items["type"] = "array";
  Json rows = Json::object();
  rows["type"] = "array";
  rows["items"] = std::move(row_items);
  Json sheet_props = Json::object();
  sheet_props["name"] = std::move(name);
  sheet_props["rows"] = std::move(rows);
  Json sheet = Json::object();
  sheet["type"] = "object";
  sheet["properties"] = std::move(sheet_props);
  sheet["required"] = Json::array({"rows"});
  return office_writer_parameters(".xlsx", "sheets", std::move(sheet));
}

}  // namespace agent::office::xlsx_write_detail

namespace agent::office {

namespace xlsx_write_d = xlsx_write_detail;

// Checks the shape by hand before converting, since strtod would also take leading blanks,
// hexadecimal, inf and nan. An optional sign, digits with at most one point and an optional
// exponent must fill the whole text: -1.5e3 gives -1500, while 1,000 and "12 " are not numbers.
std::optional<double> xlsx_number_text(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  std::size_t digits = 0;
  while (pos < text.size() && xlsx_write_d::is_digit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && xlsx_write_d::is_digit(text[pos])) ++pos, ++digits;
  }
  // One digit on either side of the point is enough: .5 and 5. pass, a lone point or sign does
  // not.
  if (digits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    std::size_t exponent_digits = 0;
    while (pos < text.size() && xlsx_write_d::is_digit(text[pos])) ++pos, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // The C locale's decimal point, whatever the process's locale is.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
  const std::string copy(text);
  const double value = ::strtod_l(copy.c_str(), nullptr, c_locale);
  // A value too large for a double, such as 1e999, comes back as infinity, which a numeric cell
  // can't hold, so the caller keeps it as text.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

bool xlsx_sheet_name_ok(std::string_view name) {
  const std::size_t chars = char_count(name);
  // Ruling out an empty name here is also what lets the last line call front and back.
  if (chars == 0 || chars > kXlsxMaxSheetNameChars) return false;
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos) return false;
  return name.front() != '\'' && name.back() != '\'';
}

namespace xlsx_write_detail {

// The value's shape, judged before anything is built.
std::optional<std::string> sheets_shape_refusal(const base::Json& sheets) {
  if (!sheets.is_array()) return "sheets 应为数组";
  if (sheets.empty()) return "sheets 不能为空";
  return std::nullopt;
}

}  // namespace xlsx_write_detail

std::expected<void, std::string> xlsx_write_sheets(const std::filesystem::path& path,
                                                   const base::Json& sheets) {
  using base::Json;
  if (auto refused = xlsx_write_d::sheets_shape_refusal(sheets)) return std::unexpected(std::move(*refused));

  std::vector<xlsx_write_d::BuiltSheet> built;
  std::vector<std::string> strings;
  std::unordered_map<std::string, std::size_t> string_index;
  std::size_t string_uses = 0;
  for (std::size_t k = 1; k <= sheets.size(); ++k) {
    const Json& sheet = sheets[k - 1];
    // The default name follows the position, so an unnamed second sheet is Sheet2 even when the
    // first has a name of its own.
    std::string name = "Sheet" + std::to_string(k);
    if (sheet.is_object()) {
      if (const auto it = sheet.find("name"); it != sheet.end() && it->is_string()) {
        // A name the writer refuses leaves the default one.
        if (const auto& given = it->get_ref<const std::string&>(); xlsx_sheet_name_ok(given)) name = given;
      }
    }
    const Json* rows = nullptr;
    if (sheet.is_object()) {
      if (const auto it = sheet.find("rows"); it != sheet.end() && it->is_array()) rows = &*it;
    }
    if (rows == nullptr) return std::unexpected("sheet.rows 应为二维数组");

    xlsx_write_d::SheetBuilder builder(strings, string_index, string_uses);
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const Json& row = (*rows)[i];
      if (!row.is_array()) return std::unexpected("每行应为数组");
      for (std::size_t j = 0; j < row.size(); ++j) {
        // The limits are tested before the narrowing casts and before null cells are skipped, so a
        // null past the last column is refused as well.
        if (i >= kXlsxMaxRows) {
          return std::unexpected(
              fill_text("第 {} 行超出 xlsx 行上限 {}（请减少行数或拆分多个文件）", i + 1, kXlsxMaxRows));
        }
        if (j >= kXlsxMaxCols) {
          return std::unexpected(fill_text("第 {} 行第 {} 列超出 xlsx 列上限 {}（请减少列数或拆分多个文件）",
                                           i + 1, j + 1, kXlsxMaxCols));
        }
        const auto r = static_cast<std::uint32_t>(i);
        const auto c = static_cast<std::uint32_t>(j);
        const Json& cell = row[j];
        // A null leaves a gap. Later cells keep their column because it is taken from j: 1, null,
        // 2 fills A and C.
        if (cell.is_null()) continue;
        if (cell.is_boolean()) {
          builder.boolean(r, c, cell.get<bool>());
          continue;
        }
        if (cell.is_number()) {
          builder.number(r, c, cell.get<double>());
          continue;
        }
        std::string text;
        if (cell.is_string()) {
          const auto& s = cell.get_ref<const std::string&>();
          // A string that reads as a number becomes a numeric cell, so "007" is stored as 7. This
          // comes before the length check, which applies to text only.
          if (const auto number = xlsx_number_text(s)) {
            builder.number(r, c, *number);
            continue;
          }
          text = s;
        } else {
          // Arrays and objects are stored as one-line JSON. The replace handler puts U+FFFD for
          // invalid UTF-8, where the default one would throw.
          text = cell.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        if (char_count(text) > kXlsxMaxTextChars) {
          return std::unexpected(fill_text("写入第{}行第{}列失败", i + 1, j + 1) + ": " +
                                 xlsx_write_d::kTextLimitMessage);
        }
        builder.text(r, c, text);
      }
    }
    built.push_back({std::move(name), builder.xml()});
  }

  // Sheet names must differ ignoring letter case; the later of two equal names is reported.
  std::unordered_set<std::string> seen;
  for (const auto& sheet : built) {
    // Default names take part too: a first sheet named sheet2 and an unnamed second one collide.
    std::string lower = unicode_lower(sheet.name);
    if (!seen.insert(lower).second) {
      return std::unexpected("生成 xlsx 失败: Worksheet name '" + lower +
                             "' has already been used in this workbook.");
    }
  }

  auto bytes = xlsx_write_d::serialise(built, strings, string_uses);
  if (!bytes) return std::unexpected("生成 xlsx 失败: " + bytes.error());
  // The target is written only now, with the whole workbook in memory, so a refusal above leaves
  // the path as it was.
  if (auto stored = write_office_file_atomic(path, base::as_bytes(*bytes)); !stored) {
    return std::unexpected("保存失败: " + base::os_error_text(stored.error().code));
  }
  return {};
}

ToolSpec xlsx_write_schema() {
  return office_writer_spec(kXlsxWriteName, kXlsxWriteDescription, xlsx_write_d::xlsx_parameters());
}

// A nullopt means no objection. Nothing is written here, and xlsx_write_run makes both checks
// again rather than rely on this call. Cell limits and duplicate names are found only by the run.
std::optional<ToolOutput> xlsx_write_refusal(const base::Json& args,
                                             const std::vector<std::filesystem::path>& workspace_roots) {
  auto named = office_writer_args("xlsx_write", "sheets", args, workspace_roots);
  if (!named) return std::move(named.error());
  if (auto refused = xlsx_write_d::sheets_shape_refusal(*named->content))
    return office_error_result("xlsx_write: " + *refused);
  return std::nullopt;
}

ToolOutput xlsx_write_run(const base::Json& args, const std::vector<std::filesystem::path>& workspace_roots) {
  using base::Json;
  auto named = office_writer_args("xlsx_write", "sheets", args, workspace_roots);
  if (!named) return std::move(named.error());
  // Not into a git directory while a git call judges or reads it.
  auto pass = repo_write_pass({named->target});
  // The pass is a local that must stay in scope until the write below is done; moving it into an
  // inner block would end it too early.
  if (!pass) return office_error_result("xlsx_write: " + pass.error());
  const std::filesystem::path* resolved = &named->target;
  const Json* sheets = named->content;
  if (auto written = xlsx_write_sheets(*resolved, *sheets); !written) {
    return office_error_result("xlsx_write: " + written.error());
  }
  ToolOutput out;
  out.value = Json::object();
  out.value["path"] = office_path_text(*resolved);
  out.value["ok"] = true;
  return out;
}

}  // namespace agent::office
