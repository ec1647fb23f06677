// The device commands over a mesh connection: listing the identity's devices, describing this
// connection's own device, renaming, revoking (signed with the identity's seed, admin devices
// only) and freezing devices with the account's log-in password.
//
// Each takes what it needs (the client handle, the connection's keys, the vault key slot and the
// data directory); the IPC layer finds them and answers these results or their error texts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/pairing/temporary_link.hpp"
#include "app/vault/vault_key_slot.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"
#include "mesh/records.hpp"
#include "mesh_client/mesh_client.hpp"

namespace app::pairing {

inline constexpr const char* kRevokeSelfText = "不能吊销当前正在使用的设备";
inline constexpr const char* kNotAdminDeviceText = "not_admin_device";
// How long a device call waits for the node's answer ("call timed out" after it).
inline constexpr std::chrono::milliseconds kDeviceCallTimeout{10000};
// A revocation reason keeps at most this many characters.
inline constexpr std::size_t kRevokeReasonChars = 64;

// The two keys a live connection runs under; equal when it logged in with the identity key.
struct ConnectionKeys {
  crypto::PublicKey identity{};
  crypto::PublicKey device{};
};

ConnectionKeys connection_keys(const mesh_client::MeshClient& client);

// One device record: device, label, role, issuedAt, lastSeen, online, revoked, current.
base::Json device_info_json(const mesh::DeviceInfo& info, crypto::KeyView device_key);

// account, device, multiDevice, admin. `data_dir` nothing: it could not be resolved (admin false).
base::Json device_self(const ConnectionKeys& keys, const std::optional<std::filesystem::path>& data_dir);

// "device.list", every device in the node's order.
boost::asio::awaitable<base::Result<base::Json>> device_list(
    const mesh_client::MeshClient& client, ConnectionKeys keys,
    std::chrono::steady_clock::duration timeout = kDeviceCallTimeout);

// "device.rename" with {"device": lower-case hex, "label": trimmed label}.
boost::asio::awaitable<base::Status> device_rename(
    const mesh_client::MeshClient& client, std::string device, std::string label,
    std::chrono::steady_clock::duration timeout = kDeviceCallTimeout);

// Signs a DeviceRevoke with the identity's seed and sends "device.revoke"; appends
// "device:revoke" to the audit log once the node confirmed.
struct RevokeArgs {
  std::string device;
  std::string reason;
};
boost::asio::awaitable<base::Status> device_revoke(
    const mesh_client::MeshClient& client, ConnectionKeys keys, const vault::VaultKeySlot& slot,
    std::filesystem::path data_dir, RevokeArgs args,
    std::chrono::steady_clock::duration timeout = kDeviceCallTimeout);

// The checked parameters of "device.freeze": the domain whose home node to ask, and the JSON text
// {"local","domain","password","device"}.
struct FreezeRequest {
  std::string domain;
  std::string params;
};

// The argument checks that run before anything reaches the network.
base::Result<FreezeRequest> prepare_device_freeze(std::string_view local, std::string_view domain,
                                                  std::string_view password, std::string_view device);

// device_freeze: the argument checks, then "device.freeze" over a temporary connection (a fresh
// random identity) to the account's home node, found through the registry at `registry` and
// dialled along `routes`.
// Answers the number of frozen devices and appends "device:freeze" to the audit log.
struct FreezeArgs {
  std::string local;
  std::string domain;
  std::string password;
  std::string device;  // blank: every device of the account
  std::string registry;
  NodeRoutes routes;  // where the home node is looked for by its key (the page's federation)
};
boost::asio::awaitable<base::Result<std::uint64_t>> device_freeze(TemporaryLinkOpener& opener,
                                                                  std::filesystem::path data_dir,
                                                                  FreezeArgs args);

// The node's answer: trimmed, an unsigned decimal with an optional "+"; 0 for anything else.
std::uint64_t parse_freeze_count(std::string_view text);

}  // namespace app::pairing
