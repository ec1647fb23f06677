// What a spreadsheet or presentation reading keeps: one copy of a text that many cells show, each
// cell's text up to its cap and all cells of a reading up to a budget, counted as they are read;
// and the readings as they come back from the reader child, with its memory limit met.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "agent/office/doc_reader.hpp"
#include "agent/office/office_fixtures.hpp"
#include "agent/office/office_text.hpp"
#include "agent/office/ooxml_text.hpp"
#include "agent/office/reader_lane_fixture.hpp"
#include "agent/office/spreadsheet.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace office = agent::office;
using base::Json;

constexpr std::size_t kMiB = 1 << 20;

struct Bomb {
  const char* name;
  const char* file;
  decltype(&office::open_ods_workbook) open;
};

// One text of 1 MiB shown by 200 rows × 64 columns: 200 MiB of text if every cell kept its copy.
class RepeatedText : public ::testing::Test {
 protected:
  void SetUp() override {
    office_test::write_repeated_text_ods(dir / "repeated.ods", kMiB, 64, 200);
    office_test::write_shared_text_xlsx(dir / "shared.xlsx", kMiB, 200, 64);
  }
  test_support::TempDir dir;
  const Bomb bombs[2] = {{"ods", "repeated.ods", &office::open_ods_workbook},
                         {"xlsx", "shared.xlsx", &office::open_xlsx_workbook}};
};

