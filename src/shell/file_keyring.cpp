#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/atomic_file.hpp"
#include "base/bytes.hpp"
#include "base/json_fwd.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/settings_name.hpp"
#include "shell/keyring.hpp"

namespace shell {
namespace file_keyring_detail {

constexpr base::Logger kLog{"quorvel_app_lib::shell::keyring"};

// Serialises read-modify-write cycles of the file within this process.
std::mutex g_file_lock;

// Where a file that cannot be used is set aside.
std::filesystem::path backup_of(const std::filesystem::path& path) {
  std::filesystem::path backup = path;
  backup += ".bad";
  return backup;
}

// The stored map; an absent file is an empty map. A file that does not parse, and whatever stands
// at the name and cannot be the file (a folder, FIFO, socket, device, a link to one, a file too
// long), fails a read (`set_aside` false: the store is unavailable, never empty); a write or a
// removal sets it aside, so that the file can be written again, and starts from an empty map. The
// damaged text stays beside the file for recovery; while it is there, an entry the file lacks is
// not taken for absent (the damaged text may hold it). A regular file that cannot be read (no access)
// fails either way, and stays.
base::Result<base::Json> load(const std::filesystem::path& path, bool set_aside) {
  auto read = base::read_settings_file(path);
  if (!read)
    return base::fail("无法读取凭据文件 " + path.string() + "：" + read.error().message, base::ErrorKind::Io);
  std::optional<std::string> damage = std::move(read->refused);
  const base::SettingsDamage kind = damage ? base::SettingsDamage::Refused : base::SettingsDamage::Unparsable;
  if (read->text) {
    auto doc = base::parse_json_text(*read->text, &base::decode_json_value);
    if (doc && doc->is_object()) return std::move(*doc);
    // Only that it does not read: the parser's words may quote the secrets' text.
    damage = std::string("内容无法解析");
  }
  if (!damage) return base::Json::object();
  if (!set_aside) return base::fail("凭据文件无法使用：" + *damage, base::ErrorKind::Parse);
  const std::filesystem::path backup = backup_of(path);
  const base::FreedName freed = base::free_settings_name(path, backup, kind);
  kLog.warn("the credential file cannot be used and is set aside",
            {{"path", path.string()}, {"cause", *damage}, {"outcome", freed.description()}});
  if (!freed.freed())
    return base::fail("凭据文件无法使用（" + *damage + "），" + freed.description(), base::ErrorKind::Io);
  return base::Json::object();
}

// A damaged file a write set aside (see load) that is still there: at the backup's name, or at the
// first of "<backup>.1", "<backup>.2", ... it took when that name was held (a link set aside is
// judged by where it leads).
std::optional<std::filesystem::path> set_aside_copy(const std::filesystem::path& path) {
  const std::filesystem::path backup = backup_of(path);
  for (int number = 0; number <= base::kNumberedBackups; ++number) {
    std::filesystem::path at = backup;
    if (number > 0) at += "." + std::to_string(number);
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return std::nullopt;
    if (::stat(at.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return at;
  }
  return std::nullopt;
}

base::Status store(const std::filesystem::path& path, const base::Json& doc) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const std::string text = doc.dump();
  auto written = base::write_atomic(path, base::as_bytes(text), std::filesystem::perms(0600));
  if (!written) return written;
  ::chmod(path.c_str(), 0600);
  return {};
}

}  // namespace file_keyring_detail

namespace fkd = file_keyring_detail;

FileKeyring::FileKeyring(std::filesystem::path path) : path_(std::move(path)) {}

KeyringRead FileKeyring::read(std::string_view user) {
  const std::string users[] = {std::string(user)};
  return std::move(read_several(users).front());
}

std::vector<KeyringRead> FileKeyring::read_several(std::span<const std::string> users) {
  std::lock_guard guard(fkd::g_file_lock);
  auto doc = fkd::load(path_, false);
  // A file set aside at an earlier write may hold an entry: its absence here does not vouch that
  // it was never kept.
  std::optional<std::filesystem::path> aside;
  bool aside_looked = false;
  std::vector<KeyringRead> out;
  for (const auto& user : users) {
    if (!doc) {
      out.push_back({KeyringRead::Outcome::Unavailable, {}, doc.error().message});
      continue;
    }
    auto it = doc->find(user);
    if (it != doc->end() && it->is_string()) {
      out.push_back({KeyringRead::Outcome::Found, it->get<std::string>(), {}});
      continue;
    }
    if (!aside_looked) {
      aside = fkd::set_aside_copy(path_);
      aside_looked = true;
    }
    if (aside) {
      out.push_back({KeyringRead::Outcome::Unavailable,
                     {},
                     "凭据文件曾无法使用，已移到 " + aside->string() + "，此项可能还在其中"});
    } else {
      out.push_back({KeyringRead::Outcome::Absent, {}, {}});
    }
  }
  return out;
}

base::Status FileKeyring::write(std::string_view user, std::string_view secret) {
  std::lock_guard guard(fkd::g_file_lock);
  auto doc = fkd::load(path_, true);
  if (!doc) return base::fail(doc.error());
  (*doc)[std::string(user)] = std::string(secret);
  return fkd::store(path_, *doc);
}

base::Status FileKeyring::remove(std::string_view user) {
  std::lock_guard guard(fkd::g_file_lock);
  auto doc = fkd::load(path_, true);
  if (!doc) return base::fail(doc.error());
  if (doc->erase(std::string(user)) == 0) return {};
  return fkd::store(path_, *doc);
}

FallbackKeyring::FallbackKeyring(std::unique_ptr<Keyring> system, std::unique_ptr<Keyring> file)
    : system_(std::move(system)), file_(std::move(file)) {}

void FallbackKeyring::note_holder(std::string_view user, Holder holder, std::string_view why) {
  {
    std::lock_guard held(noted_lock_);
    auto it = noted_.find(user);
    if (it != noted_.end() && it->second == holder) return;
    noted_.insert_or_assign(std::string(user), holder);
  }
  if (holder == Holder::System) {
    fkd::kLog.info("the credential is kept in the Secret Service", {{"user", user}});
  } else {
    fkd::kLog.info("the credential is kept in the owner-only file", {{"user", user}, {"why", why}});
  }
}

void FallbackKeyring::note_miss(std::string_view user, KeyringCause cause) {
  std::lock_guard held(noted_lock_);
  missed_.insert_or_assign(std::string(user), cause);
}

KeyringRead FallbackKeyring::read(std::string_view user) {
  // The file's copy first: it exists only when the last write missed the system store.
  // The system store's Absent vouches for it only when the file could be read too.
  KeyringRead found;
  std::optional<KeyringRead> file_unread;
  read_each(user, Asking::Never, [&](const KeyringRead& copy) {
    found = copy;
    if (copy.from_fallback && copy.outcome == KeyringRead::Outcome::Unavailable) file_unread = copy;
    return copy.outcome == KeyringRead::Outcome::Found;
  });
  if (found.outcome == KeyringRead::Outcome::Absent && file_unread) return std::move(*file_unread);
  return found;
}

void FallbackKeyring::read_each(std::string_view user, Asking asking,
                                const std::function<bool(const KeyringRead&)>& visit) {
  KeyringRead filed = file_->read(user);
  filed.from_fallback = true;
  if (filed.outcome == KeyringRead::Outcome::Found)
    note_holder(user, Holder::File, "written there while the Secret Service could not take it");
  if (visit(filed)) return;
  system_->read_each(user, asking, [&](const KeyringRead& primary) {
    if (primary.outcome == KeyringRead::Outcome::Found) note_holder(user, Holder::System, {});
    if (primary.outcome == KeyringRead::Outcome::Unavailable) note_miss(user, primary.cause);
    return visit(primary);
  });
}

std::vector<KeyringRead> FallbackKeyring::read_several(std::span<const std::string> users) {
  // As read, for all of them: the file once, then the system store once for those it lacks.
  std::vector<KeyringRead> out = file_->read_several(users);
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < users.size(); ++i) {
    out[i].from_fallback = true;
    if (out[i].outcome == KeyringRead::Outcome::Found)
      note_holder(users[i], Holder::File, "written there while the Secret Service could not take it");
    else
      rest.push_back(users[i]);
  }
  if (rest.empty()) return out;
  std::vector<KeyringRead> primary = system_->read_several(rest);
  std::size_t next = 0;
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (out[i].outcome == KeyringRead::Outcome::Found) continue;
    KeyringRead& from_system = primary[next++];
    if (from_system.outcome == KeyringRead::Outcome::Unavailable) note_miss(users[i], from_system.cause);
    if (from_system.outcome == KeyringRead::Outcome::Absent &&
        out[i].outcome == KeyringRead::Outcome::Unavailable)
      continue;  // the file may hold it: the system store's absence does not vouch for both
    out[i] = std::move(from_system);
    if (out[i].outcome == KeyringRead::Outcome::Found) note_holder(users[i], Holder::System, {});
  }
  return out;
}

