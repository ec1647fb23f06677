/*
 * Plays the tray watcher and the notification service on the session bus, so that code under test
 * talks to them over real D-Bus calls. A thread of its own runs a GLib main loop with a private
 * connection; the constructor waits until both bus names are owned, and the destructor stops the
 * loop and joins the thread. The handlers run on that thread and record items and notifications
 * under lock_, from which the accessors return copies. Giving up the watcher name and taking it
 * again is handed to the same thread.
 */
#include "fake_desktop_bus.hpp"

namespace tray_desktop_test {
namespace fake_desktop_bus_detail {

// run() picks the interfaces by position, the watcher as 0 and the notifications as 1, so their
// order matters. GDBus checks incoming arguments against these signatures before it calls
// on_method, whose format strings rely on that.
constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

}  // namespace fake_desktop_bus_detail

FakeDesktopBus::FakeDesktopBus() : FakeDesktopBus(0) {}

// refusals_ is set before the thread starts, so even the first registration sees it. Waiting for
// ready_ ensures that a client started after the constructor finds both names.
FakeDesktopBus::FakeDesktopBus(int refusals) : refusals_(refusals) {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(lock_);
  ready_cv_.wait(lock, [this] { return ready_; });
}

FakeDesktopBus::~FakeDesktopBus() {
  // The loop is already running, since ready_ is set from one of its callbacks, so the quit is
  // carried out on the bus thread. The references are dropped only after the join, because run()
  // still uses context_ once the loop has ended.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::optional<std::pair<std::string, std::string>> FakeDesktopBus::item() const {
  // The tray icon serves on the process's shared session connection.
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string name = own ? g_dbus_connection_get_unique_name(own) : "";
  if (own) g_object_unref(own);
  std::lock_guard lock(lock_);
  if (auto it = items_.find(name); it != items_.end()) return *it;
  return std::nullopt;
}

std::vector<ReceivedNotification> FakeDesktopBus::notifications() const {
  std::lock_guard lock(lock_);
  return notes_;
}

// Runs fn on the bus thread and returns when it is done. The job lies on the caller's stack, so
// the caller must not leave before done is set; notifying under the job's lock keeps the waiter
// from destroying it in the middle of the call. A caller must not hold lock_ if fn needs it.
void FakeDesktopBus::on_bus_thread(std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
  } job{std::move(fn), {}, {}, false};
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->fn();
        std::lock_guard lock(j->lock);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock lock(job.lock);
  job.cv.wait(lock, [&] { return job.done; });
}

void FakeDesktopBus::drop_watcher() {
  on_bus_thread([this] {
    // Sends ReleaseName and waits for the bus's answer.
    g_bus_unown_name(watcher_owner_);
    watcher_owner_ = 0;
    std::lock_guard lock(lock_);
    // A watcher that comes back knows no items, so clients have to register again.
    items_.clear();
  });
}

void FakeDesktopBus::set_capabilities(std::vector<std::string> capabilities) {
  std::lock_guard lock(lock_);
  capabilities_ = std::move(capabilities);
}

int FakeDesktopBus::refused() const {
  std::lock_guard lock(lock_);
  return refused_;
}

// The count is read before the name is requested, so an acquisition that comes quickly is not
// missed. lock_ is released in between because on_acquired needs it. on_bus_thread returns when
// the request has been made, not when the name is owned, hence the second wait: names_ goes from 2
// to 3, for example.
void FakeDesktopBus::return_watcher(int refusals) {
  std::unique_lock lock(lock_);
  refusals_ = refusals;
  const int before = names_;
  lock.unlock();
  on_bus_thread([this] { own_watcher(); });
  lock.lock();
  ready_cv_.wait(lock, [&] { return names_ > before; });
}

// Both names owned the first time: the desktop is ready.
void FakeDesktopBus::on_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<FakeDesktopBus*>(data);
  std::lock_guard lock(self->lock_);
  // names_ only grows. The second acquisition makes the desktop ready; later ones just wake
  // return_watcher.
  if (++self->names_ == 2) self->ready_ = true;
  self->ready_cv_.notify_all();
}

