// The home node's record of accounts and devices, for the fake home node: each identity's
// devices as their certificates introduced them ("device.hello"), their labels and revocations,
// and the accounts that can sign in by password. Installed on a node, it answers "device.hello"
// (a certificate that does not verify, or a revoked device, is refused; "device_revoked" for the
// latter), "device.list", "device.rename", "device.revoke" (signed by the identity),
// "device.freeze" (after a revocation or a freeze the node tells the account's other connected
// devices and closes the revoked ones' connections, as FakeHomeNode::announce_revoked says), and
// the account methods "name.login", "name.lookup" ("1" when taken),
// "name.register" (binds the name to the caller's key), "name.reset" (only from the owning key:
// "not_key_owner" otherwise) and "name.passwd" (the old password checked: "bad_password").
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_home_node.hpp"
#include "mesh/records.hpp"
#include "p2p/node_id.hpp"

namespace fakes {

struct FakeAccount {
  std::string local;
  std::string domain;
  // The password as given to add_account. The registry keeps only its record
  // (fake_password_record's form), never the password itself, as a home node keeps it: what
  // account() and accounts() answer holds the record here.
  std::string password;
  p2p::NodeId identity{};
};

class FakeDeviceRegistry : public std::enable_shared_from_this<FakeDeviceRegistry> {
 public:
  // The registry answers the node's device and sign-in methods from now on.
  static std::shared_ptr<FakeDeviceRegistry> install(FakeHomeNode& node);

  void add_account(FakeAccount account);
  // An account as accounts() answered it (its password already a record), as a restart takes it
  // back.
  void restore_account(FakeAccount account);
  std::optional<FakeAccount> account(const std::string& local, const std::string& domain) const;
  // Whether `password` signs in to the account (false for an account it does not hold).
  bool password_matches(const std::string& local, const std::string& domain, std::string_view password) const;
  // Every account, in the order they were added or registered.
  std::vector<FakeAccount> accounts() const;
  // The devices of `identity` in the order of their first hello.
  std::vector<mesh::DeviceInfo> devices(const p2p::NodeId& identity) const;
  // Every identity's devices in the order of their first hello, revoked ones included.
  std::vector<mesh::DeviceInfo> all_devices() const;
  // Takes back the records an earlier run of the node kept, in their order: labels, revocations
  // and freezes as they were, none online until its next hello. A record whose certificate does
  // not verify, or a device already known, is left out.
  void restore_devices(const std::vector<mesh::DeviceInfo>& devices);

  explicit FakeDeviceRegistry(p2p::NodeId node_id);

 private:
  struct Device {
    mesh::DeviceInfo info;
    p2p::NodeId identity{};
    p2p::NodeId key{};
  };

  std::optional<std::string> hello(const mesh::DeviceCert& cert);
  FakeReply list(const mesh::Gram& frame);
  FakeReply rename(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply revoke(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply freeze(const mesh::Command& command);
  FakeReply login(const mesh::Command& command);
  FakeReply lookup(const mesh::Command& command);
  FakeReply register_name(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply reset(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply passwd(const mesh::Command& command);
  Device* find(const p2p::NodeId& identity, const p2p::NodeId& key);
  const FakeAccount* account_of(const std::string& local, const std::string& domain) const;

  // Tells the node which devices of `identity` were revoked; called outside the lock.
  void announce(const p2p::NodeId& identity, std::vector<p2p::NodeId> revoked, bool by_node);

  const p2p::NodeId node_id_;
  std::weak_ptr<FakeHomeNode> node_;
  mutable std::mutex registry_lock;  // guards everything below
  std::vector<Device> devices_;
  std::vector<FakeAccount> accounts_;
};

}  // namespace fakes
