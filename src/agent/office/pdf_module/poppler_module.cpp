// The PDF module: poppler's reader behind the C table of tv_pdf_module.h. Built as a loadable
// module of its own and mapped by pdf_module.cpp on first use.
#include "agent/office/pdf_module/tv_pdf_module.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// Takes poppler's messages and drops them.
void quiet(const std::string&, void*) {}

// Answers null both for a file poppler cannot load and for one that an empty password does not
// open; callers report either as TV_PDF_CANNOT_OPEN.
std::unique_ptr<poppler::document> open_document(const char* path) {
  // poppler reports damaged files on stderr unless told otherwise.
  static const bool silenced = [] {
    poppler::set_debug_error_function(quiet, nullptr);
    return true;
  }();
  (void)silenced;
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path, "", ""));
  if (doc && doc->is_locked() && doc->unlock("", "")) doc.reset();  // unlock answers true when still locked
  return doc;
}

// Hands the text to the sink page by page, without page numbers. The pointer is valid only during
// the sink's call, and a nonzero answer stops the reading.
int text_of(const char* path, void* context, TvPdfTextSink sink) {
  const auto doc = open_document(path);
  if (!doc) return TV_PDF_CANNOT_OPEN;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // An unreadable page is skipped here, whereas render_pages gives up on it.
    if (!page) continue;
    const std::vector<char> bytes = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    std::string text(bytes.begin(), bytes.end());
    // Trailing line ends, form feeds and spaces go first, so a page holding nothing else does not
    // reach the sink.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\f' || text.back() == ' '))
      text.pop_back();
    if (text.empty()) continue;
    if (sink(context, text.data(), text.size()) != 0) return TV_PDF_STOPPED;
  }
  return TV_PDF_OK;
}

// Renders up to `page_limit` pages, each scaled to `target_width` pixels, and passes them to the
// sink as tightly packed RGBA. `failed_page` is 1-based and set before the page is touched, so
// after a page failure it names that page; it stays unwritten when the document does not open or
// no page is due.
int render_pages(const char* path, std::size_t page_limit, std::int32_t target_width, void* context,
                 TvPdfPageSink sink, std::size_t* failed_page) {
  const auto doc = open_document(path);
  if (!doc) return TV_PDF_CANNOT_OPEN;
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_paper_color(0xFFFFFFFF);  // opaque white
  const std::size_t count =
      std::min<std::size_t>(page_limit, static_cast<std::size_t>(std::max(doc->pages(), 0)));
  // One buffer serves all pages: a sink that needs the pixels after its call must copy them.
  std::string rgba;
  for (std::size_t i = 0; i < count; ++i) {
    *failed_page = i + 1;
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(i)));
    if (!page) return TV_PDF_PAGE_UNREADABLE;
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    double width_pt = box.width();
    double height_pt = box.height();
    const auto orientation = page->orientation();
    // The box is that of the unrotated page, so a page turned by a quarter has its sides swapped
    // before scaling.
    if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) {
      std::swap(width_pt, height_pt);
    }
    // Written as !(x > 0) so that a NaN size is refused as well.
    if (!(width_pt > 0) || !(height_pt > 0) || target_width <= 0) return TV_PDF_PAGE_SIZE_INVALID;
    // A page is measured in points, 72 to the inch: 612 x 792 at a target width of 1224 gives
    // scale 2, so 144 dpi and 1224 x 1584 pixels.
    const double scale = target_width / width_pt;
    const auto width = static_cast<int>(std::round(width_pt * scale));
    const auto height = static_cast<int>(std::round(height_pt * scale));
    const poppler::image image =
        renderer.render_page(page.get(), 72.0 * scale, 72.0 * scale, 0, 0, width, height);
    if (!image.is_valid() || image.format() != poppler::image::format_argb32) return TV_PDF_NO_IMAGE;
    const auto w = static_cast<std::size_t>(std::max(image.width(), 0));
    const auto h = static_cast<std::size_t>(std::max(image.height(), 0));
    const auto stride = static_cast<std::size_t>(image.bytes_per_row());
    // Rows may carry padding but must hold at least four bytes per pixel, or the copy below would
    // read past them.
    if (stride < w * 4) return TV_PDF_BAD_BITMAP;
    // ARGB32 words, little-endian: bytes B, G, R, A.
    rgba.assign(w * h * 4, '\0');
    const char* src = image.const_data();
    for (std::size_t y = 0; y < h; ++y) {
      const char* row = src + y * stride;
      char* dst = rgba.data() + y * w * 4;
      for (std::size_t x = 0; x < w; ++x) {
        // Red and blue change places: bytes 10 20 30 FF become 30 20 10 FF.
        dst[x * 4 + 0] = row[x * 4 + 2];
        dst[x * 4 + 1] = row[x * 4 + 1];
        dst[x * 4 + 2] = row[x * 4 + 0];
        dst[x * 4 + 3] = row[x * 4 + 3];
      }
    }
    if (sink(context, reinterpret_cast<const unsigned char*>(rgba.data()), static_cast<std::uint32_t>(w),
             static_cast<std::uint32_t>(h)) != 0)
      return TV_PDF_STOPPED;
  }
  return TV_PDF_OK;
}

// No exception leaves the module: the caller is on the other side of a C table.
int text_entry(const char* path, void* context, TvPdfTextSink sink) {
  // An exception thrown by the sink also ends here and becomes TV_PDF_FAILED.
  try {
    return text_of(path, context, sink);
  } catch (...) {
    return TV_PDF_FAILED;
  }
}

int render_entry(const char* path, std::size_t page_limit, std::int32_t target_width, void* context,
                 TvPdfPageSink sink, std::size_t* failed_page) {
  try {
    return render_pages(path, page_limit, target_width, context, sink, failed_page);
  } catch (...) {
    return TV_PDF_FAILED;
  }
}

// Filled by position, so the order must follow the struct in tv_pdf_module.h. The loader compares
// the first field with its own ABI number before it hands the table out.
constexpr TvPdfModule kModule{TV_PDF_MODULE_ABI, text_entry, render_entry};

}  // namespace

// Looked up by name with dlsym, hence the C linkage and the default visibility. The table lives in
// the module, so the pointer holds only while the module stays mapped.
extern "C" __attribute__((visibility("default"))) const TvPdfModule* tv_pdf_module() { return &kModule; }
