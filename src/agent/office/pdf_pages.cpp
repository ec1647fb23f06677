/*
 * Extracts a PDF's text or renders its pages to PNG, with PDFium first and poppler behind it. The
 * public functions take the PDFium lock, get the entry points from pdfium_init, open the file as
 * an OpenDocument and go through its pages one at a time. The helpers in the detail namespace take
 * no lock and rely on their caller to hold it.
 */
#include "agent/office/pdf_pages.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "agent/office/office_text.hpp"
#include "agent/office/pdfium_library.hpp"
#include "agent/office/png_encode.hpp"
#include "agent/office/poppler_pdf.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::office::pdf_pages_detail {

using pdfium::Api;

// An open PDFium document read on demand through the file-access callbacks.
class OpenDocument {
 public:
  OpenDocument(const Api& api, base::RegularFile file) : api_(api), file_(std::move(file)) {}
  // The body runs before the members are destroyed, so get_block's descriptor is still open while
  // PDFium closes the document. After a failed load doc_ is null.
  ~OpenDocument() {
    if (doc_ != nullptr) api_.close_document(doc_);
  }
  // load gives PDFium the object's address for its callbacks, so the object must not move;
  // deleting the copies also rules out implicit moves.
  OpenDocument(const OpenDocument&) = delete;
  OpenDocument& operator=(const OpenDocument&) = delete;

  pdfium::Document* get() const { return doc_; }

  base::Status load() {
    access_.file_len = static_cast<unsigned long>(file_.size);
    access_.get_block = &OpenDocument::get_block;
    access_.param = this;
    doc_ = api_.load_custom_document(&access_, "");
    if (doc_ == nullptr)
      return base::fail("打开 PDF 失败：" + pdfium::last_error_text(api_), base::ErrorKind::Parse);
    return {};
  }

