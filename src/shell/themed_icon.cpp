#include "shell/themed_icon.hpp"

#include <gtk/gtk.h>

#include <algorithm>

#include "base/stored_file.hpp"

namespace shell {
namespace themed_icon_detail {

// Scales the image to fit within `size` x `size`, keeping its shape, as it is decoded.
void fit_to_size(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  const int size = *static_cast<const int*>(data);
  if (width <= 0 || height <= 0) return;
  const double scale = std::min(static_cast<double>(size) / width, static_cast<double>(size) / height);
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * scale + 0.5)),
                             std::max(1, static_cast<int>(height * scale + 0.5)));
}

// The image in the file at `path`: a regular file within the bound, never a FIFO or device that
// would hold the main thread.
GdkPixbuf* image_file_at_size(const std::string& path, int size) {
  auto bytes = base::read_stored_file(path, kIconFileLimit);
  if (!bytes || !*bytes) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(fit_to_size), &size);
  const auto* data = reinterpret_cast<const guchar*>((*bytes)->data());
  const bool written = gdk_pixbuf_loader_write(loader, data, (*bytes)->size(), nullptr) != FALSE;
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace themed_icon_detail

std::optional<std::string> themed_icon_png(const std::string& icon, int size) {
  if (icon.empty()) return std::nullopt;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (icon.front() == '/') {
    pixbuf = themed_icon_detail::image_file_at_size(icon, size);
  } else {
    // Without a display there is no screen and so no default theme; a theme of its own still
    // searches the usual icon folders.
    GtkIconTheme* theme = gdk_screen_get_default() != nullptr ? gtk_icon_theme_get_default() : nullptr;
    GtkIconTheme* own = theme == nullptr ? gtk_icon_theme_new() : nullptr;
    pixbuf = gtk_icon_theme_load_icon(theme != nullptr ? theme : own, icon.c_str(), size,
                                      GTK_ICON_LOOKUP_FORCE_SIZE, &error);
    if (own != nullptr) g_object_unref(own);
  }
  if (error != nullptr) g_error_free(error);
  if (pixbuf == nullptr) return std::nullopt;
  gchar* buffer = nullptr;
  gsize length = 0;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  std::string png(buffer, length);
  g_free(buffer);
  return png;
}

}  // namespace shell
