#include "shell/notify_dbus.hpp"

#include <gio/gio.h>

namespace shell {

std::string freedesktop_sound_name(const std::string& name) {
  return name == "IM" ? "message-new-instant" : name;
}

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
  GVariant* args = g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), 0u, "", n.title.c_str(),
                                 n.body.c_str(), &actions, &hints, -1);
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, &error);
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