// Must run on the bus thread, because GLib delivers on_acquired to the main context that is the
// thread's default at the time of this call.
void FakeDesktopBus::own_watcher() {
  watcher_owner_ =
      g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_REPLACE,
                                   &FakeDesktopBus::on_acquired, nullptr, this, nullptr);
}

void FakeDesktopBus::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                               gpointer data) {
  // Each branch has to answer the invocation exactly once; a call left without an answer would
  // keep the client waiting until its timeout.
  auto* self = static_cast<FakeDesktopBus*>(data);
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* path = nullptr;
    g_variant_get(params, "(&s)", &path);
    {
      std::lock_guard lock(self->lock_);
      // With refusals_ at 2, the first two registrations get the error and are counted, and the
      // third is stored.
      if (self->refusals_ > 0) {
        --self->refusals_;
        ++self->refused_;
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                                   "No such object path '/StatusNotifierWatcher'");
        return;
      }
      // Copies the path, which "&s" only borrowed from params. A second registration by the same
      // sender replaces the first.
      self->items_[sender] = path;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    // "&s" yields pointers into params, while "@" yields new references to the actions and hints,
    // which must be released below.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    ReceivedNotification note{app, summary, body, std::nullopt};
    const gchar* sound = nullptr;
    // Stays empty if the hint is missing or is not a string. The text belongs to hints and is
    // copied before those are released.
    if (g_variant_lookup(hints, "sound-name", "&s", &sound)) note.sound_name = sound;
    g_variant_unref(actions);
    g_variant_unref(hints);
    // A summary of "refuse" lets a test provoke a failing Notify; such a note is not recorded.
    if (note.summary == "refuse") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error",
                                                 "refused");
      return;
    }
    guint32 id = 0;
    {
      std::lock_guard lock(self->lock_);
      self->notes_.push_back(note);
      // The id is the count after adding, so the first notification gets 1.
      id = static_cast<guint32>(self->notes_.size());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    {
      std::lock_guard lock(self->lock_);
      for (const auto& cap : self->capabilities_) g_variant_builder_add(&caps, "s", cap.c_str());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
  } else {
    // CloseNotification and RegisterStatusNotifierHost end here: they are accepted and change
    // nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

GVariant* FakeDesktopBus::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* name, GError**, gpointer data) {
  auto* self = static_cast<FakeDesktopBus*>(data);
  const std::string prop = name;
  if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (prop == "ProtocolVersion") return g_variant_new_int32(0);
  // Only the item list is left of the three declared properties. An entry joins bus name and path:
  // ":1.7" with "/Item" gives ":1.7/Item".
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  std::lock_guard lock(self->lock_);
  for (const auto& [bus, path] : self->items_) g_variant_builder_add(&items, "s", (bus + path).c_str());
  return g_variant_builder_end(&items);
}

void FakeDesktopBus::run() {
  namespace d = fake_desktop_bus_detail;
  context_ = g_main_context_new();
  // Must come before the connection is made and names are requested, since GDBus sends its
  // callbacks to the context that is the default at that time. Without it they would go to the
  // global context, which this thread does not run.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);

  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A private connection gives the fake a unique name of its own, apart from the shared session
  // connection that item() looks up.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(d::kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      &FakeDesktopBus::on_method, &FakeDesktopBus::on_property, nullptr, {}};
  // Both objects are registered before the names are requested, so a client that sees a name
  // appear can call the object at once.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                    nullptr, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[1], &vtable, this,
                                    nullptr, nullptr);
  bus_ = bus;
  own_watcher();
  g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
                               &FakeDesktopBus::on_acquired, nullptr, this, nullptr);
  // Blocks until the destructor quits the loop; no name counts as acquired before this runs,
  // because on_acquired is dispatched from here.
  g_main_loop_run(loop_);
  g_dbus_node_info_unref(node);
  // Closing the connection makes the bus release the names it still owns, so a later fake can take
  // them.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  g_main_context_pop_thread_default(context_);
}

}  // namespace tray_desktop_test
