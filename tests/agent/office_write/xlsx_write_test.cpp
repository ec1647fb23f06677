/*
 * Writes real workbooks into temporary directories and reads them back, mostly with two readers
 * that must agree. Both return the same JSON shape: an array of [sheet name, cells], where a cell
 * is [reference, type letter, value] and the letter is "n" for a number, "s" for a text and "b"
 * for a boolean. Most cases call xlsx_write_run directly through write_ok or xlsx_error_of, while
 * the first goes through the tool object and its coroutine. Failures are compared by their exact
 * text, and several cases also check what is left in the directory afterwards.
 */
#include "agent/office/xlsx_write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <cerrno>

#include "agent/office/office_write_tools.hpp"
#include "agent/office_write/office_write_fixtures.hpp"
#include "base/os_error.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

using agent::office::xlsx_number_text;
using agent::office::xlsx_write_run;
using base::Json;
using office_write_test::read_with_openpyxl;
using office_write_test::read_with_reader;

Json sheet_of(std::string name, Json cells) { return Json::array({std::move(name), std::move(cells)}); }

// Writes through xlsx_write_run and expects success.
void write_ok(const std::filesystem::path& path, const Json& sheets) {
  const auto out = xlsx_write_run(Json{{"path", path.string()}, {"sheets", sheets}}, {});
  // A failed ASSERT leaves only this helper, so the calling test goes on and its later reads fail
  // as well.
  ASSERT_TRUE(out.ok) << out.value.dump();
}

// Returns the text under "error" for an exact comparison by the caller. The check is an EXPECT
// because a fatal assertion cannot be used in a function that returns a value. If the call
// succeeded, the "<no error>" fallback makes the caller's comparison fail readably.
std::string xlsx_error_of(const Json& args, const std::vector<std::filesystem::path>& roots = {}) {
  const auto out = xlsx_write_run(args, roots);
  EXPECT_FALSE(out.ok) << out.value.dump();
  return out.value.value("error", std::string("<no error>"));
}

TEST(XlsxWriteTool, SpecAndOneUnnamedSheetThroughTheTool) {
  // A default-constructed executor is enough here, since only the spec is asked for and nothing is
  // run on it.
  const agent::ToolSpec spec = agent::office::XlsxWriteTool(base::Executor()).spec();
  EXPECT_EQ(spec.name, "xlsx_write");
  EXPECT_EQ(spec.description,
            "生成 Excel(.xlsx)：给 sheets=[{name, rows:[[单元格,...],...]}]，纯数字字符串写成数字。");
  // Comparing the dumped text fixes the order of the keys as well as their content.
  EXPECT_EQ(
      spec.parameters.dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"输出（绝对路径或相对工作根/当前目录） .xlsx 路径"},)"
      R"("sheets":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"},)"
      R"("rows":{"type":"array","items":{"type":"array"}}},"required":["rows"]}}},"required":["path","sheets"]})");
  agent::ToolTraits traits;
  traits.path_params = {"path"};
  traits.capability = "fs:write";
  // The traits are compared as a whole, so a field not set above must keep its default in the tool
  // too.
  EXPECT_EQ(spec.traits, traits);

  test_support::TempDir dir;
  // Declared before the tool, so it is destroyed after it. The coroutine is spawned on the
  // runtime's main executor, the tool holds the blocking one, and the test thread waits in get().
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  auto tool = std::make_shared<agent::office::XlsxWriteTool>(runtime.blocking_executor());
  agent::ToolContext ctx;
  // With two roots, the relative "out.xlsx" has to land under the first one, as the answer's path
  // shows.
  ctx.roots = {dir.path(), "/elsewhere"};
  Json args = Json::parse(R"({"path":"out.xlsx","sheets":[{"rows":[["a",1]]}]})");
  const auto answer =
      boost::asio::co_spawn(runtime.executor(), tool->call(std::move(args), ctx), boost::asio::use_future)
          .get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value.dump(), Json({{"path", (dir / "out.xlsx").string()}, {"ok", true}}).dump());
  // In sorted order "ok" would come before "path", so this holds only if the keys keep the order
  // in which they were inserted. The dump comparison above could not show that, as both sides
  // would be sorted alike.
  EXPECT_EQ(answer->value.begin().key(), "path");

  // The outer Json::array matters: in plain braces, a single [text, value] pair would be taken for
  // an object with one key.
  const Json expected = Json::array({sheet_of("Sheet1", Json::parse(R"([["A1","s","a"],["B1","n",1]])"))});
  EXPECT_EQ(read_with_reader(dir / "out.xlsx"), expected);
  EXPECT_EQ(read_with_openpyxl(dir / "out.xlsx"), expected);
  EXPECT_TRUE(office_write_test::temp_names(dir.path()).empty());
}

