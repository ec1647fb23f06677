/*
 * Keeps the accounts and devices of a fake home node in memory and answers its hello check and its
 * device and name commands from them. A hello enrols a device under its account identity and key,
 * and later commands find it by that pair. Revoking or freezing marks the device instead of
 * removing it, so the next hello is refused, and then has the node announce the change. Commands,
 * node hooks and direct calls share the two lists, which are read and written under registry_lock.
 */
#include "fakes/fake_device_registry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "fakes/fake_password.hpp"
#include "mesh/signed_payload.hpp"

namespace fakes {

namespace fake_device_registry_detail {

// Bytes of any other length give the zero-initialised id, not an error, so a caller that must
// reject them has to check the size first, as rename does.
p2p::NodeId key_of(const std::string& bytes) {
  p2p::NodeId id{};
  if (bytes.size() == id.size()) std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// Malformed JSON does not throw here: it gives a discarded value, which text_field does not take
// for an object, so each field then reads as empty.
nlohmann::json params_json(const mesh::Command& command) {
  return nlohmann::json::parse(command.params().value(), nullptr, false);
}

// A field that is absent or not a string reads as empty, so {"label": 5} and {} look the same to
// the caller. The contains test must come before j[key], which may not be used on a const object
// for a missing key.
std::string text_field(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return {};
  return j[key].get<std::string>();
}

FakeReply ok_with(std::string type_url, std::string value) {
  mesh::CommandResult result;
  result.set_ok(true);
  result.mutable_result()->set_type_url(std::move(type_url));
  result.mutable_result()->set_value(std::move(value));
  return FakeReply::with_result(std::move(result));
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(base::now_unix_millis()); }

}  // namespace fake_device_registry_detail

// The hooks hold the registry weakly and the registry holds the node weakly, so neither keeps the
// other alive: the caller must keep the returned pointer for as long as the commands should work.
// The node must already be owned by a shared_ptr, or weak_from_this is empty and announce does
// nothing.
std::shared_ptr<FakeDeviceRegistry> FakeDeviceRegistry::install(FakeHomeNode& node) {
  auto registry = std::make_shared<FakeDeviceRegistry>(node.node_id());
  registry->node_ = node.weak_from_this();
  std::weak_ptr<FakeDeviceRegistry> weak = registry;
  node.check_hello([weak](const mesh::DeviceCert& cert) -> std::optional<std::string> {
    auto self = weak.lock();
    // With the registry gone this gives nullopt, the same answer hello gives for a device it
    // accepts.
    if (!self) return std::nullopt;
    return self->hello(cert);
  });
  // The locked self keeps the registry alive until the handler returns. The reference to node is
  // used only while install runs; the stored handler captures just weak and member.
  const auto bind = [&node, weak](const char* method, auto member) {
    node.on(method, [weak, member](const mesh::Gram& frame, const mesh::Command& command) {
      auto self = weak.lock();
      if (!self) return FakeReply::refuse("node is shutting down");
      return member(*self, frame, command);
    });
  };
  bind("device.list",
       [](FakeDeviceRegistry& r, const mesh::Gram& f, const mesh::Command&) { return r.list(f); });
  bind("device.rename",
       [](FakeDeviceRegistry& r, const mesh::Gram& f, const mesh::Command& c) { return r.rename(f, c); });
  bind("device.revoke",
       [](FakeDeviceRegistry& r, const mesh::Gram& f, const mesh::Command& c) { return r.revoke(f, c); });
  bind("device.freeze",
       [](FakeDeviceRegistry& r, const mesh::Gram&, const mesh::Command& c) { return r.freeze(c); });
  bind("name.login",
       [](FakeDeviceRegistry& r, const mesh::Gram&, const mesh::Command& c) { return r.login(c); });
  bind("name.lookup",
       [](FakeDeviceRegistry& r, const mesh::Gram&, const mesh::Command& c) { return r.lookup(c); });
  bind("name.register", [](FakeDeviceRegistry& r, const mesh::Gram& f, const mesh::Command& c) {
    return r.register_name(f, c);
  });
  bind("name.reset",
       [](FakeDeviceRegistry& r, const mesh::Gram& f, const mesh::Command& c) { return r.reset(f, c); });
  bind("name.passwd",
       [](FakeDeviceRegistry& r, const mesh::Gram&, const mesh::Command& c) { return r.passwd(c); });
  return registry;
}

FakeDeviceRegistry::FakeDeviceRegistry(p2p::NodeId node_id) : node_id_(node_id) {}

// Takes the password in clear and turns it into a record; restore_account expects a record already
// made, such as one from accounts().
void FakeDeviceRegistry::add_account(FakeAccount account) {
  account.password = fake_password_record(account.password);
  restore_account(std::move(account));
}

// Duplicates are not rejected: account_of returns the first match, so an earlier account with the
// same local and domain hides this one.
void FakeDeviceRegistry::restore_account(FakeAccount account) {
  std::lock_guard lock(registry_lock);
  accounts_.push_back(std::move(account));
}

std::vector<mesh::DeviceInfo> FakeDeviceRegistry::devices(const p2p::NodeId& identity) const {
  std::lock_guard lock(registry_lock);
  std::vector<mesh::DeviceInfo> out;
  for (const auto& d : devices_) {
    if (d.identity == identity) out.push_back(d.info);
  }
  return out;
}

std::vector<mesh::DeviceInfo> FakeDeviceRegistry::all_devices() const {
  std::lock_guard lock(registry_lock);
  std::vector<mesh::DeviceInfo> out;
  out.reserve(devices_.size());
  for (const auto& d : devices_) out.push_back(d.info);
  return out;
}

// Identity and key come from the certificate, so an entry without one that verifies is skipped. A
// device already present wins over its saved copy, while a saved revocation comes back with the
// info.
void FakeDeviceRegistry::restore_devices(const std::vector<mesh::DeviceInfo>& devices) {
  using namespace fake_device_registry_detail;
  std::lock_guard lock(registry_lock);
  for (const auto& info : devices) {
    if (!info.has_cert() || !mesh::verify_device_cert(info.cert())) continue;
    const p2p::NodeId identity = key_of(info.cert().account());
    const p2p::NodeId key = key_of(info.cert().device());
    if (find(identity, key) != nullptr) continue;
    devices_.push_back(Device{info, identity, key});
    // Whatever the saved flag said, a restored device counts as offline until its next hello.
    devices_.back().info.set_online(false);
  }
}

// Call with registry_lock held and use the pointer only under it, as it points into devices_. One
// key under two identities is two devices.
FakeDeviceRegistry::Device* FakeDeviceRegistry::find(const p2p::NodeId& identity, const p2p::NodeId& key) {
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Device& d) { return d.identity == identity && d.key == key; });
  return it == devices_.end() ? nullptr : &*it;
}

