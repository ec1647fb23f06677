// Allocations that fail on purpose, for tests of what running out of memory does at every step of
// a piece of work. A test executable that links tests/support/failing_allocation.cpp has its global
// operator new (and delete) replaced: on a thread that counts, the n-th allocation after arming
// throws std::bad_alloc, and so does every allocation that thread makes while that failure unwinds,
// as when memory is still short while the scopes the failure leaves are destroyed. Once the failure
// is caught, allocations succeed again. Otherwise it allocates as the library does (malloc, and the
// new handler when that fails).
#pragma once

#include <cstdint>

namespace test_support {

// Whether allocations on the calling thread count (none do until a thread says so).
void count_allocations_on_this_thread(bool counted);

// Counts the allocations of the counting threads from now on; the n-th fails (n >= 1), or none
// when n is 0.
void fail_allocation(std::uint64_t n);

// Counts as fail_allocation does, but the n-th allocation does not throw: `run_out` is called
// first (counting has ended; it makes memory run out for real, as a lowered data limit and every
// block taken), and that allocation then goes to the system, which refuses it as the library's
// allocation would be refused: the new handler runs, and std::bad_alloc is thrown as it says.
void run_out_of_memory_at(std::uint64_t n, void (*run_out)());

// Ends the counting; the number of allocations counted since fail_allocation (the failed one
// included, those that failed while it unwound not).
std::uint64_t stop_counting_allocations();

// Whether the armed failure happened since fail_allocation.
bool allocation_failed();

}  // namespace test_support