TEST_F(RepeatedText, EveryCellSharesTheOneCappedCopy) {
  for (const Bomb& bomb : bombs) {
    SCOPED_TRACE(bomb.name);
    auto book = bomb.open(dir / bomb.file, 1000);
    ASSERT_TRUE(book) << book.error().text();
    const auto cells = (*book)->sheet_cells("S", office::CellWindow{200, 64});
    ASSERT_TRUE(cells) << cells.error().text();
    ASSERT_EQ(cells->cells().size(), 200u * 64u);
    std::set<const std::string*> copies;
    for (const office::Cell& cell : cells->cells()) {
      const auto& text = std::get<office::CellText>(cell.value);
      copies.insert(text.head.get());
      EXPECT_EQ(text.chars, kMiB);
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(**copies.begin(), std::string(1000, 'A'));
  }
}

TEST_F(RepeatedText, CellsAndTheReadingAreCappedAndLaterSheetsLeftUnread) {
  // A second sheet that shows the same shared string: the spent budget leaves it unread.
  std::string rows = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>";
  office_test::write_zip(
      dir / "two.xlsx",
      office_test::xlsx_package({{"S", rows}, {"T", rows}}, "<si><t>" + std::string(300, 'B') + "</t></si>"));
  struct Case {
    const char* name;
    std::filesystem::path file;
    office::SheetTextCaps caps;
    std::size_t total;  // the characters of the whole text of a cell
    std::size_t rows;   // rows of the first sheet in the data
  };
  const Case cases[] = {
      {"ods", dir / "repeated.ods", {100, 1000}, kMiB, 1},
      {"xlsx", dir / "shared.xlsx", {100, 1000}, kMiB, 1},
      {"two sheets", dir / "two.xlsx", {100, 100}, 300, 1},
      {"default caps", dir / "shared.xlsx", {}, kMiB, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = office::spreadsheet_read(c.file, 200, 64, c.caps);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ((*record)["truncated"], true);
    const Json& sheet = (*record)["sheets"][0];
    EXPECT_EQ(sheet["truncated"], true);
    ASSERT_EQ(sheet["data"].size(), c.rows);
    std::size_t chars = 0;
    const std::string note = office::with_cut_note("", c.total);
    for (const Json& row : sheet["data"]) {
      for (const Json& cell : row) {
        const std::string& text = cell.get_ref<const std::string&>();
        // Marked once the budget is spent, else at most the cell's cap followed by its note.
        if (text == office::kSheetTextSpentMark) continue;
        chars += office::char_count(text);
        if (text.empty()) continue;
        ASSERT_TRUE(text.ends_with(note)) << text.substr(0, 200);
        EXPECT_LE(office::char_count(text), c.caps.cell + office::char_count(note));
      }
    }
    EXPECT_LE(chars, c.caps.total + office::char_count(note));
    EXPECT_GE(chars + c.caps.cell + office::char_count(note), c.caps.total);
    for (std::size_t i = 1; i < (*record)["sheets"].size(); ++i)
      EXPECT_EQ((*record)["sheets"][i]["note"], "输出预算耗尽，未读取");
  }
}

// Once a reading's character budget is spent, the cells it no longer reaches say so: an empty text
// would read as an empty cell.
TEST(SheetTextBudget, CellsTheSpentBudgetNoLongerReachesAreMarked) {
  test_support::TempDir dir;
  std::string row = "<row r=\"1\">";
  for (const char* place : {"A1", "B1", "C1", "E1"})
    row += std::string("<c r=\"") + place + "\" t=\"s\"><v>0</v></c>";
  row += "</row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c></row>";
  office_test::write_zip(dir / "a.xlsx", office_test::xlsx_package(
                                             {{"S", row}}, "<si><t>" + std::string(10, 'x') + "</t></si>"));
  const auto record = office::spreadsheet_read(dir / "a.xlsx", 200, 64, office::SheetTextCaps{100, 25});
  ASSERT_TRUE(record) << record.error().text();
  const Json& sheet = (*record)["sheets"][0];
  const std::string ten(10, 'x');
  // 10 and 10 of the 25, then what is left of the third with its note; D1 holds nothing.
  EXPECT_EQ(sheet["data"], Json::array({Json::array({ten, ten, office::with_cut_note("xxxxx", 10), "",
                                                     std::string(office::kSheetTextSpentMark)})}));
  EXPECT_EQ(sheet["truncated"], true);
  EXPECT_EQ((*record)["truncated"], true);
}

// A sheet that names one place over and over keeps one cell there, not every mention of it.
TEST(SheetCellsWindow, ACellGivenAgainAtItsPlaceReplacesTheEarlierOne) {
  office::SheetCells cells(office::CellWindow{2, 2});
  for (int i = 0; i < 100'000; ++i) cells.add(0, 0, std::int64_t{i});
  cells.add(1, 1, std::int64_t{-1});
  EXPECT_LE(cells.cells().size(), 2u * 2u * 2u + 1024u + 1u);
  std::int64_t last = -2;
  for (const office::Cell& cell : cells.cells())
    if (cell.row == 0 && cell.col == 0) last = std::get<std::int64_t>(cell.value);
  EXPECT_EQ(last, 99'999);
}

// A slide of a million entities (a few kilobytes packed): each decoded in place used to move the
// rest of the text, some hours of copying for this one.
TEST(PresentationText, EntitiesOfALargeSlideDecodeInOnePass) {
  std::string xml = "<a:t>";
  for (int i = 0; i < 1'000'000; ++i) xml += "&lt;";
  xml += "&amp;lt;</a:t>";
  const std::string text = office::xml_element_texts(xml, "a:t");
  EXPECT_EQ(text.size(), 1'000'004u);
  EXPECT_EQ(text.find_first_not_of('<'), 1'000'000u);
  EXPECT_EQ(text.substr(1'000'000), "&lt;");
}

TEST(DocReaderIsolation, SheetsAndSlidesComeBackAsTheReadersGiveThem) {
  test_support::TempDir dir;
  std::string rows;
  for (int r = 1; r <= 3; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
            "\" t=\"s\"><v>0</v></c><c r=\"B" + std::to_string(r) + "\"><v>" + std::to_string(r) +
            ".5</v></c></row>";
  office_test::write_zip(dir / "a.xlsx",
                         office_test::xlsx_package({{"一", rows}, {"二", rows}}, "<si><t>名\t称\"</t></si>"));
  const auto direct = office::spreadsheet_read(dir / "a.xlsx", 2, 64);
  ASSERT_TRUE(direct);
  const auto isolated = office_test::read_sheets({}, dir / "a.xlsx", 2, 64);
  ASSERT_TRUE(isolated) << isolated.error().text();
  EXPECT_EQ(*isolated, *direct);

  office_test::write_zip(dir / "a.pptx",
                         {{"ppt/slides/slide2.xml", office_test::slide_xml(std::string(50, 'b'))},
                          {"ppt/slides/slide1.xml", office_test::slide_xml("first &amp;lt;")}});
  const auto slides = office_test::read_slides({}, dir / "a.pptx", 20, 30);
  ASSERT_TRUE(slides) << slides.error().text();
  EXPECT_FALSE(slides->truncated);
  ASSERT_EQ(slides->slides.size(), 2u);
  EXPECT_EQ(slides->slides[0].slide, 1u);
  EXPECT_EQ(slides->slides[0].text, "first &lt;");
  EXPECT_EQ(slides->slides[0].chars, 10u);
  EXPECT_EQ(slides->slides[1].text, std::string(20, 'b'));  // 20 of the 30 the budget left
  EXPECT_EQ(slides->slides[1].chars, 50u);

  // The turn's stop reaches these reads as it reaches a PDF's.
  const agent::CancelToken stop;
  stop.cancel();
  const auto stopped_sheets = office_test::read_sheets({{}, stop}, dir / "a.xlsx", 2, 64);
  ASSERT_FALSE(stopped_sheets);
  EXPECT_EQ(stopped_sheets.error().text(), "表格解析已停止");
  EXPECT_EQ(stopped_sheets.error().kind, base::ErrorKind::Cancelled);
  const auto stopped_slides = office_test::read_slides({{}, stop}, dir / "a.pptx", 20, 30);
  ASSERT_FALSE(stopped_slides);
  EXPECT_EQ(stopped_slides.error().text(), "文档解析已停止");

  const auto missing = office_test::read_sheets({}, dir / "none.xlsx", 2, 64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), office::spreadsheet_read(dir / "none.xlsx", 2, 64).error().text());
}

// A workbook that needs more memory than the child may have ends as a Chinese failure naming the
// cause; the child may also die at an allocation that cannot fail softly.
TEST(DocReaderIsolation, AWorkbookThatNeedsMoreMemoryThanTheChildMayHaveSaysSo) {
  test_support::TempDir dir;
  office_test::write_many_strings_xlsx(dir / "big.xlsx", 3'500'000);
  const office::DocReaderCall call{{128ULL << 20, office::kDocReaderTimeLimit}, std::nullopt};
  const auto read = office_test::read_sheets(call, dir / "big.xlsx", 200, 64);
  ASSERT_FALSE(read);
  const std::string text = read.error().text();
  EXPECT_TRUE(text == "表格解析所需内存超过单次读取的上限（128 MB），已终止" ||
              text == "表格解析失败（文件可能损坏或过于复杂）")
      << text;
  EXPECT_TRUE(office_test::children_with_argument(office::kDocReaderArg).empty());
}

}  // namespace
