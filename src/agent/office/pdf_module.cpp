#include "agent/office/pdf_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "agent/office/office_text.hpp"
#include "base/unique_fd.hpp"

// The module's bytes, placed by pdf_module_image.S.
extern "C" const unsigned char tv_pdf_module_image[];
extern "C" const unsigned char tv_pdf_module_image_end[];

namespace agent::office::pdf_module_detail {

std::mutex g_lock;  // guards g_image and g_loaded
const std::string_view kBuiltIn{reinterpret_cast<const char*>(tv_pdf_module_image),
                                static_cast<std::size_t>(tv_pdf_module_image_end - tv_pdf_module_image)};
std::string_view g_image = kBuiltIn;
const TvPdfModule* g_loaded = nullptr;

base::Error load_failure(std::string_view cause) {
  return base::Error{fill_text("PDF 组件加载失败：{}", cause)};
}

std::string errno_text() { return std::strerror(errno); }

// The image in a memory file that can no longer change, mapped from there.
base::Result<const TvPdfModule*> load(std::string_view image) {
  if (image.empty()) return base::fail(load_failure("程序中没有 PDF 组件"));
  // The memory file stays open while its module is mapped: the loader knows a loaded module by its
  // name, and a later load under the same descriptor's name would be answered the earlier module.
  base::UniqueFd fd(::memfd_create("tilvaron-pdf-module", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return base::fail(load_failure(fill_text("无法创建内存文件（{}）", errno_text())));
  for (std::size_t done = 0; done < image.size();) {
    const ssize_t n = ::write(fd.get(), image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail(load_failure(fill_text("无法写入内存文件（{}）", errno_text())));
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return base::fail(load_failure(fill_text("无法封存内存文件（{}）", errno_text())));
  const std::string name = "/proc/self/fd/" + std::to_string(fd.get());
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return base::fail(load_failure(fill_text("无法载入（{}）", error != nullptr ? error : "")));
  }
  auto entry = reinterpret_cast<TvPdfModuleEntry>(::dlsym(handle, TV_PDF_MODULE_ENTRY));
  const TvPdfModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->abi != TV_PDF_MODULE_ABI) {
    ::dlclose(handle);
    return base::fail(load_failure(module == nullptr ? "缺少入口" : "接口版本不符"));
  }
  (void)fd.release();
  return module;
}

}  // namespace agent::office::pdf_module_detail

namespace agent::office {

base::Result<const TvPdfModule*> pdf_module() {
  namespace d = pdf_module_detail;
  std::lock_guard held(d::g_lock);
  if (d::g_loaded != nullptr) return d::g_loaded;
  auto loaded = d::load(d::g_image);
  if (loaded) d::g_loaded = *loaded;
  return loaded;
}

void replace_pdf_module_image(std::optional<std::string_view> image) {
  namespace d = pdf_module_detail;
  std::lock_guard held(d::g_lock);
  d::g_image = image.value_or(d::kBuiltIn);
  d::g_loaded = nullptr;
}

}  // namespace agent::office
