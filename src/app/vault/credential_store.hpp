// The operating system's credential store as the vault sees it: one secret per user name under
// the service "io.quorvel.app". A store that cannot be reached is reported as such, never as an
// absent entry, so that no caller mistakes it for a machine without a stored password.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace app::vault {

inline constexpr const char* kCredentialService = "io.quorvel.app";

// Where the store keeps an entry, as far as this process has read or written it: the system
// store, or the owner-only file it falls back on when the system store does not answer.
enum class CredentialPlace { Unknown, System, OwnerFile };

// Why a store could not be read: locked or refusing this application, not answering in time, or
// no store running at all. The words the person is told follow it.
enum class CredentialCause : unsigned char { Refused, Unanswered, NoService };

struct CredentialRead {
  enum class Outcome { Found, Absent, Unavailable };
  Outcome outcome = Outcome::Absent;
  std::string secret;     // Found
  std::string error;      // Unavailable: the store's own text
  bool fallback = false;  // read from the file kept for when the system store cannot take it
  CredentialCause cause = CredentialCause::Refused;  // Unavailable
};

// Whether a read of a locked store may ask the person to unlock it and wait for them: only a read
// the application cannot go on without does.
enum class CredentialAsking : unsigned char { Never, ThePerson };

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Never asks the person: a locked store answers Unavailable.
  virtual CredentialRead read(std::string_view user) = 0;
  // Each place that may keep a copy of the entry, read in turn and handed to `visit`, which
  // answers true to stop there; a store of one place reads once.
  virtual void read_each(std::string_view user, CredentialAsking asking,
                         const std::function<bool(const CredentialRead&)>& visit) {
    (void)asking;
    (void)visit(read(user));
  }
  virtual base::Status write(std::string_view user, std::string_view secret) = 0;
  virtual base::Status remove(std::string_view user) = 0;
  virtual CredentialPlace place_of(std::string_view /*user*/) { return CredentialPlace::Unknown; }
  // While the entry is kept in the owner-only file: why the system store last missed it, when known.
  virtual std::optional<CredentialCause> system_miss_of(std::string_view /*user*/) { return std::nullopt; }
};

// The user name of the device vault password of one data directory.
std::string device_vault_user(const std::filesystem::path& data_dir);

}  // namespace app::vault
