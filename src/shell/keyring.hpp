// The operating system's credential store: one secret per user name under one service.
// A store that cannot be reached answers Unavailable, never Absent.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace shell {

inline constexpr const char* kKeyringService = "io.quorvel.app";
// How long one Secret Service call may take before the store counts as unavailable.
inline constexpr std::chrono::milliseconds kKeyringTimeout{5000};

struct KeyringRead {
  enum class Outcome { Found, Absent, Unavailable };
  Outcome outcome = Outcome::Absent;
  std::string secret;  // Found
  std::string error;   // Unavailable: the store's own text
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Blocking: call from a worker thread, never from the main thread.
  virtual KeyringRead read(std::string_view user) = 0;
  virtual base::Status write(std::string_view user, std::string_view secret) = 0;
  // Removing an absent entry is no error.
  virtual base::Status remove(std::string_view user) = 0;
};

// libsecret (Secret Service over D-Bus), always through the asynchronous calls driven
// on a private main context of the calling thread, cancelled after `timeout`.
std::unique_ptr<Keyring> make_secret_service_keyring(std::string service = kKeyringService,
                                                     std::chrono::milliseconds timeout = kKeyringTimeout);

// A JSON file of mode 0600 that maps user names to secrets.
class FileKeyring final : public Keyring {
 public:
  explicit FileKeyring(std::filesystem::path path);
  KeyringRead read(std::string_view user) override;
  base::Status write(std::string_view user, std::string_view secret) override;
  base::Status remove(std::string_view user) override;

 private:
  std::filesystem::path path_;
};

// The system store first; the file when the system store is unavailable. A read that
// finds the system store unavailable and the file without the entry stays Unavailable,
// since the system store may well hold it.
class FallbackKeyring final : public Keyring {
 public:
  FallbackKeyring(std::unique_ptr<Keyring> system, std::unique_ptr<Keyring> file);
  KeyringRead read(std::string_view user) override;
  base::Status write(std::string_view user, std::string_view secret) override;
  base::Status remove(std::string_view user) override;

 private:
  std::unique_ptr<Keyring> system_;
  std::unique_ptr<Keyring> file_;
};

}  // namespace shell
