// The process heap's free memory.
#pragma once

namespace base {

// Hands the pages the heap holds free back to the system. The C library keeps what a burst of
// work freed mapped for later allocations; after a one-off burst (the start-up) nothing will
// take it again soon. Takes the heap's locks for about a millisecond: call it off the main thread.
void release_free_heap();

}  // namespace base
