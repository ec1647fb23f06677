#include "shell/themed_icon.hpp"

#include <gtk/gtk.h>

namespace shell {

std::optional<std::string> themed_icon_png(const std::string& icon, int size) {
  if (icon.empty()) return std::nullopt;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (icon.front() == '/') {
    pixbuf = gdk_pixbuf_new_from_file_at_size(icon.c_str(), size, size, &error);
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
