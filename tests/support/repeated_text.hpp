// A piece of text repeated: padding, long names and large arguments of the tests.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

inline std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace test_support