// Needs registry_lock held, as find does. Both parts must match exactly, including case.
const FakeAccount* FakeDeviceRegistry::account_of(const std::string& local, const std::string& domain) const {
  auto it = std::find_if(accounts_.begin(), accounts_.end(),
                         [&](const FakeAccount& a) { return a.local == local && a.domain == domain; });
  return it == accounts_.end() ? nullptr : &*it;
}

// Returns nullopt to accept, otherwise the reason for refusal. The revoked test comes before any
// write, so a refused device leaves its entry untouched and offline.
std::optional<std::string> FakeDeviceRegistry::hello(const mesh::DeviceCert& cert) {
  using namespace fake_device_registry_detail;
  if (!mesh::verify_device_cert(cert)) return "bad_device_cert";
  const p2p::NodeId identity = key_of(cert.account());
  const p2p::NodeId key = key_of(cert.device());
  std::lock_guard lock(registry_lock);
  Device* known = find(identity, key);
  if (known != nullptr && known->info.has_revoked()) return "device_revoked";
  // A first hello enrols the device, with no account needed. A later one replaces only the
  // certificate, the online flag and the last-seen time, so a label set by rename survives.
  if (known == nullptr) {
    devices_.push_back(Device{{}, identity, key});
    known = &devices_.back();
  }
  *known->info.mutable_cert() = cert;
  known->info.set_online(true);
  known->info.set_last_seen(now_ms());
  return std::nullopt;
}

// Revoked devices stay in the list with their revocation; a sender with no devices gets an empty
// list.
FakeReply FakeDeviceRegistry::list(const mesh::Gram& frame) {
  using namespace fake_device_registry_detail;
  mesh::DeviceList list;
  for (const auto& info : devices(key_of(frame.sender()))) *list.add_devices() = info;
  return ok_with("quorvel.v1.DeviceList", list.SerializeAsString());
}

