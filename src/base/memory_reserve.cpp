#include "base/memory_reserve.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <new>

namespace base {

namespace memory_reserve_detail {

inline constexpr std::size_t kPieceBytes = kMemoryReserveBytes / kMemoryReservePieces;

std::atomic<bool> g_installed{false};
std::array<std::atomic<void*>, kMemoryReservePieces> g_pieces{};

// A piece, mapped apart from the allocator. Its pages are left untouched, so that it costs the
// process address space and its data limit, not memory it keeps resident; the limits are what a
// refused allocation meets. Given back, the mapping returns to the system, where any thread's
// allocations can have it: a block the allocator kept would stay in the arena of the thread that
// set it aside, out of reach of the other threads.
void* new_piece() noexcept {
  void* piece = ::mmap(nullptr, kPieceBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (piece == MAP_FAILED) return nullptr;
  return piece;
}

void free_piece(void* piece) noexcept { ::munmap(piece, kPieceBytes); }

// One piece still set aside goes back to the system; false when none is left.
bool give_back_one_piece() noexcept {
  for (auto& slot : g_pieces) {
    if (void* piece = slot.exchange(nullptr, std::memory_order_acq_rel)) {
      free_piece(piece);
      return true;
    }
  }
  return false;
}

// Sets every missing piece aside again; false when one of them cannot be had.
bool fill_pieces() noexcept {
  bool all = true;
  for (auto& slot : g_pieces) {
    if (slot.load(std::memory_order_acquire)) continue;
    void* piece = new_piece();
    if (!piece) {
      all = false;
      continue;
    }
    void* none = nullptr;
    // Another thread may have re-armed this piece meanwhile: one is kept.
    if (!slot.compare_exchange_strong(none, piece, std::memory_order_acq_rel)) free_piece(piece);
  }
  return all;
}

void free_pieces() noexcept {
  for (auto& slot : g_pieces)
    if (void* piece = slot.exchange(nullptr, std::memory_order_acq_rel)) free_piece(piece);
}

std::atomic<std::int64_t> g_wait_limit_ns{std::chrono::nanoseconds(kMemoryWaitLimit).count()};

// Retries of one allocation follow each other at once: a handler's call later than this after the
// last moment it waited is a new wait.
inline constexpr std::int64_t kSameWaitGapNs = 250'000'000;

// The wait of this thread's allocation: since when, and when it last let the allocation try again.
// Plain values, so that the thread's copy needs no allocation of its own.
struct MemoryWait {
  bool waiting = false;
  std::int64_t began_ns = 0;
  std::int64_t retried_ns = 0;
};
thread_local MemoryWait t_wait;

std::int64_t monotonic_ns() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Standard error told, with nothing allocated (the logger is not used: the waiting thread may hold
// its lock).
void say_gave_up() noexcept {
  std::string_view rest = kMemoryWaitGaveUpText;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A moment's wait for memory before the allocation is tried again; past the bound, the allocation
// fails instead.
void wait_for_memory() {
  MemoryWait& wait = t_wait;
  const std::int64_t now = monotonic_ns();
  if (!wait.waiting || now - wait.retried_ns > kSameWaitGapNs) {
    wait.waiting = true;
    wait.began_ns = now;
  }
  if (now - wait.began_ns >= g_wait_limit_ns.load(std::memory_order_relaxed)) {
    wait.waiting = false;
    say_gave_up();
    throw std::bad_alloc();
  }
  const timespec moment{0, 1'000'000};
  ::nanosleep(&moment, nullptr);
  wait.retried_ns = monotonic_ns();
}

// The new handler. An allocation the system refuses gives one piece of the reserve back and fails
// with std::bad_alloc as it would without the reserve, so that the request answers its cause with
// that room. An allocation made while an exception unwinds (a destructor's) is tried again instead,
// since failing it would end the process: once a piece is given back, or, the whole reserve spent by
// failures at once while memory stays short, after a moment, until the work that holds the memory
// frees some or a request's end sets the reserve aside again, for kMemoryWaitLimit at most.
void give_back_reserve() {
  const bool unwinding = std::uncaught_exceptions() > 0;
  if (give_back_one_piece()) {
    if (unwinding) return;
    throw std::bad_alloc();
  }
  if (!unwinding) throw std::bad_alloc();
  wait_for_memory();
}

void set_wait_limit(std::chrono::milliseconds limit) noexcept {
  g_wait_limit_ns.store(std::chrono::nanoseconds(limit).count(), std::memory_order_relaxed);
}

}  // namespace memory_reserve_detail

namespace mrd = memory_reserve_detail;

bool rearm_memory_reserve() noexcept {
  if (!mrd::g_installed.load(std::memory_order_acquire)) return false;
  return mrd::fill_pieces();
}

bool install_memory_reserve() {
  if (mrd::g_installed.load(std::memory_order_acquire)) return rearm_memory_reserve();
  if (!mrd::fill_pieces()) {
    mrd::free_pieces();
    return false;
  }
  const std::new_handler before = std::get_new_handler();
  if (before != nullptr && before != mrd::give_back_reserve) {
    mrd::free_pieces();
    return false;
  }
  std::set_new_handler(mrd::give_back_reserve);
  mrd::g_installed.store(true, std::memory_order_release);
  return true;
}

bool memory_reserve_armed() noexcept {
  for (const auto& slot : mrd::g_pieces)
    if (!slot.load(std::memory_order_acquire)) return false;
  return true;
}

}  // namespace base
