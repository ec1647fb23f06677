// Headroom for the work that runs while a failed allocation unwinds.
//
// Destroying a JSON value with members allocates (the library's destructor gathers the children
// into a vector of its own first); when that allocation fails while std::bad_alloc unwinds, the
// destructor throws and the process ends. The reserve is set aside at start, in pieces. The new
// handler installed with it gives one piece back each time the system refuses memory: a failed
// allocation still fails with std::bad_alloc, so the request answers its cause, and an allocation
// made while a failure unwinds is tried again in the memory freed. Failures at once on several
// threads, while memory stays short, each find a piece of their own; with every piece spent, an
// allocation made while a failure unwinds waits for memory, a moment at a time, rather than end the
// process at once. The wait is bounded: memory that has not come back by kMemoryWaitLimit will not
// (nothing frees it, or the thread that would waits for a lock the waiting one holds), and a window
// whose thread waits is frozen meanwhile; the allocation then fails as it would without the reserve,
// said on standard error first. Once a failure is answered, the dispatcher re-arms the reserve, if
// the memory can be had by then.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace base {

// The size of the reserve. A destructor's vector holds 16 bytes for each child of the value it
// destroys, at most the values of the reply still to go: the largest replies the page asks for
// (a session's events, a list of sessions or of models, tens of thousands of values) need well
// under a MiB; the rest is room for what the unwinding scopes log.
inline constexpr std::size_t kMemoryReserveBytes = std::size_t{4} << 20;
// The pieces it is given back in: each at least what one such destructor needs.
inline constexpr std::size_t kMemoryReservePieces = 4;
// How long an allocation made while a failure unwinds, the whole reserve spent, waits for memory.
inline constexpr std::chrono::milliseconds kMemoryWaitLimit{2000};
// What standard error is told when that wait ends without memory.
inline constexpr std::string_view kMemoryWaitGaveUpText =
    "内存不足：失败的操作收尾时等待内存未果，这次分配只能失败，程序可能随之结束\n";

// Sets the reserve aside and installs its new handler; false when the block cannot be had or
// another new handler is installed already (the document reader child's), which stays. Calling it
// again once installed only re-arms the reserve. Thread-safe.
bool install_memory_reserve();

// Sets the pieces the handler gave back aside again; false when it is not installed or the memory
// cannot be had for all of them (those missing stay so until the next call). Thread-safe; never
// throws.
bool rearm_memory_reserve() noexcept;

// Whether the whole reserve is set aside now.
bool memory_reserve_armed() noexcept;

namespace memory_reserve_detail {
// The wait's bound, kMemoryWaitLimit unless a test sets it shorter.
void set_wait_limit(std::chrono::milliseconds limit) noexcept;
}  // namespace memory_reserve_detail

}  // namespace base
