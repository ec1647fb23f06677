#include "shell/secret_service_watch.hpp"

#include <utility>

namespace shell::secret_service_detail {

void ServiceWatch::start() { g_bus_get(G_BUS_TYPE_SESSION, nullptr, &ServiceWatch::on_bus, this); }

void ServiceWatch::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<ServiceWatch*>(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (bus == nullptr) return;
  g_dbus_connection_add_filter(bus, &ServiceWatch::on_message, self, nullptr);
  g_bus_watch_name_on_connection(bus, kSecretServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 &ServiceWatch::on_owner, &ServiceWatch::on_no_owner, self, nullptr);
}

void ServiceWatch::on_owner(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  static_cast<ServiceWatch*>(data)->owner_is(owner);
}

void ServiceWatch::on_no_owner(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<ServiceWatch*>(data)->owner_is("");
}

void ServiceWatch::owner_is(std::string owner) {
  {
    std::lock_guard held(lock_);
    if (owner_known_ && owner != owner_) ++signs_;
    owner_ = std::move(owner);
    owner_known_ = true;
  }
  changed_.notify_all();
}

GDBusMessage* ServiceWatch::on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                       gpointer data) {
  if (!incoming) return message;
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) return message;
  const gchar* sender = g_dbus_message_get_sender(message);
  if (sender == nullptr) return message;
  auto* self = static_cast<ServiceWatch*>(data);
  std::lock_guard held(self->lock_);
  if (!self->owner_.empty() && self->owner_ == sender) ++self->signs_;
  return message;
}

void QuietSpell::begin(std::uint64_t signs) {
  until_ = std::chrono::steady_clock::now() + length_;
  signs_ = signs;
}

bool QuietSpell::holds(std::uint64_t signs) {
  if (!until_) return false;
  if (signs == signs_ && std::chrono::steady_clock::now() < *until_) return true;
  until_.reset();
  return false;
}

}  // namespace shell::secret_service_detail
