/*
 * Trims the heap under glibc; with other C libraries the call does nothing.
 */
#include "base/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

void release_free_heap() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace base