TEST(XlsxWriteTool, NumericTextRule) {
  struct Case {
    const char* text;
    // Empty means that the text is not a number and stays a text cell.
    std::optional<double> value;
  };
  // A number is an optional sign, digits with at most one point, and an optional exponent. At
  // least one digit is needed beside the point and one in the exponent, so "5." and ".5" pass
  // while "." and "1e" do not. Spaces, separators, hex, named values and non-ASCII characters are
  // refused. Underflow is accepted, so "1e-400" gives 0, but overflow is not, so "1e400" stays a
  // text.
  const Case cases[] = {
      {"00123", 123},   {"1e3", 1000},       {"-4.5", -4.5}, {"+7", 7},    {"1.50", 1.5}, {"5.", 5},
      {".5", 0.5},      {"2.75E-2", 0.0275}, {"1e+2", 100},  {"-0", -0.0}, {"1e-400", 0}, {"1e400", {}},
      {"-1e400", {}},   {"1,000", {}},       {"0x1F", {}},   {"NaN", {}},  {"inf", {}},   {"-Infinity", {}},
      {"12 ", {}},      {" 12", {}},         {"1_000", {}},  {"", {}},     {"+", {}},     {".", {}},
      {"-.", {}},       {"e5", {}},          {"1e", {}},     {"1e+", {}},  {"1.2.3", {}}, {"++1", {}},
      {"\xD9\xA1", {}}, {"1\n", {}},         {"=1+1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(xlsx_number_text(c.text), c.value) << c.text;
}

TEST(XlsxWriteTool, CellsAreTypedFromTheirJsonValues) {
  test_support::TempDir dir;
  const std::string long_text(32767, 'x');
  // At three bytes a character this text takes 98,301 bytes, yet it must pass a limit of 32,767.
  std::string cjk;
  for (int i = 0; i < 32767; ++i) cjk += "中";  // characters count, not bytes
  // Covers position as well as type: a null leaves a gap (A2 and C2, no B2), and the empty third
  // row still counts, so the next row is number 4. An array inside a row becomes its JSON text,
  // and "=SUM(A1)" stays a text, not a formula.
  const Json rows = Json::array({
      Json::parse(R"(["00123","1e3","-4.5","1,000","0x1F","NaN","inf","12 "])"),
      Json::parse(R"([1,null,3])"),
      Json::array(),
      Json::parse(
          R"j([[1,{"a":2}],true,false,"=SUM(A1)",12345678901234567890,-2.5e-3,"中文 & <x>","a\u0001b"])j"),
      Json::array({nullptr, long_text, cjk}),
  });
  write_ok(dir / "typed.xlsx", Json::array({Json{{"name", "数据"}, {"rows", rows}}}));
  // The integer in E4 is too large to be held exactly. Doubles of that size are 2048 apart, so
  // 12345678901234567890 and the value written here round to the same one.
  const Json cells = Json::parse(R"j([
    ["A1","n",123],["B1","n",1000],["C1","n",-4.5],["D1","s","1,000"],["E1","s","0x1F"],["F1","s","NaN"],
    ["G1","s","inf"],["H1","s","12 "],
    ["A2","n",1],["C2","n",3],
    ["A4","s","[1,{\"a\":2}]"],["B4","b",true],["C4","b",false],["D4","s","=SUM(A1)"],
    ["E4","n",12345678901234567000.0],["F4","n",-0.0025],["G4","s","中文 & <x>"]])j");
  // A control character travels as the spreadsheet escape _xHHHH_, which both readers keep.
  Json expected_cells = cells;
  expected_cells.push_back(Json::array({"H4", "s", "a_x0001_b"}));
  // The null in A5 writes nothing, so row 5 begins at column B. The cells are appended in row
  // order because the arrays are compared element by element.
  expected_cells.push_back(Json::array({"B5", "s", long_text}));
  expected_cells.push_back(Json::array({"C5", "s", cjk}));
  EXPECT_EQ(read_with_reader(dir / "typed.xlsx"), Json::array({sheet_of("数据", expected_cells)}));
  EXPECT_EQ(read_with_openpyxl(dir / "typed.xlsx"), Json::array({sheet_of("数据", expected_cells)}));
}

// A spreadsheet reads "_x" + four hex digits + "_" in a text as one character; that rule applied to
// the stored texts.
std::string spreadsheet_text(const std::string& stored) {
  std::string out;
  for (std::size_t at = 0; at < stored.size();) {
    // The length test comes first, so that the reads up to at + 6 stay inside the text. The cast
    // to unsigned char is needed because isxdigit is undefined for negative values, which the
    // bytes of non-ASCII text may be.
    const bool escape = stored.size() - at >= 7 && stored.compare(at, 2, "_x") == 0 &&
                        stored[at + 6] == '_' &&
                        std::all_of(stored.begin() + at + 2, stored.begin() + at + 6,
                                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!escape) {
      out += stored[at++];
      continue;
    }
    // The result is a single char, which is enough for the codes these tests decode, such as 5F
    // and 01.
    out += static_cast<char>(std::stoi(stored.substr(at + 2, 4), nullptr, 16));
    // Skipping the whole escape keeps its closing underscore from opening another one. For
    // "_x005F_x0041_" the first seven characters give "_", the rest starts at "x" and is copied as
    // it is, and the result is "_x0041_".
    at += 7;
  }
  return out;
}

TEST(XlsxWriteTool, TextsThatLookEscapedReadBackUnchanged) {
  test_support::TempDir dir;
  // Some entries only resemble an escape: "_x12_" is too short, "_x00GG_" is not hex, "_X0041_"
  // has a capital X and "_x0041" lacks the closing underscore. The control character's literal is
  // split because "b" is a hex digit and would otherwise become part of "\x01".
  const std::vector<std::string> texts = {"_x0041_",
                                          "a_x005f_b",
                                          "__x0041__",
                                          "_x12_",
                                          "_x00GG_",
                                          "a\x01"
                                          "b",
                                          "_X0041_",
                                          "_x0041"};
  Json row = Json::array();
  for (const auto& text : texts) row.push_back(text);
  write_ok(dir / "escaped.xlsx", Json::array({Json{{"name", "S"}, {"rows", Json::array({row})}}}));
  const Json book = read_with_reader(dir / "escaped.xlsx");
  ASSERT_TRUE(book.is_array()) << book.dump();
  // The first sheet's cell list; element 2 of each cell is its stored text.
  const Json& cells = book[0][1];
  // Must hold before the loop, which pairs cell i with text i and so needs one cell for each text.
  ASSERT_EQ(cells.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(spreadsheet_text(cells[i][2].get<std::string>()), texts[i]) << texts[i];
  // The escaped underscore is what the file holds.
  EXPECT_EQ(cells[0][2], "_x005F_x0041_");
  EXPECT_EQ(cells[4][2], "_x00GG_");
}

// U+FFFE and U+FFFF, which XML cannot carry, travel as the spreadsheet escape too, in a cell and in
// a sheet's name; U+FFFD and U+FEFF as they are.
TEST(XlsxWriteTool, NoncharactersTravelEscaped) {
  test_support::TempDir dir;
  // The literals are split before "b" and "c" because both are hex digits and would extend the
  // escape before them.
  const std::string text =
      "a\xEF\xBF\xBE"
      "b\xEF\xBF\xBF"
      "c\xEF\xBF\xBD\xEF\xBB\xBF";
  write_ok(dir / "odd.xlsx",
           Json::array({Json{{"name", "表\xEF\xBF\xBE"}, {"rows", Json::array({Json::array({text})})}}}));
  const Json cells = Json::array({Json::array({"A1", "s", "a_xFFFE_b_xFFFF_c\xEF\xBF\xBD\xEF\xBB\xBF"})});
  EXPECT_EQ(read_with_reader(dir / "odd.xlsx"), Json::array({sheet_of("表_xFFFE_", cells)}));
}

TEST(XlsxWriteTool, SheetNamesRefusedOrDuplicated) {
  test_support::TempDir dir;
  // Refused names keep "Sheet{k}"; accepted ones stand.
  write_ok(dir / "names.xlsx", Json::parse(R"([{"name":"Q1/Q2","rows":[]},{"name":"数据表","rows":[]},
      {"name":"'quoted'","rows":[]},{"name":"","rows":[]},{"name":"abcdefghijklmnopqrstuvwxyz12345","rows":[]},
      {"name":"abcdefghijklmnopqrstuvwxyz123456","rows":[]},{"name":"a[1]","rows":[]},{"name":5,"rows":[]},
      {"name":"it's","rows":[[true]]}])"));
  // The number in "Sheet{k}" is the sheet's place in the list, not a count of refusals, so the
  // third sheet becomes "Sheet3" although only one was refused before it. A name of 31 characters
  // stands and one of 32 does not. An apostrophe is refused at the ends but allowed inside, and a
  // name that is not a string is refused too.
  const Json names = Json::parse(R"(["Sheet1","数据表","Sheet3","Sheet4","abcdefghijklmnopqrstuvwxyz12345",
      "Sheet6","Sheet7","Sheet8","it's"])");
  for (const Json& book : {read_with_reader(dir / "names.xlsx"), read_with_openpyxl(dir / "names.xlsx")}) {
    ASSERT_TRUE(book.is_array()) << book.dump();
    Json got = Json::array();
    for (const auto& sheet : book) got.push_back(sheet[0]);
    EXPECT_EQ(got, names);
  }

  struct Case {
    const char* sheets;
    const char* error;
  };
  // Names are compared without regard to case. In the second case the unnamed sheet is second in
  // the list, so its default "Sheet2" collides with the name given to the first, and the message
  // shows it in small letters.
  const Case cases[] = {
      {R"([{"name":"Data","rows":[]},{"name":"data","rows":[]}])",
       "xlsx_write: 生成 xlsx 失败: Worksheet name 'data' has already been used in this workbook."},
      {R"([{"name":"Sheet2","rows":[]},{"rows":[]}])",
       "xlsx_write: 生成 xlsx 失败: Worksheet name 'sheet2' has already been used in this workbook."},
      // A cell failure is reported before the duplicate names.
      {R"([{"name":"A","rows":[]},{"name":"a","rows":[1]}])", "xlsx_write: 每行应为数组"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xlsx_error_of(Json{{"path", (dir / "dup.xlsx").string()}, {"sheets", Json::parse(c.sheets)}}),
              c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "dup.xlsx"));
}

TEST(XlsxWriteTool, FailuresInTheirOrderAndNothingOnDisk) {
  test_support::TempDir dir;
  const std::string target = (dir / "bad.xlsx").string();
  // One character over the limit: 32,767 plus one makes 32,768.
  std::string too_long(32767, 'y');
  too_long += "中";
  struct Case {
    Json args;
    std::string error;
  };
  // The path is checked before the sheets, and a missing "sheets" differs from a null one. In the
  // overlong case two cells are at fault and the first is reported, with row and column counted
  // from 1 and the two empty rows included. A bad row in the second sheet fails the call although
  // the first sheet was good.
  const Case cases[] = {
      {Json::object(), "xlsx_write: 'path' is required"},
      {Json::array({1}), "xlsx_write: 'path' is required"},
      {Json{{"path", 5}, {"sheets", Json::array()}}, "xlsx_write: 'path' is required"},
      {Json{{"path", target}}, "xlsx_write: 'sheets' is required"},
      {Json{{"path", target}, {"sheets", nullptr}}, "xlsx_write: sheets 应为数组"},
      {Json{{"path", target}, {"sheets", Json::object()}}, "xlsx_write: sheets 应为数组"},
      {Json{{"path", target}, {"sheets", Json::array()}}, "xlsx_write: sheets 不能为空"},
      {Json{{"path", target}, {"sheets", Json::parse(R"([{"name":"A"}])")}},
       "xlsx_write: sheet.rows 应为二维数组"},
      {Json{{"path", target}, {"sheets", Json::parse(R"(["x"])")}}, "xlsx_write: sheet.rows 应为二维数组"},
      {Json{{"path", target}, {"sheets", Json::parse(R"([{"rows":{"a":1}}])")}},
       "xlsx_write: sheet.rows 应为二维数组"},
      {Json{{"path", target}, {"sheets", Json::parse(R"([{"rows":[1]}])")}}, "xlsx_write: 每行应为数组"},
      {Json{{"path", target}, {"sheets", Json::parse(R"([{"rows":[[1]]},{"rows":[[],null]}])")}},
       "xlsx_write: 每行应为数组"},
      {Json{
           {"path", target},
           {"sheets", Json::array({Json{{"rows", Json::array({Json::array(), Json::array(),
                                                              Json::array({"ok", too_long, too_long})})}}})}},
       "xlsx_write: 写入第3行第2列失败: String exceeds Excel's limit of 32,767 characters."},
      {Json{{"path", (dir / "no-such-dir" / "a.xlsx").string()},
            {"sheets", Json::parse(R"([{"rows":[[1]]}])")}},
       "xlsx_write: 保存失败: " + base::os_error_text(ENOENT)},
  };
  // The arguments are cut to 200 bytes because the overlong case alone would print more than
  // 65,000 characters.
  for (const auto& c : cases) EXPECT_EQ(xlsx_error_of(c.args), c.error) << c.args.dump().substr(0, 200);
  // Covers temporary files and "no-such-dir" too: the writer must not create a missing parent
  // directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(XlsxWriteTool, RowAndColumnLimitsApplyPerCell) {
  test_support::TempDir dir;
  const auto target = dir / "limits.xlsx";
  // Row position 1,048,576 is beyond the last row: refused when it holds a cell, even a null one.
  Json rows(Json::value_t::array);
  // Fills the sheet to its last row, where the only text goes. The empty row pushed after it is
  // one too many, yet it is accepted because it holds no cell.
  for (std::uint32_t i = 0; i < agent::office::kXlsxMaxRows; ++i) rows.push_back(Json::array());
  rows.back() = Json::array({"last"});
  rows.push_back(Json::array());
  write_ok(target, Json::array({Json{{"rows", rows}}}));
  const Json last_row = Json::array({sheet_of("Sheet1", Json::parse(R"([["A1048576","s","last"]])"))});
  EXPECT_EQ(read_with_reader(target), last_row);
  EXPECT_EQ(read_with_openpyxl(target), last_row);
  for (const Json& beyond : {Json::array({1}), Json::array({nullptr})}) {
    // Only the last row is swapped, so the array of over a million rows is built once.
    rows.back() = beyond;
    EXPECT_EQ(xlsx_error_of(Json{{"path", target.string()}, {"sheets", Json::array({Json{{"rows", rows}}})}}),
              "xlsx_write: 第 1048577 行超出 xlsx 行上限 1048576（请减少行数或拆分多个文件）");
  }

  Json row(Json::value_t::array);
  // Adds 16,383 nulls, so the 7 after them falls in the last column, 16,384, which is XFD.
  for (std::uint32_t j = 0; j + 1 < agent::office::kXlsxMaxCols; ++j) row.push_back(nullptr);
  row.push_back(7);
  // Removed so that what is read next can only come from the following write.
  std::filesystem::remove(target);
  write_ok(target, Json::array({Json{{"rows", Json::array({row})}}}));
  const Json last_col = Json::array({sheet_of("Sheet1", Json::parse(R"([["XFD1","n",7]])"))});
  EXPECT_EQ(read_with_reader(target), last_col);
  EXPECT_EQ(read_with_openpyxl(target), last_col);
  row.push_back(8);
  EXPECT_EQ(xlsx_error_of(Json{{"path", target.string()},
                               {"sheets", Json::array({Json{{"rows", Json::array({row})}}})}}),
            "xlsx_write: 第 1 行第 16385 列超出 xlsx 列上限 16384（请减少列数或拆分多个文件）");
  EXPECT_EQ(read_with_reader(target), last_col);  // a failed call leaves the old file
}

TEST(XlsxWriteTool, AnyExtensionGetsXlsxAndAnExistingTargetIsReplaced) {
  test_support::TempDir dir;
  const auto target = dir / "report.txt";
  office_test::write_file(target, "old text");
  write_ok(target, Json::parse(R"([{"rows":[["new"]]}])"));
  // An xlsx file is a zip archive, and these four bytes open its first entry.
  EXPECT_TRUE(office_test::read_file(target).starts_with("PK\x03\x04"));
  const Json expected = Json::array({sheet_of("Sheet1", Json::parse(R"([["A1","s","new"]])"))});
  EXPECT_EQ(read_with_reader(target), expected);
  EXPECT_EQ(read_with_openpyxl(target), expected);

  // A directory in the target's place: the rename fails and the temporary file goes.
  std::filesystem::create_directory(dir / "taken.xlsx");
  office_test::write_file(dir / "taken.xlsx" / "inside", "x");
  // Renaming a file over a directory fails with EISDIR, and the message must carry that error's
  // text.
  EXPECT_EQ(xlsx_error_of(Json{{"path", (dir / "taken.xlsx").string()},
                               {"sheets", Json::parse(R"([{"rows":[[1]]}])")}}),
            "xlsx_write: 保存失败: " + base::os_error_text(EISDIR));
  EXPECT_TRUE(office_write_test::temp_names(dir.path()).empty());
}

}  // namespace
