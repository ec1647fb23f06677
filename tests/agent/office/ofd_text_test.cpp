/*
 * Checks ofd_text_objects on bare XML fragments and ofd_text on whole OFD packages. The helpers
 * nest: code() strings go into object(), objects into page(), and text_of() zips the named pages
 * into a temporary directory and reads them back. Expected values are exact strings, since the
 * spaces, line breaks and blank lines between pieces are themselves what the layout rules decide.
 */
#include "agent/office/ofd_text.hpp"

#include <gtest/gtest.h>

#include "agent/office/office_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using agent::office::ofd_text;
using agent::office::ofd_text_objects;

// A text object at (x, y) with the given height and text codes.
std::string object(double x, double y, double h, const std::string& codes) {
  // The box is 50 wide for every object, so cases differ just in position, height and text.
  // std::to_string writes six decimals, so 100.4 reaches the parser as "100.400000".
  return "<ofd:TextObject ID=\"1\" Boundary=\"" + std::to_string(x) + " " + std::to_string(y) + " 50 " +
         std::to_string(h) + "\" Font=\"2\">" + codes + "</ofd:TextObject>";
}
std::string code(const std::string& text) {
  return "<ofd:TextCode X=\"0\" Y=\"1\">" + text + "</ofd:TextCode>";
}
std::string page(const std::string& objects) {
  return "<ofd:Page xmlns:ofd=\"http://www.ofdspec.org/2016\"><ofd:Content><ofd:Layer>" + objects +
         "</ofd:Layer></ofd:Content></ofd:Page>";
}

// A failure comes back as "ERR " plus its message, so one string comparison covers both outcomes
// and a failed read shows its cause in the test output.
std::string text_of(const office_test::Members& members) {
  test_support::TempDir dir;
  office_test::write_zip(dir / "a.ofd", members);
  const auto text = ofd_text(dir / "a.ofd");
  return text ? *text : "ERR " + text.error().text();
}

TEST(OfdTextObjects, BoundaryTextAndDefaults) {
  // The input has no root element and one attribute is unquoted, so the scan has to work on text
  // that is not well-formed XML.
  const auto objects = ofd_text_objects(
      "<ofd:TextObject Boundary=\"10 20.5 30 4\">" + code("12") + code("34") + "</ofd:TextObject>" +
      "<ofd:TextObject Boundary=\"1 2 3\">" + code("few") + "</ofd:TextObject>" +
      "<ofd:TextObject Boundary=1 2 3 4>" + code("unquoted") + "</ofd:TextObject>" +
      "<ofd:TextObject Boundary='1 2 3 -1'>" + code("&lt;&amp;") + "</ofd:TextObject>" +
      "<ofd:TextObject Boundary=\"5 5 5 5\">" + code(" ") + "</ofd:TextObject>" +
      "<ofd:TextObject Boundary=\"7 8 9 x 10\">" + code("skip") + "</ofd:TextObject>");
  // Six objects go in and five come out: the one whose text is a single space is dropped.
  ASSERT_EQ(objects.size(), 5u);
  EXPECT_EQ(objects[0].text, "12 34");
  EXPECT_EQ(objects[0].x, 10);
  EXPECT_EQ(objects[0].y, 20.5);
  EXPECT_EQ(objects[0].height, 4);
  // Three numbers are too few, so the whole Boundary is set aside: x is 0 and not the 1 that was
  // given, and the height falls back to 3.
  EXPECT_EQ(objects[1].x, 0);
  EXPECT_EQ(objects[1].height, 3.0);
  EXPECT_EQ(objects[2].y, 0);
  EXPECT_EQ(objects[3].text, "<&");
  EXPECT_EQ(objects[3].height, 3.0);  // not positive
  EXPECT_EQ(objects[4].text, "skip");
  EXPECT_EQ(objects[4].height, 10);  // "x" is skipped, so 10 is the fourth number
}

