/*
 * Reads PDFs through the loadable poppler module and turns its C status codes into this program's
 * errors. Both public functions get the module, open the document and pass its descriptor's name,
 * a context and a callback; the module hands over one page per callback. The callbacks fill the
 * context, which is returned only when the status is TV_PDF_OK.
 */
#include "agent/office/poppler_pdf.hpp"
#include "agent/office/office_text.hpp"

#include <optional>
#include <string>

#include "agent/office/pdf_module.hpp"
#include "agent/office/png_encode.hpp"
#include "base/stored_file.hpp"

namespace agent::office::poppler_pdf_detail {

using base::UniqueFd;

// The document opened here without blocking and checked to be a regular file (poppler would wait
// for ever on a FIFO); poppler then reads the same open file through its descriptor's name.
UniqueFd open_document(const std::filesystem::path& path) {
  auto file = base::open_regular_file(path);
  // The cause of a failed open is dropped; callers see an empty descriptor and give their own
  // message.
  return file ? std::move(file->fd) : UniqueFd();
}

// Descriptor 7 gives /proc/self/fd/7. The name works only while the descriptor is open, so `doc`
// must live through the module call.
std::string by_descriptor(const UniqueFd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

struct Rendered {
  std::vector<std::string> images;
  std::optional<base::Error> failure;
};

// Pages arrive never empty, so an empty `out` means the first page.
int take_text(void* context, const char* text, std::size_t size) {
  auto& out = *static_cast<std::string*>(context);
  if (!out.empty()) out += "\n\n";
  out.append(text, size);
  return 0;
}

int take_page(void* context, const unsigned char* rgba, std::uint32_t width, std::uint32_t height) {
  auto& out = *static_cast<Rendered*>(context);
  // The cast comes first so the product is computed in size_t: 40000 × 40000 × 4 would not fit in
  // 32 bits.
  auto png = png_encode_rgba(
      std::string_view(reinterpret_cast<const char*>(rgba), static_cast<std::size_t>(width) * height * 4),
      width, height);
  if (!png) {
    out.failure = std::move(png.error());
    // Non-zero stops the module, which then answers TV_PDF_STOPPED; the cause waits in `failure`.
    return 1;
  }
  out.images.push_back(std::move(*png));
  return 0;
}

}  // namespace agent::office::poppler_pdf_detail

namespace agent::office {

base::Result<std::string> poppler_text(const std::filesystem::path& path) {
  namespace d = poppler_pdf_detail;
  auto module = pdf_module();
  if (!module) return base::fail(std::move(module.error()));
  const auto doc = d::open_document(path);
  if (!doc) return base::fail("无法打开 PDF 文档", base::ErrorKind::Parse);
  std::string out;
  switch ((*module)->text(d::by_descriptor(doc).c_str(), &out, d::take_text)) {
    case TV_PDF_OK:
      return out;
    case TV_PDF_CANNOT_OPEN:
      return base::fail("无法打开 PDF 文档：文件已损坏、并非 PDF 或设有密码", base::ErrorKind::Parse);
    default:
      return base::fail("无法打开 PDF 文档", base::ErrorKind::Parse);
  }
}

base::Result<std::vector<std::string>> poppler_render_pages(const std::filesystem::path& path,
                                                            std::size_t page_limit,
                                                            std::int32_t target_width) {
  namespace d = poppler_pdf_detail;
  auto module = pdf_module();
  if (!module) return base::fail(std::move(module.error()));
  const auto doc = d::open_document(path);
  if (!doc) return base::fail("打开 PDF 失败：poppler 无法打开文档", base::ErrorKind::Parse);
  d::Rendered rendered;
  std::size_t page = 0;
  switch ((*module)->render(d::by_descriptor(doc).c_str(), page_limit, target_width, &rendered, d::take_page,
                            &page)) {
    case TV_PDF_OK:
      // A member is not moved implicitly on return, so without std::move the images would be
      // copied.
      return std::move(rendered.images);
    case TV_PDF_CANNOT_OPEN:
      return base::fail("打开 PDF 失败：poppler 无法打开文档", base::ErrorKind::Parse);
    case TV_PDF_PAGE_UNREADABLE:
      return base::fail(fill_text("取第 {} 页失败：页面无法读取", page));
    case TV_PDF_PAGE_SIZE_INVALID:
      return base::fail(fill_text("渲染第 {} 页失败：页面尺寸无效", page));
    case TV_PDF_NO_IMAGE:
      return base::fail(fill_text("渲染第 {} 页失败：渲染器未给出图像", page));
    case TV_PDF_BAD_BITMAP:
      return base::fail("位图尺寸与字节数不一致");
    case TV_PDF_STOPPED:
      if (rendered.failure) return base::fail(std::move(*rendered.failure));
      break;
    default:
      break;
  }
  // Reached for TV_PDF_FAILED and other unnamed statuses; `page` is still 0 if the module did not
  // set it.
  return base::fail(fill_text("渲染第 {} 页失败：PDF 组件出错", page));
}

}  // namespace agent::office
