#include "agent/office/poppler_pdf.hpp"
#include "agent/office/office_text.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "agent/office/png_encode.hpp"

namespace agent::office::poppler_pdf_detail {

void quiet(const std::string&, void*) {}

std::unique_ptr<poppler::document> open_document(const std::filesystem::path& path) {
  // poppler reports damaged files on stderr unless told otherwise.
  static const bool silenced = [] {
    poppler::set_debug_error_function(quiet, nullptr);
    return true;
  }();
  (void)silenced;
  // Opened here without blocking and checked to be a regular file: poppler would wait for ever
  // on a FIFO. poppler then reads the same open file through its descriptor's name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(by_descriptor, "", ""));
  if (doc && doc->is_locked() && doc->unlock("", "")) doc.reset();  // unlock answers true when still locked
  return doc;
}

}  // namespace agent::office::poppler_pdf_detail

namespace agent::office {

base::Result<std::string> poppler_text(const std::filesystem::path& path) {
  const auto doc = poppler_pdf_detail::open_document(path);
  if (!doc) return base::fail("无法打开 PDF 文档", base::ErrorKind::Parse);
  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const std::vector<char> bytes = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\f' || text.back() == ' '))
      text.pop_back();
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

base::Result<std::vector<std::string>> poppler_render_pages(const std::filesystem::path& path,
                                                            std::size_t page_limit,
                                                            std::int32_t target_width) {
  const auto doc = poppler_pdf_detail::open_document(path);
  if (!doc) return base::fail("打开 PDF 失败：poppler 无法打开文档", base::ErrorKind::Parse);
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_paper_color(0xFFFFFFFF);  // opaque white
  const std::size_t count =
      std::min<std::size_t>(page_limit, static_cast<std::size_t>(std::max(doc->pages(), 0)));
  std::vector<std::string> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t number = i + 1;
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(i)));
    if (!page) return base::fail(fill_text("取第 {} 页失败：页面无法读取", number));
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    double width_pt = box.width();
    double height_pt = box.height();
    const auto orientation = page->orientation();
    if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) {
      std::swap(width_pt, height_pt);
    }
    if (!(width_pt > 0) || !(height_pt > 0) || target_width <= 0) {
      return base::fail(fill_text("渲染第 {} 页失败：页面尺寸无效", number));
    }
    const double scale = target_width / width_pt;
    const auto width = static_cast<int>(std::round(width_pt * scale));
    const auto height = static_cast<int>(std::round(height_pt * scale));
    const poppler::image image =
        renderer.render_page(page.get(), 72.0 * scale, 72.0 * scale, 0, 0, width, height);
    if (!image.is_valid() || image.format() != poppler::image::format_argb32) {
      return base::fail(fill_text("渲染第 {} 页失败：渲染器未给出图像", number));
    }
    const auto w = static_cast<std::size_t>(std::max(image.width(), 0));
    const auto h = static_cast<std::size_t>(std::max(image.height(), 0));
    const auto stride = static_cast<std::size_t>(image.bytes_per_row());
    if (stride < w * 4) return base::fail("位图尺寸与字节数不一致");
    // ARGB32 words, little-endian: bytes B, G, R, A.
    std::string rgba(w * h * 4, '\0');
    const char* src = image.const_data();
    for (std::size_t y = 0; y < h; ++y) {
      const char* row = src + y * stride;
      char* dst = rgba.data() + y * w * 4;
      for (std::size_t x = 0; x < w; ++x) {
        dst[x * 4 + 0] = row[x * 4 + 2];
        dst[x * 4 + 1] = row[x * 4 + 1];
        dst[x * 4 + 2] = row[x * 4 + 0];
        dst[x * 4 + 3] = row[x * 4 + 3];
      }
    }
    auto png = png_encode_rgba(rgba, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    if (!png) return base::fail(std::move(png.error()));
    images.push_back(std::move(*png));
  }
  return images;
}

}  // namespace agent::office
