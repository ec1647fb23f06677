#include "base/memory_reserve.hpp"

#include <sys/mman.h>

#include <atomic>
#include <exception>
#include <new>

namespace base {

namespace memory_reserve_detail {

std::atomic<bool> g_installed{false};
std::atomic<void*> g_block{nullptr};

// The block, mapped apart from the allocator. Its pages are left untouched, so that it costs the
// process address space and its data limit, not memory it keeps resident; the limits are what a
// refused allocation meets. Given back, the mapping returns to the system, where any thread's
// allocations can have it: a block the allocator kept would stay in the arena of the thread that
// set it aside, out of reach of the other threads.
void* new_block() noexcept {
  void* block =
      ::mmap(nullptr, kMemoryReserveBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  return block;
}

void free_block(void* block) noexcept { ::munmap(block, kMemoryReserveBytes); }

// The new handler: the reserve goes back to the system and the allocation that found no memory
// fails as it would without the reserve. An allocation made while an exception unwinds (a
// destructor's) is tried again once the reserve is given back, since failing it would end the
// process; that is so too when another request's end re-armed the reserve meanwhile. A second
// thread failing at once finds the block taken and fails the same way.
void give_back_reserve() {
  void* block = g_block.exchange(nullptr, std::memory_order_acq_rel);
  if (block) free_block(block);
  if (block && std::uncaught_exceptions() > 0) return;
  throw std::bad_alloc();
}

}  // namespace memory_reserve_detail

namespace mrd = memory_reserve_detail;

bool rearm_memory_reserve() noexcept {
  if (!mrd::g_installed.load(std::memory_order_acquire)) return false;
  if (mrd::g_block.load(std::memory_order_acquire)) return true;
  void* block = mrd::new_block();
  if (!block) return false;
  void* none = nullptr;
  // Another thread may have re-armed it meanwhile: one block is kept.
  if (!mrd::g_block.compare_exchange_strong(none, block, std::memory_order_acq_rel)) mrd::free_block(block);
  return true;
}

bool install_memory_reserve() {
  if (mrd::g_installed.load(std::memory_order_acquire)) return rearm_memory_reserve();
  void* block = mrd::new_block();
  if (!block) return false;
  void* none = nullptr;
  if (!mrd::g_block.compare_exchange_strong(none, block, std::memory_order_acq_rel)) mrd::free_block(block);
  const std::new_handler before = std::get_new_handler();
  if (before != nullptr && before != mrd::give_back_reserve) {
    if (void* kept = mrd::g_block.exchange(nullptr, std::memory_order_acq_rel)) mrd::free_block(kept);
    return false;
  }
  std::set_new_handler(mrd::give_back_reserve);
  mrd::g_installed.store(true, std::memory_order_release);
  return true;
}

bool memory_reserve_armed() noexcept { return mrd::g_block.load(std::memory_order_acquire) != nullptr; }

}  // namespace base
