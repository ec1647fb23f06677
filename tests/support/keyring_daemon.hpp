// The desktop's own keyring daemon for the keyring's tests: gnome-keyring-daemon on the test's
// session bus with a keyring folder of its own, its login collection made with a password, and
// the person's lock and unlock of that collection (tv_keyring_login_lock).
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/secret_standin.hpp"

namespace test_support {

// Locks (or, with the keyring's password, unlocks) the login collection as the person would.
inline bool login_collection(const char* action, const char* password = nullptr) {
  const std::string command = std::string(TV_KEYRING_LOGIN_LOCK) + " " + action;
  FILE* tool = ::popen(command.c_str(), "w");
  if (tool == nullptr) return false;
  if (password != nullptr) std::fputs(password, tool);
  const int status = ::pclose(tool);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// gnome-keyring-daemon started with its login collection unlocked by `password`, its keyrings
// and runtime folder under `home`; ended by TERM when destroyed.
class KeyringDaemon {
 public:
  KeyringDaemon(const std::filesystem::path& home, const char* password) {
    std::filesystem::create_directories(home / "data");
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "XDG_DATA_HOME", (home / "data").c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_RUNTIME_DIR", (home / "run").c_str(), TRUE);
    env = g_environ_unsetenv(env, "GNOME_KEYRING_CONTROL");  // not the daemon of a session around the test
    std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--components=secrets",
                                     "--unlock"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int in_fd = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), env,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid_, &in_fd, nullptr, nullptr, &error)) {
      ADD_FAILURE() << "gnome-keyring-daemon did not start: " << error->message;
      g_error_free(error);
      g_strfreev(env);
      return;
    }
    g_strfreev(env);
    (void)!::write(in_fd, password, std::strlen(password));
    ::close(in_fd);
  }
  ~KeyringDaemon() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // Until the daemon owns the service's name (false past the hang guard).
  bool owns_the_service() {
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < end) {
      if (!running()) return false;
      if (secret_service_name_owned()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Whether the daemon is still there (it has not ended, by a fault or otherwise).
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }

 private:
  GPid pid_ = 0;
  bool ended_ = false;
};

}  // namespace test_support
