// The new device's side of pairing once its request is out: the frames that come back on the
// temporary connection (offer, grant, denial), the short code, storing the granted certificate and
// seed, and the waiting task with its 300-second deadline.
//
// On the push road the approving device is known (the account's identity key learnt at sign-in)
// and its first offer is taken. On the migration-string road anyone who saw the string can send
// an offer, so offers are only held as candidates until the user types the code that the
// approving device shows (confirm_pairing_code); only that device's grant is then accepted. Its
// user may allow the pairing before the code is typed: that early grant waits, sealed, beside its
// offer and is opened once the code is confirmed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/pending_pairing.hpp"
#include "app/vault/vault_key_slot.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "mesh/records.hpp"
#include "mesh_client/async_queue.hpp"

namespace app::pairing {

inline constexpr std::chrono::seconds kPairingDeadline{300};

inline constexpr const char* kNotCheckedText = "尚未完成核对";
inline constexpr const char* kGrantFormatText = "授权内容格式错误";
inline constexpr const char* kCertInvalidText = "设备证书签名无效";
inline constexpr const char* kCertMismatchText = "设备证书与本次迁移不符";
inline constexpr const char* kAdminWithoutSeedText = "管理设备授权缺少账号私钥";
inline constexpr const char* kSeedFormatText = "收到的私钥格式异常";
inline constexpr const char* kSeedMismatchText = "收到的私钥与对方身份不符";

// One received direct frame, as the flow reads it.
struct PairFrame {
  crypto::PublicKey sender{};
  std::string type_url;
  base::Bytes value;
};

// The frame's sender and payload; nothing without a payload or with a sender not 32 bytes long.
std::optional<PairFrame> pair_frame_of(const mesh::Gram& gram);

struct FlowContext {
  state::OutgoingPairingSlot& slot;
  const vault::VaultKeySlot& vault_key;
  std::filesystem::path data_dir;
};

enum class FlowNext { Wait, End };

// What handling one frame leads to: keep waiting or end, and the pair://event to emit (its
// payload as compact JSON text).
struct FlowStep {
  FlowNext next = FlowNext::Wait;
  std::optional<std::string> event;
};

// Handles one frame for the pairing `rid` under the slot's lock. Ends without an event when the
// slot no longer holds that pairing (cancelled or replaced).
FlowStep handle_pairing_frame(FlowContext& ctx, const std::string& rid, const PairFrame& frame);

// Emits one event on pair://event; a failure to emit is ignored.
class PairEventSink {
 public:
  virtual ~PairEventSink() = default;
  virtual void emit_pair_event(const std::string& event_json) = 0;
};

// The migration-string road: takes the held offer whose code has the typed digits. When that
// device's grant already came, it is opened and stored now and "done" or "failed" goes to
// `events`. A wrong code answers "核对码不一致": the offers stay, except those whose grant already
// came (wiped, as their devices send no other); when none is left the pairing fails with that
// text. No pairing `rid`: "迁移请求不存在或已处理".
base::Status confirm_pairing_code(FlowContext& ctx, const std::string& rid, std::string_view typed,
                                  PairEventSink& events);

// The waiting task: frames from `inbox` until the pairing ends, the inbox closes or `limit`
// passes ("expired", only while the slot still holds this pairing). `connection` keeps the
// temporary connection open while the task runs.
boost::asio::awaitable<void> pairing_flow(FlowContext ctx, std::string rid,
                                          mesh_client::QueueReceiver<mesh::Gram> inbox,
                                          std::shared_ptr<void> connection, PairEventSink& sink,
                                          std::chrono::steady_clock::duration limit = kPairingDeadline);

}  // namespace app::pairing
