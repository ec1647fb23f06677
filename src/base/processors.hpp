// How many processors this process may run on: those of its CPU affinity, fewer when its control
// group's CPU quota allows less. Thread pools and helper counts are sized by this, not by the
// machine's processor count, which ignores `taskset` and container limits.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace base {

// At least 1.
std::size_t usable_processors();

// The processors a control group's "cpu.max" text allows ("max 100000" → none; "150000 100000" →
// 2, a part of a processor counted whole); for tests.
std::optional<std::size_t> processors_of_cpu_max(std::string_view text);

}  // namespace base
