// The approving device's side of pairing: checking a request (pushed over the mesh or pasted as a
// migration string), agreeing a pairing key and code with the new device and answering with an
// offer; then granting (a device certificate, or the seed for a legacy request) once the user
// typed the matching code, or denying.
//
// The network is reached only through PairSender, so that the live connection can be wired in
// later and tests can record what would be sent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/pairing/device_commands.hpp"
#include "app/pairing/pair_records.hpp"
#include "app/state/pending_pairing.hpp"
#include "app/vault/vault_key_slot.hpp"
#include "base/bytes.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"
#include "mesh_client/call_error.hpp"

namespace app::pairing {

inline constexpr const char* kNotConnectedText = "尚未连接";
inline constexpr const char* kRequestInvalidText = "迁移请求无效";
inline constexpr const char* kSelfTargetText = "不能迁移给本机当前身份";
inline constexpr const char* kNotAdminText = "本机不是管理设备";
inline constexpr std::size_t kMaxRidBytes = 64;
inline constexpr std::size_t kLabelChars = 64;
inline constexpr std::size_t kNameChars = 128;

// Sends one direct frame (kind 10) from this device's identity to `to`.
class PairSender {
 public:
  virtual ~PairSender() = default;
  virtual boost::asio::awaitable<mesh_client::CallResult<void>> send_direct(crypto::PublicKey to,
                                                                            std::string type_url,
                                                                            std::string json) = 0;
};

struct ApprovingConnection {
  ConnectionKeys keys;
  PairSender* sender = nullptr;
};

using NowMsFn = std::uint64_t (*)();
std::uint64_t wall_clock_ms();

// What the approving commands work with; `connection` empty while disconnected.
struct ApprovingDevice {
  state::PairRequestRegistry& registry;
  const vault::VaultKeySlot& vault_key;
  std::filesystem::path data_dir;
  std::optional<ApprovingConnection> connection;
  NowMsFn now_ms = &wall_clock_ms;
};

enum class RequestRoad { Pushed, Pasted };

// Checks the request, registers it and sends the offer; answers the request description
// ("type", "rid", "device", "name", "me", "certOnly"; a pasted request adds "sas", the code this
// device derived, which the user types on the new device).
boost::asio::awaitable<base::Result<base::Json>> migration_request_check(ApprovingDevice& device,
                                                                         Request request,
                                                                         crypto::PublicKey requester,
                                                                         RequestRoad road);

// A pushed request frame from the event pump: the description to emit on pair://event, or
// nothing. A request that can never succeed is answered with a Deny.
boost::asio::awaitable<std::optional<base::Json>> handle_pushed_request(ApprovingDevice& device,
                                                                        base::Bytes payload,
                                                                        crypto::PublicKey sender);

// The pasted migration string.
boost::asio::awaitable<base::Result<base::Json>> pair_accept_ticket(ApprovingDevice& device,
                                                                    std::string ticket);

// Grants the request once the typed code matches; `admin` true hands over the seed as well.
// A request consumed here and then not granted is answered with a Deny.
boost::asio::awaitable<base::Status> pair_approve(ApprovingDevice& device, std::string rid, std::string sas,
                                                  std::optional<bool> admin);

// Removes the request and sends a Deny when connected; unknown ids do nothing.
boost::asio::awaitable<base::Status> pair_reject(ApprovingDevice& device, std::string rid);

}  // namespace app::pairing
