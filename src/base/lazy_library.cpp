#include "base/lazy_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

[[noreturn]] void cannot_bind(const tv_lazy_library& library, const char* what) {
  const char* reason = dlerror();
  std::fprintf(stderr, "TILVARON: cannot load %s%s%s (%s)\n", library.soname, what != nullptr ? ": " : "",
               what != nullptr ? what : "", reason != nullptr ? reason : "unknown reason");
  std::abort();
}

}  // namespace

extern "C" void* tv_lazy_bind(tv_lazy_library* library, std::uint32_t index) noexcept {
  // One lock for every library: binding happens a few times a run, and a library's constructors
  // never call back into these entries (they are hidden: only the executable's code reaches them).
  static std::mutex binding;
  std::lock_guard lock(binding);
  if (library->handle == nullptr) {
    // Global, as a needed library would have been: what the library loads later finds it.
    void* handle = dlopen(library->soname, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) cannot_bind(*library, nullptr);
    for (std::uint64_t i = 0; i < library->count; ++i) {
      void* function = dlsym(handle, library->names[i]);
      if (function == nullptr) cannot_bind(*library, library->names[i]);
      // An entry read by another thread meanwhile jumps either to its binder (which waits here)
      // or to the function.
      __atomic_store_n(&library->slots[i], function, __ATOMIC_RELEASE);
    }
    library->handle = handle;
  }
  return __atomic_load_n(&library->slots[index], __ATOMIC_ACQUIRE);
}

namespace base {

bool library_loaded(const char* soname) {
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

}  // namespace base