FakeReply FakeDeviceRegistry::rename(const mesh::Gram& frame, const mesh::Command& command) {
  using namespace fake_device_registry_detail;
  const auto params = params_json(command);
  auto device = base::hex_decode(text_field(params, "device"));
  if (!device || device->size() != p2p::kNodeIdSize) return FakeReply::refuse("bad_device");
  std::lock_guard lock(registry_lock);
  // Searching under the sender's identity means another account's device is answered with
  // device_not_found.
  Device* d = find(key_of(frame.sender()), key_of(std::string(base::as_text(*device))));
  if (d == nullptr) return FakeReply::refuse("device_not_found");
  // A missing label reads as empty and clears the earlier one.
  d->info.set_label(text_field(params, "label"));
  return ok_with("text/plain", "ok");
}

// Unlike the JSON commands, the params are a serialized DeviceRevoke. It must name the sender's
// own account and be signed by it; the identity itself serves as the public key.
FakeReply FakeDeviceRegistry::revoke(const mesh::Gram& frame, const mesh::Command& command) {
  using namespace fake_device_registry_detail;
  mesh::DeviceRevoke revoke;
  if (!revoke.ParseFromString(command.params().value())) return FakeReply::refuse("bad_revoke");
  const p2p::NodeId identity = key_of(revoke.account());
  if (identity != key_of(frame.sender())) return FakeReply::refuse("not_your_account");
  auto sig = mesh::signature_from_bytes(base::as_bytes(revoke.sig()));
  if (!sig || !crypto::ed25519_verify(identity, mesh::encode_devrevoke_payload(revoke), *sig)) {
    return FakeReply::refuse("bad_signature");
  }
  {
    // The block ends the lock before announce, which takes registry_lock itself.
    std::lock_guard lock(registry_lock);
    Device* d = find(identity, key_of(revoke.device()));
    if (d == nullptr) return FakeReply::refuse("device_not_found");
    *d->info.mutable_revoked() = revoke;
    d->info.set_online(false);
  }
  announce(identity, {key_of(revoke.device())}, false);
  return FakeReply::ok();
}

// Call without registry_lock held. The lock covers only the collecting of keys and is released
// before the node is called. The collected keys include the revoked devices themselves. An empty
// list, as from a freeze that matched nothing, announces nothing.
void FakeDeviceRegistry::announce(const p2p::NodeId& identity, std::vector<p2p::NodeId> revoked,
                                  bool by_node) {
  auto node = node_.lock();
  if (!node || revoked.empty()) return;
  std::vector<p2p::NodeId> account_devices;
  {
    std::lock_guard lock(registry_lock);
    for (const auto& d : devices_) {
      if (d.identity == identity) account_devices.push_back(d.key);
    }
  }
  node->announce_revoked(std::move(account_devices), std::move(revoked), by_node);
}

// Authorised by the account password, not by the sender. Without a "device" it freezes each device
// of the account not yet revoked: with three devices, one of them revoked earlier, the reply is
// "2".
FakeReply FakeDeviceRegistry::freeze(const mesh::Command& command) {
  using namespace fake_device_registry_detail;
  const auto params = params_json(command);
  std::vector<p2p::NodeId> frozen;
  p2p::NodeId identity{};
  {
    std::lock_guard lock(registry_lock);
    const FakeAccount* account = account_of(text_field(params, "local"), text_field(params, "domain"));
    if (account == nullptr) return FakeReply::refuse("not_found");
    if (!fake_password_matches(account->password, text_field(params, "password")))
      return FakeReply::refuse("bad_password");
    // Copied out because the account pointer may not be used once the lock is released, and
    // announce still needs the identity.
    identity = account->identity;
    const std::string device = text_field(params, "device");
    for (auto& d : devices_) {
      if (d.identity != account->identity || d.info.has_revoked()) continue;
      // Compared as text, so the device must be spelled just as hex_encode writes it; otherwise
      // nothing matches and the count is 0.
      if (!device.empty() && base::hex_encode(d.key) != device) continue;
      // Creating this record is what makes has_revoked true, both for hello and for a repeated
      // freeze. It carries by_node where an account's own revocation carries a signature.
      mesh::DeviceRevoke* revoked = d.info.mutable_revoked();
      revoked->set_account(std::string(base::as_text(d.identity)));
      revoked->set_device(std::string(base::as_text(d.key)));
      revoked->set_revoked_at(now_ms());
      revoked->set_reason("frozen");
      revoked->set_by_node(std::string(base::as_text(node_id_)));
      d.info.set_online(false);
      frozen.push_back(d.key);
    }
  }
  // Counted before the move hands the vector's contents to announce.
  const std::size_t count = frozen.size();
  announce(identity, std::move(frozen), true);
  return ok_with("text/plain", std::to_string(count));
}

