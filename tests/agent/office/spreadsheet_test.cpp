/*
 * Builds workbooks in XLSX, ODS, XLSB and XLS form in temporary directories, reads them back under
 * a row and a column limit, and compares the JSON record or the error text. XLSX and ODS bodies
 * are XML strings that the fixtures pack, XLSB records are assembled byte by byte by the small
 * helpers below, and XLS files come from a Python script. Cell values reach the record as text, so
 * the first test pins that conversion alone, and one later test opens the workbook directly to see
 * the typed values. A problem may fail the whole read or stay with one sheet, whose entry then
 * carries an error or a note.
 */
#include "agent/office/spreadsheet.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "agent/office/office_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using agent::office::cell_text;
using agent::office::CellError;
using agent::office::CellValue;
using agent::office::DateSerial;
using agent::office::spreadsheet_read;
using base::Json;
using office_test::write_zip;

using office_test::xlsx_package;
using office_test::XlsxSheet;

// Turns a zero-based column into its letters. Letters have no zero digit (A is 1, Z is 26), so the
// column is made one-based first and one is taken off again before each division. Column 27
// becomes 28: 27 % 26 = 1 gives B and 27 / 26 = 1 leaves A, so the name is AB.
std::string column_name(std::size_t col) {
  std::string name;
  for (++col; col > 0; col = (col - 1) / 26)
    name.insert(name.begin(), static_cast<char>('A' + (col - 1) % 26));
  return name;
}

// rows × cols of numbers r*1000+c, from A1.
std::string number_rows(std::size_t rows, std::size_t cols) {
  // References are one-based while the values use the zero-based row: row 2, column 0 is written
  // as A3 with the value 2000. The values stay distinct up to 1000 columns.
  std::string xml;
  for (std::size_t r = 0; r < rows; ++r) {
    xml += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (std::size_t c = 0; c < cols; ++c) {
      xml += "<c r=\"" + column_name(c) + std::to_string(r + 1) + "\"><v>" + std::to_string(r * 1000 + c) +
             "</v></c>";
    }
    xml += "</row>";
  }
  return xml;
}

