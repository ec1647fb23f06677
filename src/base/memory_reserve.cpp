#include "base/memory_reserve.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace base {

namespace memory_reserve_detail {

std::atomic<bool> g_installed{false};
std::atomic<void*> g_block{nullptr};

// The block, its pages written so that they are the process's own and not only its address space.
void* new_block() noexcept {
  void* block = std::malloc(kMemoryReserveBytes);
  if (block) std::memset(block, 0, kMemoryReserveBytes);
  return block;
}

// The new handler: the reserve goes back to the allocator and the allocation that found no memory
// fails as it would without the reserve. A second thread failing at once finds the block taken and
// fails the same way.
void give_back_reserve() {
  if (void* block = g_block.exchange(nullptr, std::memory_order_acq_rel)) std::free(block);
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
  if (!mrd::g_block.compare_exchange_strong(none, block, std::memory_order_acq_rel)) std::free(block);
  return true;
}

bool install_memory_reserve() {
  if (mrd::g_installed.load(std::memory_order_acquire)) return rearm_memory_reserve();
  void* block = mrd::new_block();
  if (!block) return false;
  void* none = nullptr;
  if (!mrd::g_block.compare_exchange_strong(none, block, std::memory_order_acq_rel)) std::free(block);
  const std::new_handler before = std::get_new_handler();
  if (before != nullptr && before != mrd::give_back_reserve) {
    if (void* kept = mrd::g_block.exchange(nullptr, std::memory_order_acq_rel)) std::free(kept);
    return false;
  }
  std::set_new_handler(mrd::give_back_reserve);
  mrd::g_installed.store(true, std::memory_order_release);
  return true;
}

bool memory_reserve_armed() noexcept { return mrd::g_block.load(std::memory_order_acquire) != nullptr; }

}  // namespace base
