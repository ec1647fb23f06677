// The image of a desktop entry's Icon value as PNG bytes: an absolute image file (read through
// base's stored-file reader), or a name looked up in the GTK icon theme. GTK is used, so it runs on the main
// thread only (reach it through shell::call).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace shell {

// The longest image file an icon is read from; a longer one, or anything but a regular file, gives
// no icon.
inline constexpr std::size_t kIconFileLimit = std::size_t{4} << 20;

// Nothing when the icon cannot be found, loaded or encoded. `size` is in pixels.
std::optional<std::string> themed_icon_png(const std::string& icon, int size = 32);

}  // namespace shell