TEST(OfdText, LinesFormByToleranceAndItemsByGap) {
  // Height sets how far apart two objects on one line may be: y 100 and 101 join when the first is
  // 4 high but split when both are 1 high, while 0.4 apart still joins at height 0.2. For "AB" at
  // x 10 and height 3, a neighbour at 13 is glued on and one at 13.5 gets a space. The box would
  // reach x 60, so its width does not decide the gap.
  const struct {
    std::string objects;
    // In the last case the "cut" object has no closing tag, so it runs on to the next one and
    // takes in "joined", which therefore lands on its line despite a y of 90.
    std::string want;
  } cases[] = {
      {object(0, 100, 0.2, code("A")) + object(5, 100.4, 0.2, code("B")), "A B"},
      {object(0, 100, 4, code("A")) + object(5, 101, 1, code("B")), "A B"},
      {object(0, 100, 1, code("A")) + object(5, 101, 1, code("B")), "A\nB"},
      {object(10, 50, 3, code("AB")) + object(12, 50, 3, code("CD")), "ABCD"},
      {object(10, 50, 3, code("AB")) + object(13.5, 50, 3, code("CD")), "AB CD"},
      {object(10, 50, 3, code("AB")) + object(13, 50, 3, code("CD")), "ABCD"},
      {object(0, 90, 3, code("later")) + object(0, 10, 3, code("first")), "first\nlater"},
      {"<ofd:TextObject>" + code("x") + "</ofd:TextObject><ofd:TextObject>" + code("y") + "</ofd:TextObject>",
       "xy"},
      {object(0, 10, 3, code("open")) + "<ofd:TextObject Boundary=\"0 50 1 3\">" + code("cut") +
           object(0, 90, 3, code("joined")),
       "open\ncut joined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of({{"Doc_0/Pages/Page_0/Content.xml", page(c.objects)}}), c.want) << c.objects;
  }
}

TEST(OfdText, PagesDocumentsAndTemplates) {
  // The first BaseLoc differs in case from the stored Doc_0/Tpls/Tpl_0/Content.xml and must still
  // find it. The second names a member the package does not have, which must not fail the read.
  const std::string document =
      R"(<ofd:Document><ofd:CommonData><ofd:TemplatePage ID="3" BaseLoc="tpls/TPL_0/content.xml"/>)"
      R"(<ofd:TemplatePage ID="4" BaseLoc="Tpls/None.xml"/></ofd:CommonData></ofd:Document>)";
  // Members are stored out of order, so the expected order can come only from sorting. Page_4
  // holds just an image and still yields a page, because the template supplies "T". Template and
  // page text share x 0 and y 5, hence "Tpagex" without a space.
  const auto text = text_of({
      {"Doc_2/Pages/Page_0/Content.xml", page(object(0, 0, 3, code("doc2")))},
      {"Doc_0/Pages/Page_10/Content.xml", page(object(0, 5, 3, code("page10")))},
      {"Doc_0/Pages/Page_2/Content.xml", page(object(0, 5, 3, code("page2")))},
      {"Doc_0/Pages/Page_x/Content.xml", page(object(0, 5, 3, code("pagex")))},
      {"Doc_0/Pages/Page_3_b/Content.xml", page(object(0, 5, 3, code("page3b")))},
      {"Doc_0/Pages/Page_4/Content.xml", page("<ofd:ImageObject/>")},
      {"Doc_0/Document.xml", document},
      {"Doc_0/Tpls/Tpl_0/Content.xml", page(object(0, 5, 3, code("T")))},
      {"DOC_10/PAGES/PAGE_1/CONTENT.XML", page(object(0, 5, 3, code("doc10")))},
      {"Doc_1/document.xml", document},
      {"Doc_1/Tpls/Tpl_0/Content.xml", page(object(0, 5, 3, code("never")))},
      {"Doc_1/Pages/Page_1/Res/Content.xml", page(object(0, 5, 3, code("res")))},
  });
  // DOC_10 sorts before Doc_0 (byte order), Doc_0 pages 0 (x), 2, 3, 10; template first on each
  // page of Doc_0; Doc_1 stores document.xml in lower case and so has no templates.
  EXPECT_EQ(text, "doc10\n\nTpagex\n\nTpage2\n\nTpage3b\n\nT\n\nTpage10\n\nres\n\ndoc2");
}

TEST(OfdText, Failures) {
  // A Pages folder at the package root, with no document folder above it, does not count as page
  // content.
  EXPECT_EQ(text_of({{"Pages/Page_0/Content.xml", page(object(0, 0, 3, code("x")))}}),
            "ERR OFD 缺少页面内容（Pages/*/Content.xml）");
  // Here pages are found but give no text, which is a different error from having no pages.
  // TextObject without the ofd: prefix is not recognised.
  EXPECT_EQ(text_of({{"Doc_0/Pages/Page_0/Content.xml", page("<ofd:ImageObject/>")},
                     {"Doc_0/Pages/Page_1/Content.xml",
                      page("<TextObject>" + code("no prefix") + "</TextObject>")}}),
            "ERR OFD 页面无可提取文字（纯图版式）");
  test_support::TempDir dir;
  EXPECT_TRUE(ofd_text(dir / "missing.ofd").error().text().starts_with("打开失败: "));
}

}  // namespace