base::Status FallbackKeyring::write(std::string_view user, std::string_view secret) {
  auto written = system_->write(user, secret);
  if (!written) {
    // Why it missed: a write that ran out of time did not get an answer; otherwise a silent read
    // tells a keyring that is locked or refuses from none running.
    KeyringCause cause = KeyringCause::Unanswered;
    const auto kind = written.error().kind;
    if (kind != base::ErrorKind::Timeout && kind != base::ErrorKind::Cancelled) {
      const KeyringRead probe = system_->read(user);
      cause = probe.outcome == KeyringRead::Outcome::Unavailable ? probe.cause : KeyringCause::Refused;
    }
    note_miss(user, cause);
    auto filed = file_->write(user, secret);
    if (filed)
      note_holder(user, Holder::File, written.error().message);
    else
      fkd::kLog.warn("the credential could be kept neither in the Secret Service nor in the owner-only file",
                     {{"user", user}, {"system", written.error().message}, {"file", filed.error().message}});
    return filed;
  }
  // An older copy left in the file would be read before the system store's: a file that cannot
  // give it up fails the write.
  if (auto removed = file_->remove(user); !removed) return removed;
  note_holder(user, Holder::System, {});
  return written;
}

base::Status FallbackKeyring::remove(std::string_view user) {
  auto from_system = system_->remove(user);
  auto from_file = file_->remove(user);
  if (from_system && from_file) {
    std::lock_guard held(noted_lock_);
    if (auto it = noted_.find(user); it != noted_.end()) noted_.erase(it);
    if (auto it = missed_.find(user); it != missed_.end()) missed_.erase(it);
  }
  // A secret that may still sit in the system store is not reported as removed.
  if (!from_system) return from_system;
  return from_file;
}

std::optional<KeyringCause> FallbackKeyring::system_miss_of(std::string_view user) {
  std::lock_guard held(noted_lock_);
  const auto holder = noted_.find(user);
  const auto miss = missed_.find(user);
  if (holder == noted_.end() || holder->second != Holder::File || miss == missed_.end()) return std::nullopt;
  return miss->second;
}

KeyringHolder FallbackKeyring::holder_of(std::string_view user) {
  std::lock_guard held(noted_lock_);
  const auto it = noted_.find(user);
  if (it == noted_.end()) return KeyringHolder::Unknown;
  return it->second == Holder::File ? KeyringHolder::File : KeyringHolder::System;
}

void FallbackKeyring::close() {
  system_->close();
  file_->close();
}

}  // namespace shell
