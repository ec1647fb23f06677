// A stand-in for the desktop's file manager: owns org.freedesktop.FileManager1 on the session bus
// (the private one of dbus-run-session in the tests) and records the URIs that ShowItems receives.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

inline constexpr const char* kFakeFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

// Owns org.freedesktop.FileManager1 on the session bus from a thread of its own.
class FakeFileManager {
 public:
  FakeFileManager() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock hold(lock_);
    ready_cv_.wait(hold, [this] { return ready_; });
  }
  ~FakeFileManager() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  bool owns_name() const { return owns_name_; }
  std::vector<std::string> uris() const {
    std::lock_guard hold(lock_);
    return uris_;
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeFileManager*>(data);
    GVariantIter* iter = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &iter, &startup);
    const gchar* uri = nullptr;
    {
      std::lock_guard hold(self->lock_);
      while (g_variant_iter_next(iter, "&s", &uri)) self->uris_.emplace_back(uri);
    }
    g_variant_iter_free(iter);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error) : nullptr;
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kFakeFileManagerXml, nullptr);
    if (bus != nullptr) {
      static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        owns_name_ = answer == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    if (error) g_error_free(error);
    {
      std::lock_guard hold(lock_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool owns_name_ = false;
  mutable std::mutex lock_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<std::string> uris_;
};

}  // namespace test_support
