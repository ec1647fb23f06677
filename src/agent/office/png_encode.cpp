/*
 * Encodes through libpng's simplified API in two passes, first for the size and then for the
 * bytes.
 */
#include "agent/office/png_encode.hpp"

#include <png.h>

#include <cstring>

namespace agent::office {

base::Result<std::string> png_encode_rgba(std::string_view rgba, std::uint32_t width, std::uint32_t height) {
  png_image image;
  // The simplified API expects a zeroed structure with its version set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // Bytes per row: 100 pixels give 400. `rgba` must hold `height` such rows.
  const auto stride = static_cast<png_int_32>(width * 4);
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), stride, nullptr) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    return base::fail("PNG 编码失败：" + message);
  }
  std::string png(size, '\0');
  if (png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), stride, nullptr) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    return base::fail("PNG 编码失败：" + message);
  }
  // `size` now holds the bytes actually written.
  png.resize(size);
  return png;
}

}  // namespace agent::office
