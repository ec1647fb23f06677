// How a caught exception reads for people. Most carry their own text; running out of memory
// carries only the library's name for it ("std::bad_alloc"), which no one should be shown.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kOutOfMemoryText = "内存不足，操作未能完成";

// kOutOfMemoryText for std::bad_alloc (and what derives from it), else what().
std::string exception_text(const std::exception& failure);

}  // namespace base
