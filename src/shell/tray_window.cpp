/*
 * Drives a GtkWindow directly for state queries, the urgency hint and the window icon. The
 * constructor stores the plain icon, connects the focus signal with the heap-held Impl as its
 * data, then sets the first icon. Each later icon is composed afresh from that stored picture, so
 * badges never pile up.
 */
#include "shell/tray_window.hpp"

#include <gtk/gtk.h>

#include "shell/hotkey_x11.hpp"

namespace shell {
namespace tray_window_detail {

// The view merely borrows the image's bytes; the copy owns its pixels, so the result may outlive
// `image`. The caller must unref it.
GdkPixbuf* pixbuf_of(const TrayImage& image) {
  GdkPixbuf* view = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                             image.height, image.width * 4, nullptr, nullptr);
  GdkPixbuf* copy = gdk_pixbuf_copy(view);
  g_object_unref(view);
  return copy;
}

}  // namespace tray_window_detail

struct TrayWindowOps::Impl {
  GtkWindow* gtk = nullptr;
  TrayImage base_icon;
  std::function<void()> focus_handler;
  gulong focus_signal = 0;

  static gboolean on_focus(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    if (self->focus_handler) self->focus_handler();
    // FALSE lets GTK's own focus handling run after this.
    return FALSE;
  }
};

TrayWindowOps::TrayWindowOps(AppWindow& window, TrayImage base_icon)
    : window_(window), impl_(std::make_unique<Impl>()) {
  impl_->gtk = GTK_WINDOW(window.native_window());
  impl_->base_icon = std::move(base_icon);
  impl_->focus_signal =
      g_signal_connect(impl_->gtk, "focus-in-event", G_CALLBACK(&Impl::on_focus), impl_.get());
  set_overlay_icon(nullptr);
}

TrayWindowOps::~TrayWindowOps() {
  // The signal's data is the Impl about to be freed, so the handler has to go first.
  if (impl_->focus_signal != 0 && GTK_IS_WINDOW(impl_->gtk))
    g_signal_handler_disconnect(impl_->gtk, impl_->focus_signal);
}

bool TrayWindowOps::is_minimized() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl_->gtk));
  // A window not yet realized has no GdkWindow and counts as not minimised.
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool TrayWindowOps::is_focused() const {
  return gtk_window_is_active(impl_->gtk) != FALSE || x11_has_input_focus(impl_->gtk);
}

void TrayWindowOps::unminimize() { gtk_window_deiconify(impl_->gtk); }

void TrayWindowOps::minimize() { gtk_window_iconify(impl_->gtk); }

void TrayWindowOps::request_attention() { gtk_window_set_urgency_hint(impl_->gtk, TRUE); }

void TrayWindowOps::set_overlay_icon(const TrayImage* badge) {
  GdkPixbuf* icon = tray_window_detail::pixbuf_of(impl_->base_icon);
  if (badge != nullptr) {
    GdkPixbuf* over = tray_window_detail::pixbuf_of(*badge);
    const int w = gdk_pixbuf_get_width(icon), h = gdk_pixbuf_get_height(icon);
    // A badge is clipped to the icon, not scaled: 24x24 on 64x64 lands at (40, 40).
    const int bw = std::min(badge->width, w), bh = std::min(badge->height, h);
    gdk_pixbuf_composite(over, icon, w - bw, h - bh, bw, bh, w - bw, h - bh, 1.0, 1.0, GDK_INTERP_BILINEAR,
                         255);
    g_object_unref(over);
  }
  gtk_window_set_icon(impl_->gtk, icon);
  g_object_unref(icon);
}

void TrayWindowOps::on_focus_in(std::function<void()> handler) { impl_->focus_handler = std::move(handler); }

}  // namespace shell
