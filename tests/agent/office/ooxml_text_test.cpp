/*
 * Covers text extraction from DOCX and PPTX packages and the ZIP member access beneath it, from
 * the tag scanner up to slide ordering. Each package is written into a temporary directory,
 * sometimes with its size fields patched afterwards, and then read through the public functions.
 * Error texts are compared in full where they are fixed and by prefix where the tail depends on
 * the underlying cause. The limits are tested on both sides, so moving one by a single unit or
 * changing its comparison breaks a test.
 */
#include "agent/office/ooxml_text.hpp"

#include <gtest/gtest.h>

#include "agent/office/office_fixtures.hpp"
#include "agent/office/zip_package.hpp"
#include "support/temp_dir.hpp"

namespace {

using agent::office::docx_text;
using agent::office::pptx_slide_text;
using agent::office::xml_element_texts;
using agent::office::zip_member_names;
using agent::office::zip_member_text;
using office_test::write_zip;

// Pieces are joined by one space, even when a piece is empty. Entities are decoded in a single
// pass, so "&amp;lt;" becomes "&lt;" and not "<", and numeric references such as "&#8217;" stay as
// written.
TEST(XmlElementTexts, ScansTagTextsAndDecodesThePredefinedEntities) {
  const struct {
    std::string xml;
    std::string want;
  } cases[] = {
      {"<w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r>", "Hel lo"},
      {"<w:t>AT&amp;T</w:t>", "AT&T"},
      {"<w:t>&amp;lt;</w:t>", "&lt;"},
      {"<w:t>&lt;&gt;&quot;&apos;</w:t>", "<>\"'"},
      {"<w:t>&#8217;</w:t>", "&#8217;"},
      {"<w:t>a</w:t><w:t/><w:t>b</w:t>", "a b"},                      // self-closed adds nothing
      {"<w:tab/><w:tbl><w:t xml:space=\"preserve\"> x</w:t>", " x"},  // w:tab, w:tbl are other tags
      {"<w:t>a</w:t><w:t>b", "a"},                                    // no closing tag stops
      {"<w:t></w:t><w:t>b</w:t>", " b"},                              // empty pieces count
      {"no tags", ""},
      {"<w:t", ""},
  };
  // The tag name is matched whole, prefix included; the XML is printed on a mismatch to identify
  // the failing case.
  for (const auto& c : cases) EXPECT_EQ(xml_element_texts(c.xml, "w:t"), c.want) << c.xml;
}

TEST(DocxText, OneLinePerNonBlankParagraph) {
  test_support::TempDir dir;
  const auto path = dir / "a.docx";
  // Field instructions (w:instrText) and deleted text (w:delText) must stay out of the result,
  // although they sit in the same run as the visible text.
  write_zip(path, {{"word/document.xml",
                    office_test::docx_xml("<w:p><w:r><w:t xml:space=\"preserve\">  lead</w:t></w:r></w:p>"
                                          "<w:p><w:r><w:t> </w:t></w:r></w:p><w:p></w:p>"
                                          "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo </w:t></w:r></w:p>"
                                          "<w:p><w:r><w:instrText>PAGE</w:instrText><w:delText>x</w:delText>"
                                          "<w:t>AT&amp;T</w:t></w:r></w:p>")}});
  const auto text = docx_text(path);
  ASSERT_TRUE(text) << text.error().text();
  // Leading spaces survive and trailing ones go: "  lead" keeps its indent, while "lo " loses its
  // space. The space in "Hel lo" comes from joining two runs, not from the document. The blank and
  // the empty paragraph leave no line behind.
  EXPECT_EQ(*text, "  lead\nHel lo\nAT&T");
}

TEST(DocxText, FailuresAreCompleteTexts) {
  test_support::TempDir dir;
  write_zip(dir / "empty.docx", {{"word/other.xml", "x"}});
  // The explicit lengths here and in the next package set the byte count; the UTF-16 text needs
  // one because it holds NUL bytes, at which a plain literal would be cut off.
  office_test::write_file(dir / "old.docx", std::string("\xD0\xCF\x11\xE0 not a zip", 14));
  write_zip(dir / "utf16.docx", {{"word/document.xml", std::string("\xFF\xFE<\0w\0", 6)}});
  // Four stages fail with four different messages: the part is absent, the file is not a ZIP, the
  // file cannot be opened, and the part is present but cannot be read as text.
  EXPECT_EQ(docx_text(dir / "empty.docx").error().text(), "缺少 word/document.xml");
  EXPECT_TRUE(docx_text(dir / "old.docx").error().text().starts_with("非法 zip: "))
      << docx_text(dir / "old.docx").error().text();
  EXPECT_TRUE(docx_text(dir / "missing.docx").error().text().starts_with("打开失败: "));
  EXPECT_TRUE(docx_text(dir / "utf16.docx").error().text().starts_with("读取 word/document.xml 失败: "));
}

TEST(ZipMemberText, RefusesMembersAboveTheLimitDeclaredOrReal) {
  test_support::TempDir dir;
  const auto declared = dir / "declared.zip";
  write_zip(declared, {{"big.xml", "small"}});
  // Only the size fields change; the content is still the five bytes "small". The refusal must
  // therefore come from the declared 70 MB, before any data is unpacked.
  office_test::patch_declared_sizes(declared, 70u << 20);
  EXPECT_EQ(zip_member_text(declared, "big.xml").error().text(),
            "big.xml 解压后约 70MB，超过 64MB 上限（疑似 zip 炸弹，已拒读）");

  const auto bomb = dir / "bomb.zip";
  write_zip(bomb, {{"word/document.xml", std::string(65u << 20, 'a')}});
  // The reverse case: 65 MB of data declared as 1024 bytes passes the check on the declared size,
  // so the limit has to be enforced again while inflating. The wording "实际解压" tells the two
  // refusals apart.
  office_test::patch_declared_sizes(bomb, 1024);
  EXPECT_EQ(zip_member_text(bomb, "word/document.xml").error().text(),
            "word/document.xml 实际解压超过 64MB 上限（疑似 zip 炸弹）");
  // docx_text hands on the member error unchanged, without a prefix of its own.
  EXPECT_EQ(docx_text(bomb).error().text(), "word/document.xml 实际解压超过 64MB 上限（疑似 zip 炸弹）");

  const auto exact = dir / "exact.zip";
  // The limit is inclusive: a member of exactly kZipMemberLimit bytes is read in full.
  write_zip(exact, {{"m", std::string(agent::office::kZipMemberLimit, 'a')}});
  const auto text = zip_member_text(exact, "m");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->size(), agent::office::kZipMemberLimit);
}