// Negative zero loses its sign, very large and very small numbers get no exponent, a text keeps
// its line break and trailing space, and a date stays the serial number it holds. A value that
// holds nothing gives an empty text.
TEST(CellText, NumbersAreShortestAndPositional) {
  const struct {
    CellValue value;
    std::string want;
  } cases[] = {
      {3.0, "3"},
      {-12.0, "-12"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "0"},
      {9.3e18, "9300000000000000000"},  // integral but beyond 2^63: positional
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::int64_t{-42}, "-42"},
      {agent::office::CellText(std::string("a\nb ")), "a\nb "},
      {true, "true"},
      {false, "false"},
      {DateSerial{45292}, "45292"},
      {DateSerial{45292.5}, "45292.5"},
      {agent::office::IsoDateTime{"2024-01-01T00:00:00"}, "2024-01-01T00:00:00"},
      {CellError::NA, "#ERR:NA"},
      {CellError::Div0, "#ERR:Div0"},
      {CellError::GettingData, "#ERR:GettingData"},
      {CellValue{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_text(c.value), c.want) << c.want;
}

// The cells span C5 to F7, so the sheet counts as 3 rows by 4 columns and its data starts at C5,
// not at A1. Places inside that range without a cell (D5, F7) and the cell without a value (E7)
// both read as an empty text.
TEST(SpreadsheetRead, XlsxCellKindsFromTheUsedRange) {
  test_support::TempDir dir;
  // A cell's s attribute is an index into cellXfs, whose entry names the number format: s=1 leads
  // to the custom date format 164, s=2 to the built-in date format 14, and s=3 to format 165,
  // where the d is quoted text and so no day field.
  const std::string styles =
      R"(<numFmts><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd"/>)"
      R"(<numFmt numFmtId="165" formatCode="0.00&quot;d&quot;"/></numFmts>)"
      R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="14"/><xf numFmtId="165"/></cellXfs>)";
  // One cell of each kind: a shared string by index, plain numbers, a flag, an error, dates, an
  // inline string whose direct text and run must join into "inline", and a string stored in the
  // cell's own value.
  const std::string rows =
      R"(<row r="5"><c r="C5" t="s"><v>1</v></c><c r="E5"><v>3.0</v></c><c r="F5" t="b"><v>1</v></c></row>)"
      R"(<row r="6"><c r="C6" t="e"><v>#N/A</v></c><c r="D6" s="1"><v>45292</v></c><c r="E6" s="2"><v>45292.5</v></c>)"
      R"(<c r="F6" s="3"><v>0.1</v></c></row>)"
      R"(<row r="7"><c r="C7" t="inlineStr"><is><t>in</t><r><t>line</t></r></is></c><c r="D7" t="str"><v>f</v></c>)"
      R"(<c r="E7"/></row>)";
  // Shared strings count from zero by si element, so index 1 is the second one, and its two runs
  // must join into "one".
  write_zip(
      dir / "a.xlsx",
      xlsx_package({{"S1", rows}}, "<si><t>zero</t></si><si><r><t>o</t></r><r><t>ne</t></r></si>", styles));
  const auto record = spreadsheet_read(dir / "a.xlsx", 200, 64);
  ASSERT_TRUE(record) << record.error().text();
  const Json want =
      Json::parse(R"({"sheets":[{"name":"S1","rows_total":3,"cols_total":4,"truncated":false,"data":[
      ["one","","3","true"],["#ERR:NA","45292","45292.5","0.1"],["inline","f","",""]]}]})");
  EXPECT_EQ(*record, want) << record->dump();

  // Serials of the 1904 mode start 1462 days later, so 43830 must come back as 43830 + 1462 =
  // 45292. The shift also shows that the style was recognised as a date, as a plain number would
  // stay 43830.
  write_zip(dir / "b.xlsx",
            xlsx_package({{"S1", R"(<row r="1"><c r="A1" s="1"><v>43830</v></c></row>)"}}, "", styles, true));
  const auto mode1904 = spreadsheet_read(dir / "b.xlsx", 200, 64);
  ASSERT_TRUE(mode1904);
  EXPECT_EQ((*mode1904)["sheets"][0]["data"][0][0], "45292");
}

