// Shared libraries bound on first use. A library the program needs only after its first view
// (TLS, HTTP, archives) is not named as a needed library of the executable: the executable calls
// small entries of its own that load the library with the dynamic loader the first time any of
// them runs, bind every entry of that library to the library's functions, and go on into the one
// called (cmake/lazy_link.cmake generates the entries from a list of names). A library named as
// needed is loaded and relocated, and its own needed libraries with it, before `main` runs.
#pragma once

#include <cstdint>

extern "C" {

// One lazily bound library, laid out by the generated entries.
struct tv_lazy_library {
  const char* soname;
  const char* const* names;  // the functions the program calls, `count` of them
  void** slots;              // where each entry jumps: its binder until bound, then the function
  std::uint64_t count;
  void* handle;  // the loaded library, once bound
};

// Loads and binds `library` (once, whichever thread comes first) and answers the function of
// entry `index`. The program cannot go on without a library it was linked against: a library or
// a name that cannot be loaded ends the process with the loader's reason on standard error.
void* tv_lazy_bind(tv_lazy_library* library, std::uint32_t index) noexcept;
}

namespace base {

// Whether the library of `soname` is loaded in this process (without loading it).
bool library_loaded(const char* soname);

}  // namespace base