 private:
  // Fills all `size` bytes and answers 1, or answers 0. pread may return less than asked, so the
  // loop goes on: asked for 4096 and given 1000, it next wants 3096 bytes at position + 1000. End
  // of file before that is a failure.
  static int get_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
    const int fd = static_cast<OpenDocument*>(param)->file_.fd.get();
    unsigned long done = 0;
    while (done < size) {
      const ssize_t got = ::pread(fd, buffer + done, size - done, static_cast<off_t>(position + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return 0;
      done += static_cast<unsigned long>(got);
    }
    return 1;
  }

  const Api& api_;
  base::RegularFile file_;
  pdfium::FileAccess access_{};
  pdfium::Document* doc_ = nullptr;
};

// File problems give the kinds Io and Parse, which leaves NotFound to mean a missing library when
// pdf_text looks at the error.
base::Result<std::unique_ptr<OpenDocument>> pdfium_open_document(const Api& api,
                                                                 const std::filesystem::path& path) {
  auto file = base::open_regular_file(path);
  if (!file && file.error() == EINVAL) return base::fail("打开 PDF 失败：不是普通文件", base::ErrorKind::Io);
  if (!file) return base::fail("打开 PDF 失败：" + base::os_error_text(file.error()), base::ErrorKind::Io);
  auto doc = std::make_unique<OpenDocument>(api, std::move(*file));
  if (auto loaded = doc->load(); !loaded) return base::fail(std::move(loaded.error()));
  return doc;
}

base::Result<std::string> page_text(const Api& api, pdfium::Page* page) {
  pdfium::TextPage* text_page = api.text_load_page(page);
  if (text_page == nullptr) return base::fail("提取页面文本失败：" + pdfium::last_error_text(api));
  std::string out;
  const int chars = api.text_count_chars(text_page);
  // PDFium requires the rectangles to be counted before text_get_rect may be asked for one.
  for (int k = 0; k < api.text_count_rects(text_page, 0, chars); ++k) {
    double left = 0, top = 0, right = 0, bottom = 0;
    if (api.text_get_rect(text_page, k, &left, &top, &right, &bottom) == 0) break;
    // With a null buffer the call gives just the length in UTF-16 units; the second call fills a
    // buffer of that size.
    const int length = api.text_get_bounded_text(text_page, left, top, right, bottom, nullptr, 0);
    std::u16string units(static_cast<std::size_t>(std::max(length, 0)), u'\0');
    if (!units.empty()) {
      const int got = api.text_get_bounded_text(text_page, left, top, right, bottom,
                                                reinterpret_cast<unsigned short*>(units.data()), length);
      units.resize(static_cast<std::size_t>(std::clamp(got, 0, length)));
    }
    while (!units.empty() && units.back() == 0) units.pop_back();
    const std::string text = utf16_strict(units).value_or(std::string());  // invalid UTF-16 reads as empty
    const std::string_view trimmed = base::trim_unicode_space(text);
    if (trimmed.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += trimmed;
  }
  // The text page is closed before the caller closes the page it came from.
  api.text_close_page(text_page);
  return out;
}

base::Result<std::vector<std::string>> pdfium_render(const Api& api, const std::filesystem::path& path,
                                                     std::size_t page_limit, std::int32_t target_width) {
  auto doc = pdfium_open_document(api, path);
  if (!doc) return base::fail(std::move(doc.error()));
  const int count = std::max(api.get_page_count((*doc)->get()), 0);
  // A limit of 5 on a 3-page file renders 3 pages; no pages give an empty list, not an error.
  const std::size_t pages = std::min<std::size_t>(page_limit, static_cast<std::size_t>(count));
  std::vector<std::string> images;
  for (std::size_t i = 0; i < pages; ++i) {
    const std::size_t number = i + 1;
    pdfium::Page* page = api.load_page((*doc)->get(), static_cast<int>(i));
    if (page == nullptr)
      return base::fail(fill_text("取第 {} 页失败：{}", number, pdfium::last_error_text(api)));
    // The closers run on early returns too, in reverse order: bitmap, then page, with the document
    // last.
    struct PageCloser {
      const Api& api;
      pdfium::Page* page;
      ~PageCloser() { api.close_page(page); }
    } page_closer{api, page};
    const double width_pt = api.get_page_width_f(page);
    const double height_pt = api.get_page_height_f(page);
    // The negated test also refuses a NaN width, and it guards the division below.
    if (!(width_pt > 0) || target_width <= 0)
      return base::fail(fill_text("渲染第 {} 页失败：页面尺寸无效", number));
    // A page of 612 × 792 points at target_width 1224 has scale 2 and becomes 1224 × 1584 pixels.
    const double scale = target_width / width_pt;
    const auto width = static_cast<int>(std::round(width_pt * scale));
    const auto height = static_cast<int>(std::round(height_pt * scale));
    pdfium::Bitmap* bitmap = api.bitmap_create_ex(width, height, pdfium::kBitmapBgra, nullptr, 0);
    if (bitmap == nullptr) return base::fail(fill_text("渲染第 {} 页失败：{}", number, "无法创建位图"));
    struct BitmapCloser {
      const Api& api;
      pdfium::Bitmap* bitmap;
      ~BitmapCloser() { api.bitmap_destroy(bitmap); }
    } bitmap_closer{api, bitmap};
    // Rendering draws over the bitmap's content, so blank parts of the page are white only because
    // of this fill.
    api.bitmap_fill_rect(bitmap, 0, 0, width, height, 0xFFFFFFFF);
    constexpr int kAnnotations = 0x01;
    api.render_page_bitmap(bitmap, page, 0, 0, width, height, 0, kAnnotations);
    const auto w = static_cast<std::size_t>(std::max(api.bitmap_get_width(bitmap), 0));
    const auto h = static_cast<std::size_t>(std::max(api.bitmap_get_height(bitmap), 0));
    const auto stride = static_cast<std::size_t>(std::max(api.bitmap_get_stride(bitmap), 0));
    const auto* buffer = static_cast<const unsigned char*>(api.bitmap_get_buffer(bitmap));
    // Rows may be padded but not shorter than their pixels, or the copy below would read past
    // them.
    if (buffer == nullptr || stride < w * 4) return base::fail("位图尺寸与字节数不一致");
    std::string rgba(w * h * 4, '\0');
    // With w 3 and stride 16, row 1 is read at byte 16 and written at byte 12, which drops the
    // padding.
    for (std::size_t y = 0; y < h; ++y) {
      const unsigned char* row = buffer + y * stride;
      char* dst = rgba.data() + y * w * 4;
      for (std::size_t x = 0; x < w; ++x) {
        // BGRA to RGBA: the bytes 10 20 30 255 become 30 20 10 255.
        dst[x * 4 + 0] = static_cast<char>(row[x * 4 + 2]);
        dst[x * 4 + 1] = static_cast<char>(row[x * 4 + 1]);
        dst[x * 4 + 2] = static_cast<char>(row[x * 4 + 0]);
        dst[x * 4 + 3] = static_cast<char>(row[x * 4 + 3]);
      }
    }
    auto png = png_encode_rgba(rgba, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    if (!png) return base::fail(std::move(png.error()));
    images.push_back(std::move(*png));
  }
  return images;
}

}  // namespace agent::office::pdf_pages_detail

namespace agent::office {

// The lock is declared before the document, so the document is closed while the lock is still
// held.
base::Result<std::string> pdfium_extract_text(const std::filesystem::path& path) {
  std::lock_guard lock(pdfium::pdfium_lock());
  auto api = pdfium::pdfium_init();
  if (!api) return base::fail(std::move(api.error()));
  auto doc = pdf_pages_detail::pdfium_open_document(**api, path);
  if (!doc) return base::fail(std::move(doc.error()));
  std::string out;
  const int count = (*api)->get_page_count((*doc)->get());
  for (int i = 0; i < count; ++i) {
    pdfium::Page* page = (*api)->load_page((*doc)->get(), i);
    if (page == nullptr) break;
    auto text = pdf_pages_detail::page_text(**api, page);
    (*api)->close_page(page);
    if (!text) return base::fail(std::move(text.error()));
    if (text->empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += *text;
  }
  return out;
}

// A PDFium success is final even when the text is empty. The PDFium lock is released by the time
// poppler runs.
base::Result<std::string> pdf_text(const std::filesystem::path& path) {
  auto text = pdfium_extract_text(path);
  if (text) return text;
  base::Result<std::string> fallback = base::fail("");
  try {
    fallback = poppler_text(path);
  } catch (...) {
    // An exception counts as a failure without a cause, which selects the general wording below
    // when PDFium is missing.
    fallback = base::fail("");
  }
  if (fallback) return fallback;
  // Without PDFium (an optional library) only the fallback saw the document: its cause is the one
  // to give, not the library that is not there.
  if (text.error().kind == base::ErrorKind::NotFound) {
    const std::string cause =
        fallback.error().text().empty() ? std::string("文件可能损坏或过于复杂") : fallback.error().text();
    return base::fail(fill_text("PDF 解析失败（{}）", cause), base::ErrorKind::Parse);
  }
  return base::fail(
      fill_text("PDF 解析失败（pdfium：{}；{} 兜底亦失败）", text.error().text(), kPdfFallbackName),
      base::ErrorKind::Parse);
}

base::Result<std::vector<std::string>> pdfium_render_pages(const std::filesystem::path& path,
                                                           std::size_t page_limit,
                                                           std::int32_t target_width) {
  {
    std::lock_guard lock(pdfium::pdfium_lock());
    auto api = pdfium::pdfium_init();
    if (api) return pdf_pages_detail::pdfium_render(**api, path, page_limit, target_width);
    // A library that is present but does not load is reported, not covered up by poppler; so is a
    // page or document that PDFium fails on, unlike in pdf_text.
    if (api.error().kind != base::ErrorKind::NotFound) return base::fail(std::move(api.error()));
  }
  // No PDFium on this machine: poppler renders, outside the PDFium lock.
  return poppler_render_pages(path, page_limit, target_width);
}

}  // namespace agent::office