// A value longer than the cell's cap is typed from the whole of it; only the text kept is cut.
TEST(SpreadsheetRead, XlsxValuesLongerThanTheCapAreTypedWhole) {
  test_support::TempDir dir;
  const struct {
    const char* name;
    std::string cell;  // the <c> element at A1
    CellValue want;
  } cases[] = {
      {"a number-looking head of a text", R"(<c r="A1"><v>0.001x</v></c>)",
       agent::office::CellText(std::make_shared<const std::string>("0.00"), 6)},
      {"a number longer than the cap", R"(<c r="A1"><v>0.0000000000125</v></c>)", 1.25e-11},
      {"a shared string's index with leading zeros", R"(<c r="A1" t="s"><v>00001</v></c>)",
       agent::office::CellText("one")},
      {"a flag with more after it", R"(<c r="A1" t="b"><v>true!</v></c>)", false},
      {"an error text with more after it", R"(<c r="A1" t="e"><v>#N/A!</v></c>)", CellError::Value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_zip(dir / "a.xlsx", xlsx_package({{"S", "<row r=\"1\">" + c.cell + "</row>"}},
                                           "<si><t>zero</t></si><si><t>one</t></si>"));
    // With a cap of 4, typing from the kept head would go wrong in each case: "0.00" is a number,
    // "0000" is index 0 and so "zero", "true" is a set flag and "#N/A" is a different error.
    auto book = agent::office::open_xlsx_workbook(dir / "a.xlsx", 4);
    ASSERT_TRUE(book) << book.error().text();
    const auto cells = (*book)->sheet_cells("S", {});
    ASSERT_TRUE(cells) << cells.error().text();
    ASSERT_EQ(cells->cells().size(), 1u);
    const CellValue& got = cells->cells()[0].value;
    // The kind is compared apart from the text because different kinds can print alike: a flag and
    // a string may both read "false".
    EXPECT_EQ(got.index(), c.want.index()) << cell_text(got);
    EXPECT_EQ(cell_text(got), cell_text(c.want));
  }
}

// Three workbooks separate two limits: the caller's rows for one sheet, and a total of 2000 rows
// for all sheets of a reading, which a larger request cannot raise.
TEST(SpreadsheetRead, RowBudgetIsSharedByAllSheets) {
  test_support::TempDir dir;
  {
    std::vector<XlsxSheet> eleven;
    // Ten sheets of 200 rows use up the 2000 exactly, so each of them is whole and the eleventh
    // gets nothing.
    for (int i = 0; i < 11; ++i) eleven.push_back({"S" + std::to_string(i), number_rows(200, 1)});
    write_zip(dir / "eleven.xlsx", xlsx_package(eleven));
    const auto record = spreadsheet_read(dir / "eleven.xlsx", 200, 64);
    ASSERT_TRUE(record) << record.error().text();
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ((*record)["sheets"][i]["truncated"], false);
      EXPECT_EQ((*record)["sheets"][i]["data"].size(), 200u);
    }
    // The whole entry is compared: a sheet left unread has no row or column totals, since nothing
    // of it was measured.
    EXPECT_EQ((*record)["sheets"][10],
              Json::parse(R"({"name":"S10","truncated":true,"data":[],"note":"输出预算耗尽，未读取"})"));
    EXPECT_EQ((*record)["truncated"], true);
  }
  {
    // The caller asks for 2500 rows, but the shared budget stops the first sheet at 2000. Its
    // total still says 3000, and the one-row sheet after it is left unread.
    write_zip(dir / "big.xlsx", xlsx_package({{"Big", number_rows(3000, 1)}, {"Later", number_rows(1, 1)}}));
    const auto record = spreadsheet_read(dir / "big.xlsx", 2500, 64);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["sheets"][0]["data"].size(), 2000u);
    EXPECT_EQ((*record)["sheets"][0]["rows_total"], 3000);
    EXPECT_EQ((*record)["sheets"][0]["truncated"], true);
    EXPECT_EQ((*record)["sheets"][1]["note"], "输出预算耗尽，未读取");
    EXPECT_EQ((*record)["truncated"], true);
  }
  {
    // These sheets hit just their own limits, 300 rows against 200 and 70 columns against 64, and
    // together take 201 rows of the budget.
    write_zip(dir / "cap.xlsx",
              xlsx_package({{"Rows", number_rows(300, 1)}, {"Wide", number_rows(1, 70)}, {"Empty", ""}}));
    const auto record = spreadsheet_read(dir / "cap.xlsx", 200, 64);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["sheets"][0]["data"].size(), 200u);
    EXPECT_EQ((*record)["sheets"][0]["rows_total"], 300);
    EXPECT_EQ((*record)["sheets"][0]["truncated"], true);
    EXPECT_EQ((*record)["sheets"][1]["data"][0].size(), 64u);
    EXPECT_EQ((*record)["sheets"][1]["cols_total"], 70);
    EXPECT_EQ((*record)["sheets"][1]["truncated"], true);
    EXPECT_EQ((*record)["sheets"][2],
              Json::parse(R"({"name":"Empty","rows_total":0,"cols_total":0,"truncated":false,"data":[]})"));
    // The record's own flag is absent, not false, when the shared budget was enough, even though
    // two sheets are marked as cut.
    EXPECT_FALSE(record->contains("truncated"));
  }
}

