// What the keyring knows of the Secret Service between its calls: who owns the service's bus name
// and whether the service showed a sign of answering (the owner watch), and, after a silent call
// ran out of its time, the spell during which later calls answer at once without asking it.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace shell::secret_service_detail {

inline constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// Watches the service's bus name and the replies its owner sends, on the session bus that
// libsecret shares. Its counts are guarded by the lock it is given (the call thread's), and each
// change is told to `changed`.
class ServiceWatch {
 public:
  ServiceWatch(std::mutex& lock, std::condition_variable& changed) : lock_(lock), changed_(changed) {}
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;

  // On the call thread, once. Without a session bus there is nothing to watch. The connection
  // and the watch stay for the life of the process.
  void start();

  // The count of signs that the service answers again: a reply from the owner of its bus name
  // (the late answer of a call left behind among them), or the name changing owner. Under the lock.
  std::uint64_t signs() const { return signs_; }

 private:
  static void on_bus(GObject* source, GAsyncResult* result, gpointer data);
  static void on_owner(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer data);
  static void on_no_owner(GDBusConnection* bus, const gchar* name, gpointer data);
  // On the connection's worker thread, for every message that comes in.
  static GDBusMessage* on_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                                  gpointer data);
  void owner_is(std::string owner);

  std::mutex& lock_;
  std::condition_variable& changed_;
  std::uint64_t signs_ = 0;   // under lock_
  std::string owner_;         // the unique name owning the service's name, "" none; under lock_
  bool owner_known_ = false;  // under lock_
};

// After a silent call ran out of its time, for `length` later calls answer unavailable at once
// instead of waiting again, until the service shows a sign of answering. Under the call thread's
// lock.
class QuietSpell {
 public:
  explicit QuietSpell(std::chrono::milliseconds length) : length_(length) {}

  std::chrono::milliseconds length() const { return length_; }
  // A call ran out of its time while the watch counted `signs`.
  void begin(std::uint64_t signs);
  // Whether the spell still holds: it began a short while ago and the service showed no sign of
  // answering since. Once it does not, it is over.
  bool holds(std::uint64_t signs);

 private:
  const std::chrono::milliseconds length_;
  std::optional<std::chrono::steady_clock::time_point> until_;
  std::uint64_t signs_ = 0;  // the watch's count when it began
};

}  // namespace shell::secret_service_detail
