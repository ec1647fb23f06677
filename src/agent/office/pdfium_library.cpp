/*
 * Finds libpdfium.so, loads it and keeps a table of its functions for the rest of the process.
 * pdfium_init searches the directories, opens the library, fills the slots of an Api by name and
 * publishes the table in g_loaded_api only once it is complete; later calls return that same
 * table. Callers must hold pdfium_lock, which guards the table as well as PDFium itself.
 */
#include "agent/office/pdfium_library.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "agent/office/office_text.hpp"
#include "agent/office/pdf_pages.hpp"
#include "base/utf8.hpp"

namespace agent::office::pdfium_library_detail {

// Filled once by the first successful load and never emptied: the library stays loaded.
std::unique_ptr<pdfium::Api> g_loaded_api;  // guarded by pdfium_lock()

// F is deduced from the slot, and dlsym knows no types, so each slot's signature must match the
// library's function. `missing` keeps the first absent name, the one the error will give.
template <class F>
bool resolve(void* module, const char* name, F& slot, std::string& missing) {
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) {
    if (missing.empty()) missing = fill_text("缺少入口 {}", name);
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

// The directory comes from the link target of /proc/self/exe, so it does not depend on the working
// directory or on argv.
std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// stat follows symbolic links, so a link to the library counts; whether it can be loaded shows
// only in pdfium_init.
bool holds_library(const std::filesystem::path& dir) {
  struct stat st;
  return ::stat((dir / kPdfiumLibraryName).c_str(), &st) == 0;
}

}  // namespace agent::office::pdfium_library_detail

namespace agent::office {

std::optional<std::filesystem::path> pdfium_library_dir() {
  std::vector<std::filesystem::path> candidates;
  if (const char* env = std::getenv("ZEL_AGENT_PDFIUM_DIR"); env != nullptr) {
    const std::string_view value = env;
    // A blank or non-UTF-8 value is passed over, and the search goes on beside the executable.
    if (base::is_valid_utf8(value) && !base::trim_unicode_space(value).empty())
      candidates.emplace_back(value);
  }
  if (const auto dir = pdfium_library_detail::executable_dir()) candidates.push_back(*dir / "pdfium");
  for (const auto& dir : candidates) {
    if (pdfium_library_detail::holds_library(dir)) return dir;
  }
  return std::nullopt;
}

namespace pdfium {

// Built on first use, which C++ makes thread-safe. The mutex is not recursive: a function that
// takes it must not call another that does, such as pdfium_extract_text.
std::mutex& pdfium_lock() {
  static std::mutex lock;
  return lock;
}

base::Result<const Api*> pdfium_init() {
  if (pdfium_library_detail::g_loaded_api) return pdfium_library_detail::g_loaded_api.get();
  const auto dir = pdfium_library_dir();
  if (!dir) return base::fail("未找到 pdfium 动态库", base::ErrorKind::NotFound);
  const std::filesystem::path file = *dir / kPdfiumLibraryName;
  // RTLD_NOW makes an unresolved dependency fail here rather than at a later call; RTLD_LOCAL
  // keeps the library's symbols from serving other modules.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* error = dlerror();
    return base::fail(
        fill_text("加载 pdfium 库失败（{}）：{}", file.string(), error != nullptr ? error : ""));
  }
  auto api = std::make_unique<Api>();
  std::string missing;
  bool ok = true;
  // Unlike &&, &= does not stop at the first failure, so each name is looked up.
  ok &= pdfium_library_detail::resolve(module, "FPDF_InitLibrary", api->init_library, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDF_LoadCustomDocument", api->load_custom_document, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDF_GetLastError", api->get_last_error, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDF_GetPageCount", api->get_page_count, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDF_LoadPage", api->load_page, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFText_LoadPage", api->text_load_page, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFText_CountChars", api->text_count_chars, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFText_CountRects", api->text_count_rects, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFText_GetRect", api->text_get_rect, missing);
  ok &=
      pdfium_library_detail::resolve(module, "FPDFText_GetBoundedText", api->text_get_bounded_text, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFText_ClosePage", api->text_close_page, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDF_GetPageWidthF", api->get_page_width_f, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDF_GetPageHeightF", api->get_page_height_f, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFBitmap_CreateEx", api->bitmap_create_ex, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFBitmap_FillRect", api->bitmap_fill_rect, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDF_RenderPageBitmap", api->render_page_bitmap, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFBitmap_GetWidth", api->bitmap_get_width, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFBitmap_GetHeight", api->bitmap_get_height, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFBitmap_GetStride", api->bitmap_get_stride, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFBitmap_GetBuffer", api->bitmap_get_buffer, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFBitmap_GetFormat", api->bitmap_get_format, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDFBitmap_Destroy", api->bitmap_destroy, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDF_ClosePage", api->close_page, missing);
  ok &= pdfium_library_detail::resolve(module, "FPDF_CloseDocument", api->close_document, missing);
  if (!ok) {
    // Nothing has been stored or initialised yet, so unloading here lets a later call start
    // afresh.
    dlclose(module);
    return base::fail(fill_text("加载 pdfium 库失败（{}）：{}", file.string(), missing));
  }
  // Runs once per process: g_loaded_api is set right after, and the early return above then skips
  // all of this.
  api->init_library();
  pdfium_library_detail::g_loaded_api = std::move(api);
  return pdfium_library_detail::g_loaded_api.get();
}

// PDFium overwrites its last error, so ask right after the failing call. Code 3, for one, reads as
// a damaged or wrongly formatted file; codes not listed share the default text.
std::string last_error_text(const Api& api) {
  switch (api.get_last_error()) {
    case 0:
      return "无错误";
    case 2:
      return "文件不存在或无法读取";
    case 3:
      return "文件格式错误或已损坏";
    case 4:
      return "需要密码或密码错误";
    case 5:
      return "不支持的安全机制";
    case 6:
      return "页面不存在或内容错误";
    default:
      return "未知错误";
  }
}

}  // namespace pdfium
}  // namespace agent::office
