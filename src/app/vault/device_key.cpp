#include "app/vault/device_key.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "app/vault/set_aside_recovery.hpp"
#include "app/vault/vault.hpp"
#include "base/background.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/person_wait.hpp"
#include "base/stored_file.hpp"
#include "crypto/random.hpp"

namespace app::vault {

namespace device_key_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::vault"};

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A failure that says the vault does not open with this password (wrong password, a description
// that does not read or derive); anything else (an unreadable file, memory) may pass, so it never
// justifies setting the vault aside.
bool means_does_not_open(const base::Error& error) {
  return error.kind == base::ErrorKind::InvalidInput || error.kind == base::ErrorKind::Parse;
}

struct Attempt {
  bool opened = false;
  std::optional<base::Error> blocking;  // a failure that forbids setting the vault aside
};

// Where an opening puts the key it found: into the slot, unless the slot was emptied (the vault
// locked) after the opening began; a lock sent while the person is at the unlock prompt wins.
class SlotFill {
 public:
  explicit SlotFill(VaultKeySlot& slot) : slot_(slot), since_(slot.clears()) {}
  void put(const crypto::SecretKey& key) {
    if (!slot_.store_unless_cleared_since(key, since_)) refused_ = true;
  }
  bool holds_key() const { return slot_.holds_key(); }
  // What an opening that found the key answers: the lock's text when the key it found was not
  // kept, unless the vault was unlocked again since (an unlock after the lock): the calls that
  // waited for this opening then find it open.
  base::Status answer() const {
    if (refused_ && !slot_.holds_key()) return base::fail(kLockedText);
    return {};
  }

 private:
  VaultKeySlot& slot_;
  const std::uint64_t since_;
  bool refused_ = false;
};

Attempt try_password(const std::filesystem::path& data_dir, std::string_view password, SlotFill& fill) {
  auto key = vault_unlock(data_dir, trim_space(password));
  if (key) {
    fill.put(*key);
    return {true, std::nullopt};
  }
  if (means_does_not_open(key.error())) return {};
  return {false, key.error()};
}

base::Status set_vault_aside(const std::filesystem::path& data_dir) {
  const auto target = data_dir / (std::string(kLegacyVaultPrefix) + std::to_string(base::now_unix_millis()));
  std::error_code ec;
  std::filesystem::rename(data_dir / kVaultFileName, target, ec);
  if (ec) return base::fail(base::os_error(ec.value()));
  kLog.warn("vault does not open with the stored password; set aside",
            {{"file", target.filename().string()}});
  return {};
}

// Whether a kept password may be the only way into a vault set aside: it opens one, one of them
// cannot be read to tell, or the folder cannot be listed to find them all. Such a copy is never
// replaced or removed. Each vault tried costs a key derivation, so at most
// kMostSetAsideVaultsTried (the newest) are; a password that opens none of them but where more
// lie untried is not judged either, and stays.
bool may_open_set_aside(const std::filesystem::path& data_dir, std::string_view password) {
  auto listed = set_aside_vaults(data_dir);
  if (!listed) return true;
  std::size_t tried = 0;
  for (const auto& path : *listed) {
    if (tried++ == kMostSetAsideVaultsTried) return true;
    auto takes = vault_file_takes_password(path, trim_space(password));
    if (!takes || *takes) return true;
  }
  return false;
}

void wipe_text(std::string& text) {
  crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

std::string new_device_password() {
  base::Bytes raw = crypto::random_bytes(32);
  std::string password = base::base64_encode(raw);
  crypto::wipe(raw);
  return password;
}

// Keeps `opening` (the password that opened the vault) where a read finds it first, unless a
// copy it would replace (`others`) may open a vault set aside: then every copy stays as it is (a
// read tries them in turn at each start) and the log says why. The store's answer is ignored: the
// vault is open either way.
void keep_opening_copy(const std::filesystem::path& data_dir, CredentialStore& store, bool keep_again,
                       const std::vector<std::string>& others, std::string_view opening,
                       bool from_device_file = false) {
  if (!keep_again) return;
  for (const auto& other : others) {
    if (trim_space(other) == opening || !may_open_set_aside(data_dir, other)) continue;
    kLog.warn(
        "a kept copy of the device vault password does not open the vault but may open one set "
        "aside; it is left in place and the copy that opens the vault stays where it is",
        {{"kept_in", from_device_file ? "device.key" : "keyring.json"}});
    return;
  }
  (void)store_device_key(data_dir, store, opening);
}

// The openings under way in this process, one per data directory and slot: a call that finds one
// waits for it and answers what it answered, so that the person is asked to unlock the keyring
// once for every caller (the page's start and a log-in alike), not once each in turn.
struct Opening {
  bool done = false;
  base::Status answer;
  // Told the answer once the opening ends, outside the lock (when_opening_ends).
  std::vector<std::function<void(const base::Status&)>> waiters;
};

using OpeningKey = std::pair<std::string, const VaultKeySlot*>;

std::mutex g_openings_lock;  // guards g_openings and each Opening
std::condition_variable g_opening_done;
std::map<OpeningKey, std::shared_ptr<Opening>> g_openings;

// Gives the opening's answer to the calls waiting on it however the opening is left (an error,
// an exception), and lets the next call open anew.
class OpeningAnswers {
 public:
  OpeningAnswers(OpeningKey key, std::shared_ptr<Opening> opening)
      : key_(std::move(key)), opening_(std::move(opening)) {}
  OpeningAnswers(const OpeningAnswers&) = delete;
  OpeningAnswers& operator=(const OpeningAnswers&) = delete;
  ~OpeningAnswers() {
    if (!ended_) end();
  }

  // Gives `answer` to the calls waiting on the opening and lets the next call open anew. Throws
  // nothing and allocates nothing of its own: memory may be short while the waiters are told.
  void end() noexcept {
    ended_ = true;
    std::vector<std::function<void(const base::Status&)>> waiters;
    {
      std::lock_guard held(g_openings_lock);
      opening_->answer = std::move(answer);
      opening_->done = true;
      waiters.swap(opening_->waiters);
      g_openings.erase(key_);
    }
    g_opening_done.notify_all();
    for (auto& waiter : waiters) {
      // Each is told, and what a waiter throws is logged, not left to end the process. One that
      // ran out of memory is told once more (the failure gave the memory reserve back): a waiter
      // never told would wait for good.
      for (int attempt = 0; attempt < 2; ++attempt) {
        try {
          waiter(answered());
          break;
        } catch (const std::bad_alloc&) {
          base::log_job_out_of_memory("vault opening waiter");
        } catch (...) {
          base::log_job_failure("vault opening waiter", std::current_exception());
          break;
        }
      }
    }
  }

  // The answer, once ended: it stays as it is while the opening is held.
  const base::Status& answered() const { return opening_->answer; }

  base::Status answer = base::fail("本机保险库未能打开");

 private:
  const OpeningKey key_;
  const std::shared_ptr<Opening> opening_;
  bool ended_ = false;
};

base::Status open_device_vault(const std::filesystem::path& data_dir, SlotFill& fill, CredentialStore& store);

}  // namespace device_key_detail

std::string device_vault_user(const std::filesystem::path& data_dir) {
  return "device-vault:" + data_dir.string();
}

void wipe_device_key_file(const std::filesystem::path& data_dir) {
  wipe_and_remove(data_dir / kDeviceKeyFileName);
}

base::Status store_device_key(const std::filesystem::path& data_dir, CredentialStore& store,
                              std::string_view password) {
  if (store.write(device_vault_user(data_dir), password)) {
    wipe_device_key_file(data_dir);
    return {};
  }
  // No per-user data protection on this platform: the file is readable by its owner only.
  return write_file_durably(data_dir / kDeviceKeyFileName, base::as_bytes(password));
}

base::Result<crypto::SecretKey> create_vault_with_stored_password(const VaultFileLock& held,
                                                                  const std::filesystem::path& data_dir,
                                                                  CredentialStore& store,
                                                                  std::string_view password) {
  auto vault_key = vault_setup(held, data_dir, password, /*import_legacy=*/false);
  if (!vault_key) return vault_key;
  if (auto kept = store_device_key(data_dir, store, password); !kept) {
    // Nothing is sealed under this vault yet; without its password it must not stay.
    std::error_code ec;
    std::filesystem::remove(data_dir / kVaultFileName, ec);
    return std::unexpected(kept.error());
  }
  if (auto imported = import_legacy_seeds(data_dir, *vault_key); !imported)
    return std::unexpected(imported.error());
  return vault_key;
}

std::string keychain_unreadable_text(CredentialCause cause, std::string_view reason) {
  const char* lead = kKeychainUnreadableText;
  if (cause == CredentialCause::Unanswered) lead = kKeychainUnansweredText;
  if (cause == CredentialCause::NoService) lead = kKeychainMissingText;
  return std::string(lead) + std::string(reason);
}

base::Status load_device_key(const std::filesystem::path& data_dir, VaultKeySlot& slot,
                             CredentialStore& store) {
  namespace d = device_key_detail;
  if (slot.holds_key()) return {};
  const d::OpeningKey key{data_dir.string(), &slot};
  std::shared_ptr<d::Opening> opening;
  {
    std::unique_lock held(d::g_openings_lock);
    if (auto it = d::g_openings.find(key); it != d::g_openings.end()) {
      opening = it->second;
      // The opening under way may wait for the person at the keyring's unlock prompt.
      held.unlock();
      base::about_to_wait_for_person();
      held.lock();
      d::g_opening_done.wait(held, [&] { return opening->done; });
      return opening->answer;
    }
    opening = std::make_shared<d::Opening>();
    d::g_openings.emplace(key, opening);
  }
  d::OpeningAnswers answers(key, opening);
  std::exception_ptr failure;
  try {
    // A lock from here on wins over what this opening finds.
    d::SlotFill fill(slot);
    answers.answer = d::open_device_vault(data_dir, fill, store);
  } catch (...) {
    // The calls waiting on the opening are told once the failure is caught (what it unwound is
    // freed by then), and it goes on to this call's caller.
    failure = std::current_exception();
  }
  answers.end();
  if (failure) std::rethrow_exception(failure);
  return answers.answered();
}

bool when_opening_ends(const std::filesystem::path& data_dir, const VaultKeySlot& slot,
                       std::function<void(const base::Status&)> then) {
  namespace d = device_key_detail;
  const d::OpeningKey key{data_dir.string(), &slot};
  std::lock_guard held(d::g_openings_lock);
  const auto it = d::g_openings.find(key);
  if (it == d::g_openings.end()) return false;
  it->second->waiters.push_back(std::move(then));
  return true;
}

namespace device_key_detail {

base::Status open_device_vault(const std::filesystem::path& data_dir, SlotFill& slot,
                               CredentialStore& store) {
  namespace d = device_key_detail;
  if (auto made = make_directories(data_dir); !made) return made;
  auto held = VaultFileLock::acquire(data_dir);
  if (!held) return std::unexpected(held.error());
  if (slot.holds_key()) return {};  // an overlapping call finished first

  if (vault_is_set_up(data_dir)) {
    const std::string user = device_vault_user(data_dir);
    // Every place that may keep the password is read, in turn, until a copy opens the vault. A
    // place that could not be read may hold it: the vault is set aside only when none was.
    std::optional<base::Error> blocking;
    std::optional<std::string> unreadable;
    CredentialCause unreadable_cause = CredentialCause::Refused;
    std::string opened_with;
    bool opened = false;
    bool from_fallback = false;
    // The copies read that do not open the vault: each may be the password of a vault set aside.
    std::vector<std::string> others;
    store.read_each(user, CredentialAsking::ThePerson, [&](const CredentialRead& copy) {
      if (copy.outcome == CredentialRead::Outcome::Unavailable) {
        if (!unreadable) {
          unreadable = copy.error;
          unreadable_cause = copy.cause;
        }
        return false;
      }
      if (copy.outcome != CredentialRead::Outcome::Found) return false;
      const auto attempt = d::try_password(data_dir, copy.secret, slot);
      if (attempt.opened) {
        opened = true;
        opened_with = std::string(d::trim_space(copy.secret));
        from_fallback = copy.fallback;
        return true;
      }
      if (attempt.blocking) {
        if (!blocking) blocking = attempt.blocking;
      } else {
        others.push_back(copy.secret);
      }
      return false;
    });
    if (opened) {
      wipe_device_key_file(data_dir);
      // A copy from the fallback file moves into the system store once that takes it; a copy
      // that did not open the vault is replaced by the one that did. The system store's copy is
      // read (never asking the person) before it is replaced.
      bool keep_again = from_fallback || !others.empty();
      if (from_fallback) {
        store.read_each(user, CredentialAsking::Never, [&](const CredentialRead& copy) {
          if (copy.fallback) return false;
          if (copy.outcome == CredentialRead::Outcome::Unavailable) {
            keep_again = false;  // what it holds is not known: it stays as it is
          } else if (copy.outcome == CredentialRead::Outcome::Found &&
                     d::trim_space(copy.secret) != opened_with) {
            others.push_back(copy.secret);
          }
          return true;
        });
      }
      d::keep_opening_copy(data_dir, store, keep_again, others, opened_with);
      for (auto& other : others) d::wipe_text(other);
      d::wipe_text(opened_with);
      return slot.answer();
    }
    auto file = base::read_stored_file(data_dir / kDeviceKeyFileName);
    if (!file && !blocking) blocking = file.error();
    if (file && *file) {
      std::string password = std::move(**file);
      const auto attempt = d::try_password(data_dir, password, slot);
      if (attempt.opened) {
        // The store's copies are replaced only when none may open a vault set aside; until then
        // device.key stays where the next start finds it.
        std::string opening(d::trim_space(password));
        if (!unreadable)
          d::keep_opening_copy(data_dir, store, true, others, opening, /*from_device_file=*/true);
        d::wipe_text(opening);
        for (auto& other : others) d::wipe_text(other);
        d::wipe_text(password);
        return slot.answer();
      }
      d::wipe_text(password);
      if (attempt.blocking && !blocking) blocking = attempt.blocking;
    }
    for (auto& other : others) d::wipe_text(other);
    if (unreadable) return base::fail(keychain_unreadable_text(unreadable_cause, *unreadable));
    if (blocking) return std::unexpected(*blocking);
    if (auto aside = d::set_vault_aside(data_dir); !aside) return aside;
  }

  const std::string password = d::new_device_password();
  auto vault_key = create_vault_with_stored_password(*held, data_dir, store, password);
  if (!vault_key) return std::unexpected(vault_key.error());
  slot.put(*vault_key);
  return slot.answer();
}

}  // namespace device_key_detail

}  // namespace app::vault