FakeReply FakeDeviceRegistry::login(const mesh::Command& command) {
  using namespace fake_device_registry_detail;
  const auto params = params_json(command);
  std::lock_guard lock(registry_lock);
  const FakeAccount* account = account_of(text_field(params, "local"), text_field(params, "domain"));
  if (account == nullptr) return FakeReply::refuse("no_such_user");
  if (!fake_password_matches(account->password, text_field(params, "password")))
    return FakeReply::refuse("bad_password");
  return ok_with("text/plain", base::hex_encode(account->identity));
}

// Succeeds either way: "1" for a taken name, "0" for a free one.
FakeReply FakeDeviceRegistry::lookup(const mesh::Command& command) {
  using namespace fake_device_registry_detail;
  const auto params = params_json(command);
  std::lock_guard lock(registry_lock);
  const bool taken = account_of(text_field(params, "local"), text_field(params, "domain")) != nullptr;
  return ok_with("text/plain", taken ? "1" : "0");
}

// The sender's identity becomes the owner, which reset later checks. The length is in bytes and is
// judged after the name: a 7-byte password gets password_short for a free name but name_taken for
// a taken one.
FakeReply FakeDeviceRegistry::register_name(const mesh::Gram& frame, const mesh::Command& command) {
  using namespace fake_device_registry_detail;
  const auto params = params_json(command);
  FakeAccount account{text_field(params, "local"), text_field(params, "domain"), {}, key_of(frame.sender())};
  const std::string password = text_field(params, "password");
  if (password.size() >= 8) account.password = fake_password_record(password);
  // Held from the name test to the push_back, so two registrations of one name cannot both
  // succeed.
  std::lock_guard lock(registry_lock);
  if (account_of(account.local, account.domain) != nullptr) return FakeReply::refuse("name_taken");
  if (password.size() < 8) return FakeReply::refuse("password_short");
  accounts_.push_back(std::move(account));
  return ok_with("text/plain", "ok");
}

// The sender's identity stands in for the old password here; passwd asks for the old password and
// ignores the sender.
FakeReply FakeDeviceRegistry::reset(const mesh::Gram& frame, const mesh::Command& command) {
  using namespace fake_device_registry_detail;
  const auto params = params_json(command);
  std::lock_guard lock(registry_lock);
  // account_of is const and so returns a pointer to const; the accounts themselves are not const
  // in this non-const method, so writing through the cast is allowed.
  auto* account =
      const_cast<FakeAccount*>(account_of(text_field(params, "local"), text_field(params, "domain")));
  if (account == nullptr) return FakeReply::refuse("no_such_user");
  if (account->identity != key_of(frame.sender())) return FakeReply::refuse("not_key_owner");
  account->password = fake_password_record(text_field(params, "password"));
  return FakeReply::ok();
}

FakeReply FakeDeviceRegistry::passwd(const mesh::Command& command) {
  using namespace fake_device_registry_detail;
  const auto params = params_json(command);
  std::lock_guard lock(registry_lock);
  auto* account =
      const_cast<FakeAccount*>(account_of(text_field(params, "local"), text_field(params, "domain")));
  if (account == nullptr) return FakeReply::refuse("no_such_user");
  if (!fake_password_matches(account->password, text_field(params, "old")))
    return FakeReply::refuse("bad_password");
  account->password = fake_password_record(text_field(params, "password"));
  return FakeReply::ok();
}

std::optional<FakeAccount> FakeDeviceRegistry::account(const std::string& local,
                                                       const std::string& domain) const {
  std::lock_guard lock(registry_lock);
  const FakeAccount* found = account_of(local, domain);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// An unknown account gives false, just like a wrong password.
bool FakeDeviceRegistry::password_matches(const std::string& local, const std::string& domain,
                                          std::string_view password) const {
  std::lock_guard lock(registry_lock);
  const FakeAccount* found = account_of(local, domain);
  return found != nullptr && fake_password_matches(found->password, password);
}

std::vector<FakeAccount> FakeDeviceRegistry::accounts() const {
  std::lock_guard lock(registry_lock);
  return accounts_;
}

}  // namespace fakes
