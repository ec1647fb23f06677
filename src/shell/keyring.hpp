// The operating system's credential store: one secret per user name under one service.
// A store that cannot be reached answers Unavailable, never Absent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace shell {

inline constexpr const char* kKeyringService = "io.quorvel.app";
// How long one Secret Service call may take before the store counts as unavailable.
inline constexpr std::chrono::milliseconds kKeyringTimeout{5000};
// How long a prompt that asks the person to unlock the keyring may stay open: the time a person
// needs to notice it and type the password, not a silent call's. The quit still ends it at once.
inline constexpr std::chrono::milliseconds kKeyringPromptTimeout{std::chrono::minutes(3)};
// After a call ran out of that time, how long later calls answer unavailable at once instead of
// waiting again; an answer of the service, or another owner of its bus name, ends it sooner.
inline constexpr std::chrono::milliseconds kKeyringQuietFor{60000};

// Which store holds an entry, as far as this process has read or written it.
enum class KeyringHolder { Unknown, System, File };

// Why a store could not be read, for the words the person is told: a keyring that is locked or
// refuses this application (the person can allow it), one that did not answer in time, or none
// running in the session at all.
enum class KeyringCause : unsigned char { Refused, Unanswered, NoService };

struct KeyringRead {
  enum class Outcome { Found, Absent, Unavailable };
  Outcome outcome = Outcome::Absent;
  std::string secret;                          // Found
  std::string error;                           // Unavailable: the store's own text
  bool from_fallback = false;                  // read from the owner-only file, not from the system store
  KeyringCause cause = KeyringCause::Refused;  // Unavailable
};

// Whether a read that meets a locked keyring may ask the person to unlock it and wait for them:
// only a read the application cannot go on without (the device vault password at the start or a
// log-in) does; every other read of a locked keyring answers unavailable at once.
enum class Asking : unsigned char { Never, ThePerson };

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Blocking: call from a worker thread, never from the main thread. Never asks the person: a
  // locked keyring answers Unavailable at once.
  virtual KeyringRead read(std::string_view user) = 0;
  // Reads each place that may keep a copy of the entry in turn, in read's order, and hands every
  // answer to `visit`, which answers true to stop there (it found the copy it wanted), so that
  // no later place is asked. A store of one place reads once.
  virtual void read_each(std::string_view user, Asking asking,
                         const std::function<bool(const KeyringRead&)>& visit) {
    (void)asking;
    (void)visit(read(user));
  }
  // Several entries at once, each answered as read answers it, in the order asked: a store looks
  // once for all of them where it can (one search of the service, one read of the file).
  virtual std::vector<KeyringRead> read_several(std::span<const std::string> users) {
    std::vector<KeyringRead> out;
    for (const auto& user : users) out.push_back(read(user));
    return out;
  }
  virtual base::Status write(std::string_view user, std::string_view secret) = 0;
  // Removing an absent entry is no error.
  virtual base::Status remove(std::string_view user) = 0;
  // For the application's quit: every call still waiting on the store answers at once as the
  // store being unavailable, and so does every later call.
  virtual void close() {}
  // Where `user`'s entry was last found or kept; a single store does not say.
  virtual KeyringHolder holder_of(std::string_view /*user*/) { return KeyringHolder::Unknown; }
  // While `user`'s entry is kept outside the system store: why the system store last missed it
  // (could not be read or did not take it), when this process saw that; a single store does not say.
  virtual std::optional<KeyringCause> system_miss_of(std::string_view /*user*/) { return std::nullopt; }
};

// libsecret (Secret Service over D-Bus), always through the asynchronous calls, run on a thread
// of the process's own that nothing ever waits to end. Each call answers by `timeout` whatever
// the service does: one still open then is cancelled and left to that thread, and the caller is
// told the store is unavailable. For `quiet_for` after that, calls answer the same at once
// without asking the service, until the service answers any call or its bus name changes owner.
// A read that meets a locked entry, or finds none while a collection that may hold it is locked,
// is unavailable, never absent; read_each with Asking::ThePerson asks the service to unlock it
// first (the service prompts the person) and waits up to `prompt_timeout` for that, having said
// so (base::about_to_wait_for_person). A prompt is never dismissed: one left unanswered stays
// with the person, and every asking read while it is open waits on it and is given its answer,
// so that the person sees one prompt however many reads ask.
std::unique_ptr<Keyring> make_secret_service_keyring(
    std::string service = kKeyringService, std::chrono::milliseconds timeout = kKeyringTimeout,
    std::chrono::milliseconds prompt_timeout = kKeyringPromptTimeout,
    std::chrono::milliseconds quiet_for = kKeyringQuietFor);

// A JSON file of mode 0600 that maps user names to secrets.
class FileKeyring final : public Keyring {
 public:
  explicit FileKeyring(std::filesystem::path path);
  KeyringRead read(std::string_view user) override;
  std::vector<KeyringRead> read_several(std::span<const std::string> users) override;
  base::Status write(std::string_view user, std::string_view secret) override;
  base::Status remove(std::string_view user) override;

 private:
  std::filesystem::path path_;
};

// The system store, with the file for when the system store cannot take a secret. The file
// holds an entry only while the last write of it missed the system store, so its copy is the
// newer one and a read looks there first (the system store may keep an older secret it took
// before). A read that finds no copy in the file and the system store unavailable stays
// Unavailable, since the system store may well hold it; so does one the system store lacks while
// the file could not be read to tell (damaged, or set aside with what it held). read_each visits the file's
// copy, then the system store's, for a caller that can tell which copy is the right one. The log says once
// per entry which store holds it, and again when that changes.
class FallbackKeyring final : public Keyring {
 public:
  FallbackKeyring(std::unique_ptr<Keyring> system, std::unique_ptr<Keyring> file);
  KeyringRead read(std::string_view user) override;
  void read_each(std::string_view user, Asking asking,
                 const std::function<bool(const KeyringRead&)>& visit) override;
  std::vector<KeyringRead> read_several(std::span<const std::string> users) override;
  base::Status write(std::string_view user, std::string_view secret) override;
  base::Status remove(std::string_view user) override;
  void close() override;
  // The store the log last named for `user`'s entry (Unknown before it was read or kept).
  KeyringHolder holder_of(std::string_view user) override;
  // Why the system store last missed `user`'s entry, while the file holds it.
  std::optional<KeyringCause> system_miss_of(std::string_view user) override;

 private:
  enum class Holder { System, File };
  void note_holder(std::string_view user, Holder holder, std::string_view why);
  void note_miss(std::string_view user, KeyringCause cause);

  std::unique_ptr<Keyring> system_;
  std::unique_ptr<Keyring> file_;
  std::mutex noted_lock_;
  std::map<std::string, Holder, std::less<>> noted_;         // guarded by noted_lock_
  std::map<std::string, KeyringCause, std::less<>> missed_;  // guarded by noted_lock_
};

}  // namespace shell