TEST(SpreadsheetRead, RefusalsAndFormatDetection) {
  test_support::TempDir dir;
  std::vector<XlsxSheet> sheets;
  for (int i = 0; i < 64; ++i) sheets.push_back({"S" + std::to_string(i), number_rows(1, 1)});
  write_zip(dir / "64.xlsx", xlsx_package(sheets));
  EXPECT_TRUE(spreadsheet_read(dir / "64.xlsx", 200, 64));
  // The added sheet has no cells, so what is refused is the number of sheets and not the amount of
  // data.
  sheets.push_back({"S64", ""});
  write_zip(dir / "65.xlsx", xlsx_package(sheets));
  EXPECT_EQ(spreadsheet_read(dir / "65.xlsx", 200, 64).error().text(),
            "工作表数量 65 超过 64 上限（疑似构造文件，已拒读）");

  // The upper-case extension must select the same reader as the lower-case one.
  write_zip(dir / "BOOK.XLSX", xlsx_package({{"S", number_rows(1, 1)}}));
  const auto upper = spreadsheet_read(dir / "BOOK.XLSX", 200, 64);
  ASSERT_TRUE(upper) << upper.error().text();
  EXPECT_EQ((*upper)["sheets"][0]["data"][0][0], "0");

  // Plain text that is no workbook is refused as an unknown format, while the next file has a
  // known extension and so fails later, inside the XLSX reader.
  office_test::write_file(dir / "data.csv", "a,b\n1,2\n");
  EXPECT_EQ(spreadsheet_read(dir / "data.csv", 200, 64).error().text(), "打开失败: 无法识别文件格式");
  office_test::write_file(dir / "bad.xlsx", "not a zip");
  EXPECT_TRUE(spreadsheet_read(dir / "bad.xlsx", 200, 64)
                  .error()
                  .text()
                  .starts_with("打开失败: XLSX 格式错误：非法 zip: "));
  // Only the start is compared, as the rest of the message is not fixed here.
  EXPECT_TRUE(
      spreadsheet_read(dir / "missing.xlsx", 200, 64).error().text().starts_with("读取文件信息失败: "));

  // The limit is inclusive: 64 MiB is 67,108,864 bytes, which passes the size check, and one byte
  // more does not.
  for (const auto& [size, passes] : {std::pair{67'108'864ull, true}, std::pair{67'108'865ull, false}}) {
    const auto path = dir / "sparse.xls";
    office_test::write_file(path, "");
    // Extending the emptied file gives it the wanted length without writing 64 MiB; the added
    // bytes read as zeros.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    const auto text = spreadsheet_read(path, 200, 64).error().text();
    // Passing the size check shows as a different failure: zeros are no XLS file, so the error
    // then comes from its parser.
    if (passes) {
      EXPECT_TRUE(text.starts_with("打开失败: XLS 格式错误：")) << text;
    } else {
      EXPECT_EQ(text, "文件约 64MB，超过 64MB 读上限（可能并非表格数据或已损坏，已拒读）");
    }
  }
}

