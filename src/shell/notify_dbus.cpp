/*
 * Shows one desktop notification through two blocking D-Bus calls: the first asks what the server
 * can do, which decides whether the body is escaped, and the second sends it and yields the id.
 * One deadline covers both calls, so a slow first answer shortens the wait for the second. Failing
 * to reach the bus or to send becomes an Io error with GLib's text, while a failed capability
 * query only changes the escaping.
 */
#include "shell/notify_dbus.hpp"

#include <gio/gio.h>

#include <algorithm>

namespace shell {

std::string freedesktop_sound_name(const std::string& name) {
  return name == "IM" ? "message-new-instant" : name;
}

namespace {

// Whether the server may read markup in a body: it lists "body-markup", or it did not say.
bool reads_body_markup(GDBusConnection* bus, std::chrono::milliseconds timeout) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(timeout.count()), nullptr, nullptr);
  // An error or time-out counts as reading markup, so the body goes out escaped: "a < b" becomes
  // "a &lt; b".
  if (!reply) return true;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  bool markup = false;
  // "&s" lends a pointer into the reply, so the strings are not freed here and must not be used
  // once the reply is released.
  const gchar* cap = nullptr;
  while (g_variant_iter_next(caps, "&s", &cap)) markup = markup || g_strcmp0(cap, "body-markup") == 0;
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

base::Result<std::uint32_t> send_desktop_notification(const DesktopNotification& n,
                                                      std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return base::fail(why, base::ErrorKind::Io);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (n.sound_name) {
    const std::string sound = freedesktop_sound_name(*n.sound_name);
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(sound.c_str()));
  }
  // Both calls within the one time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string body = n.body;
  if (reads_body_markup(bus, timeout)) {
    gchar* escaped = g_markup_escape_text(n.body.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  // g_variant_new ends both builders, and the call below takes over the floating result, so none
  // of them is freed here. 0 replaces no earlier notification, "" names no icon, the action list
  // stays empty, and -1 leaves the expiry to the server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), 0u, "", n.title.c_str(), body.c_str(),
                                 &actions, &hints, -1);
  // With a time-out of 3000 ms and 400 ms spent on the first call, 2600 ms remain. Once all is
  // spent the wait is 1 ms, never negative, because GDBus reads -1 as its own much longer default.
  const auto left = std::max(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
      std::chrono::milliseconds(1));
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, static_cast<int>(left.count()), nullptr, &error);
  // The session connection is shared within the process; this drops only the reference taken
  // above.
  g_object_unref(bus);
  if (!reply) {
    std::string why = error ? error->message : "notification not shown";
    if (error) g_error_free(error);
    return base::fail(why, base::ErrorKind::Io);
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

}  // namespace shell
