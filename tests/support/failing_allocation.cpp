// The replacement of the global operator new and delete behind failing_allocation.hpp.
#include "support/failing_allocation.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

namespace test_support {

namespace failing_allocation_detail {

// Per thread, unlike the atomics below: threads that set it share one count and one failing
// number, and the allocations of other threads pass straight through to malloc.
thread_local bool counted_thread = false;
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> counted{0};
std::atomic<std::uint64_t> failing_at{0};  // 0: none
std::atomic<bool> failed{false};
std::atomic<void (*)()> running_out{nullptr};  // run_out_of_memory_at's, until its allocation
// The exceptions in flight on the counting thread when the armed failure was thrown: more than
// these means it still unwinds. -1 once it is caught (or before it happens).
std::atomic<int> unwinding_above{-1};

// Throws when this allocation is to fail.
void before_allocation() {
  if (!counted_thread || !counting.load(std::memory_order_relaxed)) return;
  const int above = unwinding_above.load(std::memory_order_relaxed);
  // If the armed failure was thrown with 0 exceptions in flight, a destructor allocating during
  // its unwinding sees 1 > 0 and fails too. Once it is caught the count is back to 0, so the mark
  // is cleared and this allocation is numbered as usual.
  if (above >= 0) {
    if (std::uncaught_exceptions() > above) throw std::bad_alloc();
    unwinding_above.store(-1, std::memory_order_relaxed);
  }
  // Numbers start at 1, so a failing_at of 0 matches none; the test is for equality, so the
  // allocations after the n-th go through once the failure is caught.
  const std::uint64_t n = counted.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == failing_at.load(std::memory_order_relaxed)) {
    failed.store(true, std::memory_order_relaxed);
    // The exchange takes the callback out, so it runs at most once. Counting stops before the call
    // so that what the callback itself allocates is neither numbered nor failed; the return then
    // lets the caller go on to the real allocation.
    if (void (*run_out)() = running_out.exchange(nullptr)) {
      counting.store(false);
      run_out();
      return;
    }
    unwinding_above.store(std::uncaught_exceptions(), std::memory_order_relaxed);
    throw std::bad_alloc();
  }
}

// As the library's operator new: memory the system does not give calls the new handler (a
// program's own answer to running out, as the document reader child's) until there is none.
void out_of_memory() {
  // Read afresh on each round, as a handler may free memory, install another handler or remove
  // itself. Returning from here means try again; a throw from the handler leaves the caller's
  // loop.
  std::new_handler handler = std::get_new_handler();
  if (!handler) throw std::bad_alloc();
  handler();
}

void* allocate(std::size_t size) {
  before_allocation();
  for (;;) {
    // malloc(0) may return null, which would be taken for exhausted memory, so an empty request
    // asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    out_of_memory();
  }
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  before_allocation();
  const auto align = static_cast<std::size_t>(alignment);
  for (;;) {
    void* p = nullptr;
    // posix_memalign refuses an alignment below the size of a pointer, so a request for 4 becomes
    // 8 on a 64-bit system.
    if (::posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) == 0)
      return p;
    out_of_memory();
  }
}

}  // namespace failing_allocation_detail

void count_allocations_on_this_thread(bool counted) { failing_allocation_detail::counted_thread = counted; }

void fail_allocation(std::uint64_t n) {
  using namespace failing_allocation_detail;
  counting.store(false);
  counted.store(0);
  failed.store(false);
  unwinding_above.store(-1);
  failing_at.store(n);
  // Switched on last, with the counter back at 0 and the new n in place.
  counting.store(true);
}

void run_out_of_memory_at(std::uint64_t n, void (*run_out)()) {
  // Stored before arming, since fail_allocation starts the count and leaves the callback as it is.
  failing_allocation_detail::running_out.store(run_out);
  fail_allocation(n);
}

std::uint64_t stop_counting_allocations() {
  using namespace failing_allocation_detail;
  counting.store(false);
  unwinding_above.store(-1);
  // Drops a callback whose allocation was never reached; left here, it would run in place of the
  // throw at the next fail_allocation.
  running_out.store(nullptr);
  return counted.load();
}

// Stopping the count leaves this flag alone, so it can be asked afterwards; the next
// fail_allocation clears it.
bool allocation_failed() { return failing_allocation_detail::failed.load(); }

}  // namespace test_support

namespace failing_allocation_use = test_support::failing_allocation_detail;

void* operator new(std::size_t size) { return failing_allocation_use::allocate(size); }
void* operator new[](std::size_t size) { return failing_allocation_use::allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return failing_allocation_use::allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return failing_allocation_use::allocate_aligned(size, alignment);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The armed failure arrives as an exception here too, and becomes the null this form promises.
  try {
    return failing_allocation_use::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return failing_allocation_use::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return failing_allocation_use::allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return failing_allocation_use::allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// Memory from malloc and from posix_memalign is both released by free, so every form of delete can
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
