#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/bytes.hpp"
#include "base/json_fwd.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/stored_file.hpp"
#include "shell/keyring.hpp"

namespace shell {
namespace file_keyring_detail {

constexpr base::Logger kLog{"quorvel_app_lib::shell::keyring"};

// Serialises read-modify-write cycles of the file within this process.
std::mutex g_file_lock;

// The stored map; an absent file is an empty map.
base::Result<base::Json> load(const std::filesystem::path& path) {
  auto read = base::read_stored_file(path);
  if (!read) return base::fail("无法读取 " + path.filename().string(), base::ErrorKind::Io);
  if (!*read) return base::Json::object();
  const std::string content = std::move(**read);
  auto doc = base::parse_json_text(content, &base::decode_json_value);
  if (!doc || !doc->is_object()) {
    return base::fail(path.filename().string() + " 已损坏，无法读出其中的密钥", base::ErrorKind::Parse);
  }
  return std::move(*doc);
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
  auto doc = fkd::load(path_);
  std::vector<KeyringRead> out;
  for (const auto& user : users) {
    if (!doc) {
      out.push_back({KeyringRead::Outcome::Unavailable, {}, doc.error().message});
      continue;
    }
    auto it = doc->find(user);
    if (it == doc->end() || !it->is_string())
      out.push_back({KeyringRead::Outcome::Absent, {}, {}});
    else
      out.push_back({KeyringRead::Outcome::Found, it->get<std::string>(), {}});
  }
  return out;
}

base::Status FileKeyring::write(std::string_view user, std::string_view secret) {
  std::lock_guard guard(fkd::g_file_lock);
  auto doc = fkd::load(path_);
  if (!doc) return base::fail(doc.error());
  (*doc)[std::string(user)] = std::string(secret);
  return fkd::store(path_, *doc);
}

base::Status FileKeyring::remove(std::string_view user) {
  std::lock_guard guard(fkd::g_file_lock);
  auto doc = fkd::load(path_);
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

KeyringRead FallbackKeyring::read(std::string_view user) {
  // The file's copy first: it exists only when the last write missed the system store.
  KeyringRead found;
  read_each(user, Asking::Never, [&](const KeyringRead& copy) {
    found = copy;
    return copy.outcome == KeyringRead::Outcome::Found;
  });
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
    out[i] = std::move(primary[next++]);
    if (out[i].outcome == KeyringRead::Outcome::Found) note_holder(users[i], Holder::System, {});
  }
  return out;
}

base::Status FallbackKeyring::write(std::string_view user, std::string_view secret) {
  auto written = system_->write(user, secret);
  if (!written) {
    auto filed = file_->write(user, secret);
    if (filed) note_holder(user, Holder::File, written.error().message);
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
  }
  // A secret that may still sit in the system store is not reported as removed.
  if (!from_system) return from_system;
  return from_file;
}

void FallbackKeyring::close() {
  system_->close();
  file_->close();
}

}  // namespace shell
