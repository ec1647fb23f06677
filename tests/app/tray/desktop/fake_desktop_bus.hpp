// The session-bus services a desktop provides to the tray, played by the test in a
// thread of its own: a StatusNotifierWatcher (the tray host) and a notification
// server. They record what they receive. The watcher can give up its name and take it
// again, as a restarted panel does.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tray_desktop_test {

struct ReceivedNotification {
  std::string app_name;
  std::string summary;
  std::string body;
  std::optional<std::string> sound_name;
};

class FakeDesktopBus {
 public:
  // Owns both names before it answers; a notification whose summary is "refuse" is
  // answered with an error.
  FakeDesktopBus();
  // The same, refusing the first `refusals` registrations as a watcher does that owns its name
  // but does not serve its object yet.
  explicit FakeDesktopBus(int refusals);
  ~FakeDesktopBus();

  // The tray item that this process registered (its bus name and object path), once it
  // did. Other programs on the same bus (a test run beside this one) may register too.
  std::optional<std::pair<std::string, std::string>> item() const;
  std::vector<ReceivedNotification> notifications() const;

  // Releases the watcher's name (returns once the bus has taken it back) and forgets the
  // registered items.
  void drop_watcher();
  // Owns the watcher's name again; returns once the bus has granted it. The first `refusals`
  // registrations after it are refused.
  void return_watcher(int refusals = 0);
  // The registrations refused so far.
  int refused() const;
  // What the notification server answers GetCapabilities with from now on ("body",
  // "body-markup" and "sound" at first, as the desktops' servers do).
  void set_capabilities(std::vector<std::string> capabilities);

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer data);
  static void on_acquired(GDBusConnection*, const gchar* name, gpointer data);
  void run();
  // Runs `fn` on the bus thread and waits for it.
  void on_bus_thread(std::function<void()> fn);
  void own_watcher();

  mutable std::mutex lock_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  int names_ = 0;
  int refusals_ = 0;  // still to refuse
  int refused_ = 0;
  std::map<std::string, std::string> items_;  // bus name -> object path
  std::vector<ReceivedNotification> notes_;
  std::vector<std::string> capabilities_{"body", "body-markup", "sound"};
  GDBusConnection* bus_ = nullptr;
  guint watcher_owner_ = 0;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace tray_desktop_test
