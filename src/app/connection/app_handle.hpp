// What the connection needs from the rest of the application, as small interfaces:
// the page's events, the vault's identity and device keys, and the pairing service.
// The application plugs in its real forms; tests use recording or in-memory ones.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"
#include "mesh/records.hpp"
#include "p2p/node_id.hpp"

namespace app::connection {

inline constexpr std::string_view kCoreEvent = "core://event";
inline constexpr std::string_view kDeviceEvent = "device://event";
inline constexpr std::string_view kPairEvent = "pair://event";

// Named events to the page. A failed emission is the emitter's own business.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view channel, const base::Json& payload) = 0;
};

// This machine's device key for an identity and the certificate that binds it.
struct DeviceKey {
  crypto::SecretKey seed;
  mesh::DeviceCert cert;
};

// The vault side of logging an identity in.
class IdentityKeys {
 public:
  virtual ~IdentityKeys() = default;
  // A copy of the vault key, or "未解锁，请先输入主口令".
  virtual base::Result<crypto::SecretKey> unlocked_vault_key() = 0;
  // The identity's own seed, or nothing for any failure.
  virtual std::optional<crypto::SecretKey> load_identity_seed(const crypto::SecretKey& vault_key,
                                                              std::string_view user) = 0;
  // The device key of `user`, made with `seed` when there is none yet; nothing when
  // there is neither a device key nor a seed.
  virtual base::Result<std::optional<DeviceKey>> ensure_device_key(
      const crypto::SecretKey& vault_key, std::string_view user,
      const std::optional<crypto::SecretKey>& seed) = 0;
  // The node refused the device as revoked: removes its key file, marks the identity's device
  // as revoked here and writes "device:revoked" to the audit log. Fails only when the data
  // directory cannot be resolved, with that text.
  virtual base::Status forget_revoked_device(std::string_view user) = 0;
  // True when this machine's device of `user` was refused as revoked and has had no new
  // device key since (it survives restarts).
  virtual bool device_revoked(std::string_view user) = 0;
};

// The pairing service's check of an incoming migration request: the record to show,
// or nothing when the request is refused.
class PairingService {
 public:
  virtual ~PairingService() = default;
  virtual boost::asio::awaitable<std::optional<base::Json>> migration_request_check(
      const base::Json& request, const p2p::NodeId& sender) = 0;
};

// The application handle as the connection sees it.
struct AppHandle {
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<IdentityKeys> keys;
  std::shared_ptr<PairingService> pairing;  // may be empty: pairing requests are dropped
  // Ends the live connection as every command that ends one does, with what runs through it (the
  // account's model proxies); empty: only the connection is closed.
  std::function<boost::asio::awaitable<void>()> end_connection = {};

  void emit(std::string_view channel, const base::Json& payload) const {
    if (events) events->emit(channel, payload);
  }
};

}  // namespace app::connection
