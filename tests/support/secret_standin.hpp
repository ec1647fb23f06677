// The stand-in secret service (tests/support/secret_service_standin.c) as a child of the test,
// its standard error counted line by line, and a guard for calls into a keyring that may hang.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// Only a guard against a call that never returns: far above every limit the cases set.
constexpr auto kHangGuard = 60s;

// Runs `work` on a thread of its own and answers its result, or none when it has not returned
// within the hang guard. A call that hangs cannot be joined: the case fails and the process ends
// there, so that the run reports it instead of waiting for ever.
template <class Work>
auto returns(Work work) -> decltype(work()) {
  using Result = decltype(work());
  struct Shared {
    std::mutex lock;
    std::condition_variable done_cv;
    std::optional<Result> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)]() mutable {
    Result result = work();
    std::lock_guard held(shared->lock);
    shared->result.emplace(std::move(result));
    shared->done_cv.notify_all();
  }).detach();
  std::unique_lock held(shared->lock);
  if (!shared->done_cv.wait_for(held, kHangGuard, [&] { return shared->result.has_value(); })) {
    ADD_FAILURE() << "the keyring call did not return";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return std::move(*shared->result);
}

// Whether the session bus knows an owner of the secret service's name (asked of the bus itself).
inline bool secret_service_name_owned() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

// The stand-in program (or another stand-in that prints "ready" once it owns its name), started
// for one suite; its standard error is counted line by line.
class StandIn {
 public:
  explicit StandIn(std::vector<std::string> args, std::string program = TV_SECRET_STANDIN) {
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out_fd = -1;
    int err_fd = -1;
    GError* error = nullptr;
    const bool spawned = g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                                  nullptr, nullptr, &pid_, nullptr, &out_fd, &err_fd, &error);
    if (!spawned) {
      ADD_FAILURE() << "the stand-in did not start: " << error->message;
      g_error_free(error);
      return;
    }
    FILE* out = ::fdopen(out_fd, "r");
    char line[64] = {};
    ready_ = std::fgets(line, sizeof line, out) != nullptr && std::string(line) == "ready\n";
    std::fclose(out);
    reader_ = std::thread([this, err_fd] { read_errors(err_fd); });
  }
  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool ready() const { return ready_; }
  void signal(int number) const { ::kill(pid_, number); }
  // The count of lines of standard error that hold `text` ("standin: call", …).
  int lines(const std::string& text) {
    std::lock_guard held(lock_);
    return count_locked(text);
  }
  // Waits until at least `count` such lines came (false only past the hang guard).
  bool wait_lines(const std::string& text, int count) {
    std::unique_lock held(lock_);
    return changed_.wait_for(held, kHangGuard, [&] { return count_locked(text) >= count; });
  }

  // Until every line of the calls answered so far has been read: the stand-in answers in order,
  // so that once the line of a ping sent now is here, so are theirs. False past the hang guard.
  bool settle() {
    const int pings = lines("org.freedesktop.DBus.Peer.Ping");
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer", "Ping",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::chrono::milliseconds(kHangGuard).count()), nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    g_object_unref(bus);
    return wait_lines("org.freedesktop.DBus.Peer.Ping", pings + 1);
  }

 private:
  int count_locked(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  void read_errors(int fd) {
    FILE* in = ::fdopen(fd, "r");
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
      std::fputs(buffer, stderr);
      std::lock_guard held(lock_);
      lines_.emplace_back(buffer);
      changed_.notify_all();
    }
    std::fclose(in);
  }

  GPid pid_ = 0;
  bool ready_ = false;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by lock_
};

}  // namespace test_support