TEST(ZipMemberNames, CentralDirectoryOrder) {
  test_support::TempDir dir;
  write_zip(dir / "a.zip", {{"z", "1"}, {"a", "2"}, {"m/x", "3"}});
  const auto names = zip_member_names(dir / "a.zip");
  ASSERT_TRUE(names);
  // The names come back in the order they were added, not sorted.
  EXPECT_EQ(*names, (std::vector<std::string>{"z", "a", "m/x"}));

  // Unflagged names are code page 437, flagged ones UTF-8.
  write_zip(dir / "cp437.zip", {{"\x80\xE4.xml", "x"}}, ZIP_FL_ENC_CP437);
  write_zip(dir / "utf8.zip", {{"文档.xml", "y"}});
  // Bytes 0x80 and 0xE4 are Ç and Σ in code page 437. The lookup on the following line takes the
  // decoded name, so a name from the listing can be passed straight back in.
  EXPECT_EQ(*zip_member_names(dir / "cp437.zip"), std::vector<std::string>{"ÇΣ.xml"});
  EXPECT_EQ(*zip_member_text(dir / "cp437.zip", "ÇΣ.xml"), "x");
  EXPECT_EQ(*zip_member_names(dir / "utf8.zip"), std::vector<std::string>{"文档.xml"});
}

