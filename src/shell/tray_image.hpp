// An RGBA picture held in memory (straight alpha, rows top to bottom, 4 bytes a pixel),
// the form in which tray, window and badge pictures reach the shell.
#pragma once

#include <cstdint>
#include <vector>

namespace shell {

struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

  bool operator==(const TrayImage&) const = default;
};

}  // namespace shell