// The range covers 1048576 × 16384 places, about 17 billion, while a few hundred cells exist. A
// grid sized by the range would be far too large, so the reader has to keep to the window it was
// asked for.
TEST(SpreadsheetRead, FarApartCellsCostOnlyTheRowsTaken) {
  test_support::TempDir dir;
  // Cells listed bottom-up and right-to-left: the range's corner is known only at the end.
  std::string rows = R"(<row r="1048576"><c r="XFD1048576"><v>9</v></c></row>)";
  for (int r = 300; r >= 2; --r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"C" + std::to_string(r) + "\"><v>" +
            std::to_string(r) + "</v></c></row>";
  rows += R"(<row r="1"><c r="B1"><v>1</v></c><c r="A1"><v>0</v></c></row>)";
  write_zip(dir / "far.xlsx", xlsx_package({{"Far", rows}}));
  const auto record = spreadsheet_read(dir / "far.xlsx", 200, 64);
  ASSERT_TRUE(record) << record.error().text();
  const Json& sheet = (*record)["sheets"][0];
  // The totals come from the far corner cell XFD1048576, although that cell lies outside the rows
  // and columns returned.
  EXPECT_EQ(sheet["rows_total"], 1048576);
  EXPECT_EQ(sheet["cols_total"], 16384);
  ASSERT_EQ(sheet["data"].size(), 200u);
  EXPECT_EQ(sheet["data"][0][0], "0");
  EXPECT_EQ(sheet["data"][0][1], "1");
  // Index 199 is row 200, and its C cell holds its own row number. The rows arrive in descending
  // order, so this also shows that they are placed by reference and not by order of arrival.
  EXPECT_EQ(sheet["data"][199][2], "200");
  // The row has one cell but is filled up to the column limit.
  EXPECT_EQ(sheet["data"][199].size(), 64u);

  // The same size reached through repeat counts: one cell element stands for every place of a full
  // sheet, so expanding the repeats before applying the window would cost the 17 billion cells.
  const std::string content =
      R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body><office:spreadsheet>)"
      R"(<table:table table:name="Full"><table:table-row table:number-rows-repeated="1048576">)"
      R"(<table:table-cell office:value-type="float" office:value="1" table:number-columns-repeated="16384"/>)"
      R"(</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)";
  write_zip(dir / "full.ods", {{"content.xml", content}});
  const auto full = spreadsheet_read(dir / "full.ods", 200, 64);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ((*full)["sheets"][0]["rows_total"], 1048576);
  EXPECT_EQ((*full)["sheets"][0]["cols_total"], 16384);
  EXPECT_EQ((*full)["sheets"][0]["data"].size(), 200u);
  EXPECT_EQ((*full)["sheets"][0]["data"][199], Json(std::vector<std::string>(64, "1")));
}

TEST(SpreadsheetRead, XmlWithADtdIsRefusedWithoutExpandingEntities) {
  test_support::TempDir dir;
  // Each entity is ten times the one before: a is 10 characters, b 100, c 1,000 and d 10,000. The
  // sheet is otherwise well formed, so its refusal comes from the DTD.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
      R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>)"
      R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&d;</t></is></c></row></sheetData></worksheet>)";
  auto members = xlsx_package({{"Bad", ""}, {"Good", number_rows(1, 1)}});
  // Relies on the fixture placing the first sheet's XML first among the package members; the "Bad"
  // sheet's error below depends on it.
  members[0].second = laughs;
  write_zip(dir / "dtd.xlsx", members);
  const auto record = spreadsheet_read(dir / "dtd.xlsx", 200, 64);
  ASSERT_TRUE(record) << record.error().text();
  // The refused sheet has a name and an error and nothing else, and the sheet after it is still
  // read.
  EXPECT_EQ((*record)["sheets"][0].size(), 2u);
  EXPECT_TRUE((*record)["sheets"][0]["error"].get<std::string>().starts_with("XLSX 格式错误："))
      << record->dump();
  EXPECT_EQ((*record)["sheets"][1]["data"][0][0], "0");
}

TEST(SpreadsheetRead, OdsRepeatsAndValueTypes) {
  test_support::TempDir dir;
  // Blank rows and columns around the values must not count, even when repeated 1048000 or 16000
  // times. What remains is the filled row and the one repeated twice, 3 rows, and the columns from
  // the third to the eighth, 6 columns.
  const std::string content =
      R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body><office:spreadsheet>)"
      R"(<table:table table:name="表一">)"
      R"(<table:table-row table:number-rows-repeated="2"><table:table-cell/></table:table-row>)"
      R"(<table:table-row><table:table-cell table:number-columns-repeated="2"/>)"
      R"(<table:table-cell office:value-type="float" office:value="3"><text:p>3</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="string"><text:p>a<text:s text:c="2"/>b</text:p><text:p>c</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="boolean" office:boolean-value="true"/>)"
      R"(<table:table-cell office:value-type="date" office:date-value="2024-01-01"/>)"
      R"(<table:table-cell office:value-type="percentage" office:value="0.1" table:number-columns-repeated="2"/>)"
      R"(<table:table-cell table:number-columns-repeated="16000"/></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="2"/>)"
      R"(<table:table-cell office:value-type="float" office:value="1e20"/></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell/></table:table-row>)"
      R"(</table:table><table:table table:name="Empty"/></office:spreadsheet></office:body></office:document-content>)";
  write_zip(dir / "a.ods",
            {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
  const auto record = spreadsheet_read(dir / "a.ods", 200, 64);
  ASSERT_TRUE(record) << record.error().text();
  // The text:s element stands for two spaces and the second paragraph starts a new line, giving "a
  // b\nc". The repeated percentage fills two columns with its raw 0.1, and the repeated row
  // appears twice.
  const Json want =
      Json::parse(R"({"sheets":[{"name":"表一","rows_total":3,"cols_total":6,"truncated":false,"data":[
      ["3","a  b\nc","true","2024-01-01","0.1","0.1"],["100000000000000000000","","","","",""],
      ["100000000000000000000","","","","",""]]},
      {"name":"Empty","rows_total":0,"cols_total":0,"truncated":false,"data":[]}]})");
  EXPECT_EQ(*record, want) << record->dump();
}