TEST(PptxSlideText, SlidesInNumberOrderAndTheCountLimit) {
  test_support::TempDir dir;
  const auto path = dir / "a.pptx";
  // Five of these eight members count as slides. The relationship part, the layout and "slide-3"
  // do not, while "slide+4" is read as number 4.
  write_zip(path, {{"ppt/slides/slide10.xml", office_test::slide_xml("ten")},
                   {"ppt/slides/slide2.xml", office_test::slide_xml(" two ")},
                   {"ppt/slides/_rels/slide1.xml.rels", "x"},
                   {"ppt/slideLayouts/slideLayout1.xml", office_test::slide_xml("layout")},
                   {"ppt/slides/slide1.xml", "<p:sld/>"},
                   {"ppt/slides/slide01.xml", office_test::slide_xml("again")},
                   {"ppt/slides/slide-3.xml", office_test::slide_xml("no")},
                   {"ppt/slides/slide+4.xml", office_test::slide_xml("four")}});
  const auto slides = pptx_slide_text(path);
  ASSERT_TRUE(slides) << slides.error().text();
  ASSERT_EQ(slides->slides.size(), 5u);
  // slide1 and slide01 share number 1 and keep their package order; sorting by name would put
  // slide01 first. A slide without text keeps its entry with an empty string, and " two " is
  // trimmed.
  const std::pair<std::uint64_t, std::string> want[] = {
      {1, ""}, {1, "again"}, {2, "two"}, {4, "four"}, {10, "ten"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(slides->slides[i].slide, want[i].first);
    EXPECT_EQ(slides->slides[i].text, want[i].second);
  }
  EXPECT_FALSE(slides->truncated);

  office_test::Members many;
  // 512 slides are accepted and 513 are refused outright, as an error and not as a truncated
  // result.
  for (int i = 1; i <= 512; ++i)
    many.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", office_test::slide_xml("s")});
  write_zip(dir / "512.pptx", many);
  const auto read = pptx_slide_text(dir / "512.pptx");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->slides.size(), 512u);
  many.push_back({"ppt/slides/slide513.xml", "x"});
  write_zip(dir / "513.pptx", many);
  EXPECT_EQ(pptx_slide_text(dir / "513.pptx").error().text(),
            "幻灯片数量 513 超过 512 上限（疑似构造文件，已拒读）");
}

TEST(PptxSlideText, StopsAfterTheSlideThatCrossesTheXmlBudget) {
  test_support::TempDir dir;
  // The budget scaled down 1024 times (256 KiB): five slides of 60 KiB each are read, since the
  // fifth starts below the budget; a sixth starts past it and is not read.
  constexpr std::uint64_t kBudget = agent::office::kSlideXmlBudget / 1024;
  // The padding is white space after the root element, so it adds to the XML size without changing
  // the slide's text.
  const std::string big = office_test::slide_xml("x") + std::string(60u << 10, ' ');
  office_test::Members members;
  for (int i = 1; i <= 5; ++i) members.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", big});
  write_zip(dir / "big.pptx", members);
  const auto slides = pptx_slide_text(dir / "big.pptx", kBudget);
  ASSERT_TRUE(slides) << slides.error().text();
  EXPECT_EQ(slides->slides.size(), 5u);
  // The total is past the budget by now, yet nothing was left out, so the result is not marked as
  // truncated.
  EXPECT_FALSE(slides->truncated);
  members.push_back({"ppt/slides/slide6.xml", big});
  write_zip(dir / "big6.pptx", members);
  const auto six = pptx_slide_text(dir / "big6.pptx", kBudget);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->slides.size(), 5u);
  // Four slides come to a little over 245,760 bytes, under the budget of 262,144, so the fifth is
  // read. Five exceed 307,200, so the sixth is skipped and the flag is set.
  EXPECT_TRUE(six->truncated);
}

}  // namespace
