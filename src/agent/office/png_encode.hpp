// PNG encoding of RGBA images for rendered PDF pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace agent::office {

// Encodes width × height pixels of 8-bit RGBA (row after row, no padding) as a PNG file with
// the encoder's default settings. Fails with "PNG 编码失败：…".
base::Result<std::string> png_encode_rgba(std::string_view rgba, std::uint32_t width, std::uint32_t height);

}  // namespace agent::office