// ---- XLSB packages built in code ----

std::string biff12(std::uint32_t type, const std::string& payload) {
  // A record is its type, its payload's length and the payload, the first two written as
  // variable-length numbers.
  std::string out;
  // Writes seven bits per byte, lowest first, with the high bit set while more follow: 0x99
  // becomes the bytes 0x99 0x01. The loop tests at its end so that zero, as in type 0x00 or an
  // empty payload, still gives one byte.
  auto varint = [&](std::uint32_t v) {
    do {
      char b = static_cast<char>(v & 0x7F);
      v >>= 7;
      if (v != 0) b = static_cast<char>(b | 0x80);
      out.push_back(b);
    } while (v != 0);
  };
  varint(type);
  varint(static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

// Lowest byte first, whatever the byte order of the machine running the test.
std::string u32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

std::string wide(const std::u16string& s) {
  // The length prefix counts UTF-16 units, not bytes: a two-character name is 4 + 4 = 8 bytes.
  std::string out = u32(static_cast<std::uint32_t>(s.size()));
  for (char16_t c : s) out += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return out;
}

std::string cell(std::uint32_t type, std::uint32_t col, std::uint32_t style, const std::string& value) {
  // A cell names its column and style but no row; it belongs to the row record (type 0x00) that
  // precedes it.
  return biff12(type, u32(col) + u32(style) + value);
}

TEST(SpreadsheetRead, XlsbRecords) {
  test_support::TempDir dir;
  // The number goes in as its eight raw bytes in the machine's own order, which is the order of
  // the file on a little-endian machine.
  double real = 0.1;
  std::string real_bytes(8, '\0');
  std::memcpy(real_bytes.data(), &real, 8);
  // The sheet's name is tied to its data through rId1, which the relationships member below maps
  // to sheet1.bin.
  const std::string workbook =
      biff12(0x99, u32(0)) + biff12(0x9C, u32(0) + u32(1) + wide(u"rId1") + wide(u"数据"));
  // One byte precedes the text. This is the string that index 0 in the sheet refers to.
  const std::string strings = biff12(0x13, std::string(1, '\0') + wide(u"shared"));
  // Two 16-byte style entries stand between a start record with their count and an end record. The
  // second has 14, the built-in date format, in its third and fourth bytes; the braces make the
  // two bytes 14 and 0.
  const std::string styles =
      biff12(0x269, u32(2)) +
      biff12(0x2F, std::string(2, '\0') + std::string(1, '\0') + std::string(13, '\0')) +
      biff12(0x2F, std::string(2, '\0') + std::string{14, 0} + std::string(12, '\0')) + biff12(0x26A, "");
  // Cells run over columns 1 to 6 of rows 2 and 3, so the result is 2 rows by 6 columns with the
  // second row padded. An integer sits above two flag bits: 7 is stored as 7 × 4 + 2 = 30. The
  // last number uses style 1, the date entry.
  const std::string sheet = biff12(0x00, u32(2) + std::string(20, '\0')) +
                            cell(0x02, 1, 0, u32((7u << 2) | 0x02)) +      // RK integer 7
                            cell(0x05, 2, 0, real_bytes) +                 // 0.1
                            cell(0x07, 3, 0, u32(0)) +                     // shared string
                            cell(0x04, 4, 0, std::string(1, '\1')) +       // true
                            cell(0x03, 5, 0, std::string(1, '\x2A')) +     // #N/A
                            cell(0x02, 6, 1, u32((45292u << 2) | 0x02)) +  // a date
                            biff12(0x00, u32(3) + std::string(20, '\0')) + cell(0x06, 1, 0, wide(u"inline"));
  write_zip(dir / "a.xlsb",
            {{"xl/workbook.bin", workbook},
             {"xl/_rels/workbook.bin.rels",
              R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.bin"/>)"
              R"(<Relationship Id="rId2" Type="x/sharedStrings" Target="sharedStrings.bin"/>)"
              R"(<Relationship Id="rId3" Type="x/styles" Target="styles.bin"/></Relationships>)"},
             {"xl/worksheets/sheet1.bin", sheet},
             {"xl/sharedStrings.bin", strings},
             {"xl/styles.bin", styles}});
  const auto record = spreadsheet_read(dir / "a.xlsb", 200, 64);
  ASSERT_TRUE(record) << record.error().text();
  const Json want =
      Json::parse(R"({"sheets":[{"name":"数据","rows_total":2,"cols_total":6,"truncated":false,"data":[
      ["7","0.1","shared","true","#ERR:NA","45292"],["inline","","","","",""]]}]})");
  EXPECT_EQ(*record, want) << record->dump();
}

