/*
 * Checks PDF text extraction and page rendering, both with Poppler and with a PDFium library that
 * is found but cannot be loaded. PdfiumDirEnv selects the case through the environment, so it has
 * to be constructed before the first call that looks for the library. The PDFs come from
 * write_pdf, which answers an empty string on success; comparing with "" makes a Python failure
 * show its output.
 */
#include "agent/office/pdf_pages.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/office/office_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using agent::office::pdf_text;
using agent::office::pdfium_library_dir;
using agent::office::pdfium_render_pages;
using office_test::write_pdf;

// Width, height, bit depth and colour type from a PNG's header.
struct PngHeader {
  std::uint32_t width, height;
  int depth, colour;
};
// Needs at least 26 bytes. The 8-byte signature and the chunk's length and type come first, so
// width starts at 16, height at 20, depth is at 24 and colour type at 25. The casts to unsigned
// char matter: height 989 is stored as 03 DD, and DD as a signed char would be negative and spoil
// the upper bytes.
PngHeader png_header(const std::string& png) {
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>(png[at])} << 24 |
           std::uint32_t{static_cast<unsigned char>(png[at + 1])} << 16 |
           std::uint32_t{static_cast<unsigned char>(png[at + 2])} << 8 |
           static_cast<unsigned char>(png[at + 3]);
  };
  return {be32(16), be32(20), static_cast<unsigned char>(png[24]), static_cast<unsigned char>(png[25])};
}

// Points ZEL_AGENT_PDFIUM_DIR at a value for the test's duration.
class PdfiumDirEnv {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv may not stay valid afterwards. A null value unsets the variable.
  explicit PdfiumDirEnv(const char* value) {
    if (const char* old = ::getenv("ZEL_AGENT_PDFIUM_DIR")) old_ = old;
    if (value != nullptr) {
      ::setenv("ZEL_AGENT_PDFIUM_DIR", value, 1);
    } else {
      ::unsetenv("ZEL_AGENT_PDFIUM_DIR");
    }
  }
  ~PdfiumDirEnv() {
    if (old_) {
      ::setenv("ZEL_AGENT_PDFIUM_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("ZEL_AGENT_PDFIUM_DIR");
    }
  }

 private:
  // Empty when the variable was not set at all, which the destructor must tell apart from a
  // variable set to an empty string.
  std::optional<std::string> old_;
};

TEST(PdfText, PopplerReadsWhenNoPdfiumIsFound) {
  PdfiumDirEnv env(nullptr);
  // A precondition: if a library were found here, the rest would not be testing Poppler.
  ASSERT_FALSE(pdfium_library_dir());
  test_support::TempDir dir;
  ASSERT_EQ(write_pdf(dir / "a.pdf",
                      {{612, 792, "first page text"}, {612, 792, ""}, {612, 792, "second page text"}}),
            "");
  const auto text = pdf_text(dir / "a.pdf");
  ASSERT_TRUE(text) << text.error().text();
  // The image-only page leaves no trace: one blank line separates the two texts, not two.
  EXPECT_EQ(*text, "first page text\n\nsecond page text");

  office_test::write_file(dir / "bad.pdf", "%PDF-1.4\nthis is not a document\n");
  // Without PDFium the fallback's cause is the one given: what it saw of the document.
  EXPECT_EQ(pdf_text(dir / "bad.pdf").error().text(),
            "PDF 解析失败（无法打开 PDF 文档：文件已损坏、并非 PDF 或设有密码）");
  EXPECT_EQ(pdf_text(dir / "missing.pdf").error().text(), "PDF 解析失败（无法打开 PDF 文档）");
}

TEST(PdfText, PdfiumSearchAndAFailedLoad) {
  test_support::TempDir dir;
  {
    // A value of nothing but white space counts as no directory.
    PdfiumDirEnv env(" \t ");
    EXPECT_FALSE(pdfium_library_dir());
  }
  {
    PdfiumDirEnv env(dir.path().c_str());
    EXPECT_FALSE(pdfium_library_dir());  // no libpdfium.so inside
    office_test::write_file(dir / "libpdfium.so", "not a shared object");
    // The search asks only whether the file is there; that it is no real library shows up later,
    // when it is loaded.
    ASSERT_TRUE(pdfium_library_dir());
    EXPECT_EQ(*pdfium_library_dir(), dir.path());

    ASSERT_EQ(write_pdf(dir / "a.pdf", {{612, 792, "text"}}), "");
    // The load fails (and is retried by each call); the text still comes from the fallback.
    for (int i = 0; i < 2; ++i) {
      const auto text = pdf_text(dir / "a.pdf");
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, "text");
      const auto images = pdfium_render_pages(dir / "a.pdf", 5, 1400);
      // Unlike pdf_text, rendering does not fall back to Poppler once a library was found: the
      // load error is the result.
      ASSERT_FALSE(images);
      const std::string prefix = "加载 pdfium 库失败（" + (dir / "libpdfium.so").string() + "）：";
      EXPECT_TRUE(images.error().text().starts_with(prefix)) << images.error().text();
    }
  }
}

TEST(PdfiumRenderPages, PopplerRendersUnderTheSizeRule) {
  PdfiumDirEnv env(nullptr);
  test_support::TempDir dir;
  ASSERT_EQ(write_pdf(dir / "three.pdf", {{600, 800, "one"}, {842, 595, "two"}, {600, 800, ""}}), "");
  const auto images = pdfium_render_pages(dir / "three.pdf", 5, 1400);
  ASSERT_TRUE(images) << images.error().text();
  ASSERT_EQ(images->size(), 3u);
  // The width is fixed at 1400 and the height follows the page's proportions, rounded: 800 × 1400
  // / 600 = 1866.7 gives 1867, and 595 × 1400 / 842 = 989.3 gives 989.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1400, 1867}, {1400, 989}, {1400, 1867}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& png = (*images)[i];
    // 33 bytes are the signature plus the complete header chunk (8 + 4 + 4 + 13 + 4), so the fixed
    // offsets in png_header stay in range.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const PngHeader h = png_header(png);
    EXPECT_EQ(h.width, sizes[i].first);
    EXPECT_EQ(h.height, sizes[i].second);
    EXPECT_EQ(h.depth, 8);
    EXPECT_EQ(h.colour, 6);  // RGBA
  }
  const auto two = pdfium_render_pages(dir / "three.pdf", 2, 1400);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // A page limit of 0 is a valid request and gives an empty list, not an error.
  const auto none = pdfium_render_pages(dir / "three.pdf", 0, 1400);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  office_test::write_file(dir / "bad.pdf", "garbage");
  EXPECT_TRUE(pdfium_render_pages(dir / "bad.pdf", 5, 1400).error().text().starts_with("打开 PDF 失败："));
}

}  // namespace
