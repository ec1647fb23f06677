// The PDFium path of the PDF readers against a stand-in library (fake_pdfium.c). PDFium stays
// loaded for the life of the process once found, so these tests have an executable of their own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <cstring>

#include "agent/office/office_fixtures.hpp"
#include "agent/office/pdf_pages.hpp"
#include "support/temp_dir.hpp"

namespace {

using agent::office::pdf_text;
using agent::office::pdfium_extract_text;
using agent::office::pdfium_render_pages;

// The last argument makes setenv replace an earlier value, which matters because the tests in this
// process share one environment.
void use_library(const char* dir) { ::setenv("ZEL_AGENT_PDFIUM_DIR", dir, 1); }

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::string pixels;
};

// Goes through libpng's simplified API. An unreadable header gives a 0 by 0 image, while a failure
// in the pixel data keeps the size but clears the pixels, so the callers' size checks fail instead
// of comparing half-read data.
Rgba decode_png(const std::string& png) {
  png_image image;
  // libpng expects the struct zeroed and its version set before the read begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Rgba out;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return out;
  // Has to come before PNG_IMAGE_SIZE, which depends on the format: RGBA gives four bytes per
  // pixel whatever the file stores.
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) out.pixels.clear();
  return out;
}

// Needs a process in which no PDFium has loaded yet, because after one success the variable is
// ignored and the partial library's errors could not appear. It therefore stays first: gtest runs
// a suite's tests in order of definition.
TEST(PdfiumLoaded, AMissingEntryPointFailsAndTheNextCallLoadsAgain) {
  test_support::TempDir dir;
  office_test::write_file(dir / "a.pdf", "FAKEPDF\npage 600 800\nrect hello\n");
  use_library(TV_FAKE_PDFIUM_PARTIAL_DIR);
  const std::string path = std::string(TV_FAKE_PDFIUM_PARTIAL_DIR) + "/libpdfium.so";
  EXPECT_EQ(pdfium_extract_text(dir / "a.pdf").error().text(),
            "加载 pdfium 库失败（" + path + "）：缺少入口 FPDF_CloseDocument");
  EXPECT_EQ(pdfium_render_pages(dir / "a.pdf", 5, 1400).error().text(),
            "加载 pdfium 库失败（" + path + "）：缺少入口 FPDF_CloseDocument");
  use_library(TV_FAKE_PDFIUM_DIR);
  const auto text = pdfium_extract_text(dir / "a.pdf");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "hello");
  // Loaded for good: a later change of the variable changes nothing, and the library was
  // initialised once.
  use_library("/nonexistent");
  EXPECT_TRUE(pdfium_extract_text(dir / "a.pdf"));
  // RTLD_NOLOAD yields a handle only if the library is already resident, so the counter read below
  // belongs to the copy the readers use. The dlclose gives back just this extra reference.
  void* handle = dlopen((std::string(TV_FAKE_PDFIUM_DIR) + "/libpdfium.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto init_count = reinterpret_cast<int (*)()>(dlsym(handle, "fake_init_count"));
  ASSERT_NE(init_count, nullptr);
  EXPECT_EQ(init_count(), 1);
  dlclose(handle);
}

TEST(PdfiumLoaded, TextOfPagesAndRectangles) {
  use_library(TV_FAKE_PDFIUM_DIR);
  test_support::TempDir dir;
  office_test::write_file(
      dir / "a.pdf",
      "FAKEPDF\npage 600 800\nrect  hello \nrect    \nrect world\n"
      "page 600 800\nrect  \npage 600 800\nrect third\nnopage\npage 600 800\nrect never\n");
  // Page one yields "hello" and "world", trimmed and without the blank rectangle. The blank second
  // page adds no text, and reading stops quietly at the page that cannot be loaded, so "never" is
  // absent.
  const auto text = pdf_text(dir / "a.pdf");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "hello\nworld\n\nthird");

  office_test::write_file(dir / "empty.pdf", "FAKEPDF\npage 600 800\nrect   \n");
  const auto empty = pdf_text(dir / "empty.pdf");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");  // no fallback for an empty text

  office_test::write_file(dir / "fails.pdf", "FAKEPDF\npage 600 800\nrect a\npage 600 800\ntextfail\n");
  // One failing page fails the whole document: the "a" of page one is not returned.
  EXPECT_EQ(pdfium_extract_text(dir / "fails.pdf").error().text(), "提取页面文本失败：未知错误");
  EXPECT_EQ(pdf_text(dir / "fails.pdf").error().text(),
            "PDF 解析失败（pdfium：提取页面文本失败：未知错误；poppler 兜底亦失败）");

  // A document this PDFium refuses is read by the fallback.
  ASSERT_EQ(office_test::python3_run("from reportlab.pdfgen import canvas\nc = canvas.Canvas('" +
                                     (dir / "real.pdf").string() +
                                     "')\nc.drawString(72, 700, 'from poppler')\nc.showPage()\nc.save()\n"),
            "");
  EXPECT_EQ(pdfium_extract_text(dir / "real.pdf").error().text(), "打开 PDF 失败：文件格式错误或已损坏");
  const auto fallback = pdf_text(dir / "real.pdf");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, "from poppler");
}

TEST(PdfiumLoaded, RendersPagesToRgbaPngs) {
  use_library(TV_FAKE_PDFIUM_DIR);
  test_support::TempDir dir;
  office_test::write_file(dir / "a.pdf", "FAKEPDF\npage 600 800\npage 842 595\npage 600 800\n");
  const auto images = pdfium_render_pages(dir / "a.pdf", 5, 1400);
  ASSERT_TRUE(images) << images.error().text();
  ASSERT_EQ(images->size(), 3u);
  const Rgba first = decode_png((*images)[0]);
  EXPECT_EQ(first.width, 1400u);
  // The width is scaled to 1400 and the height follows the page's proportions, rounded: 800 * 1400
  // / 600 = 1866.7, so 1867.
  EXPECT_EQ(first.height, 1867u);
  ASSERT_GE(first.pixels.size(), 8u);
  // The length is passed because the literal starts with NUL bytes. Swapped red and blue channels
  // would show here as FF 00 00 FF.
  EXPECT_EQ(first.pixels.substr(0, 8),
            std::string("\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 8));  // blue, then white
  const Rgba second = decode_png((*images)[1]);
  EXPECT_EQ(second.width, 1400u);
  // 595 * 1400 / 842 = 989.3, so 989: a landscape page is fitted to the same width.
  EXPECT_EQ(second.height, 989u);

  EXPECT_TRUE(pdfium_render_pages(dir / "a.pdf", 0, 1400)->empty());
  office_test::write_file(dir / "gap.pdf", "FAKEPDF\npage 600 800\nnopage\npage 600 800\n");
  // Unlike text extraction, rendering does not stop quietly at a page it cannot load: the call
  // fails and names the page, counted from 1.
  EXPECT_EQ(pdfium_render_pages(dir / "gap.pdf", 5, 1400).error().text(),
            "取第 2 页失败：页面不存在或内容错误");
  EXPECT_EQ(pdfium_render_pages(dir / "missing.pdf", 5, 1400).error().text(),
            "打开 PDF 失败：No such file or directory (os error 2)");
}

}  // namespace