// ---- XLS written by xlwt ----

TEST(SpreadsheetRead, XlsInBothDateModes) {
  test_support::TempDir dir;
  // Both modes must give the same record. 1 January 2024 is 45292 counted in the 1900 mode and
  // 43830 in the 1904 mode, so the reader has to add the 1462 days in the second case.
  for (const bool mode1904 : {false, true}) {
    const auto path = dir / (mode1904 ? "1904.xls" : "1900.xls");
    const std::string script =
        "import xlwt, datetime\n"
        "wb = xlwt.Workbook()\n"
        "wb.dates_1904 = " +
        std::string(mode1904 ? "True" : "False") +
        "\n"
        "ws = wb.add_sheet(u'\\u65e5\\u671f')\n"
        "ws.write(1, 2, datetime.datetime(2024, 1, 1), xlwt.easyxf(num_format_str='YYYY-MM-DD'))\n"
        "ws.write(1, 3, datetime.datetime(2024, 1, 1, 12, 0), xlwt.easyxf(num_format_str='YYYY-MM-DD "
        "HH:MM'))\n"
        "ws.write(1, 4, True)\n"
        "ws.row(1).set_cell_error(5, 0x2A)\n"
        "ws.write(2, 2, u'\\u6587\\u672c')\n"
        "ws.write(2, 3, 3.0)\n"
        "ws.write(2, 4, 0.1)\n"
        "ws.write(2, 5, -7)\n"
        "wb.add_sheet('second').write(0, 0, 'x')\n"
        "wb.save('" +
        path.string() + "')\n";
    // An empty result is taken as success; anything else ends the test before the file is read.
    ASSERT_EQ(office_test::python3_run(script), "");
    const auto record = spreadsheet_read(path, 200, 64);
    ASSERT_TRUE(record) << record.error().text();
    // The first value is at row index 1, column index 2, so the data starts there and spans 2 rows
    // by 4 columns. Noon adds half a day, hence 45292.5.
    const Json want =
        Json::parse(R"({"sheets":[{"name":"日期","rows_total":2,"cols_total":4,"truncated":false,"data":[
        ["45292","45292.5","true","#ERR:NA"],["文本","3","0.1","-7"]]},
        {"name":"second","rows_total":1,"cols_total":1,"truncated":false,"data":[["x"]]}]})");
    EXPECT_EQ(*record, want) << record->dump();
  }
}

}  // namespace
