// Starting a pairing on the new device: the keys, the request id, the cleaned label and the
// request itself, as a frame payload for the push road or a migration string for the other, and
// the record that the outgoing-pairing slot keeps while the answer is awaited. The sign-in and
// the temporary connection are the caller's; their results come in here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/pairing/device_args.hpp"
#include "app/pairing/pair_records.hpp"
#include "app/state/pending_pairing.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::pairing {

inline constexpr const char* kBadLoginKeyText = "Home Node 返回的公钥无效";
inline constexpr std::size_t kRequestLabelChars = 64;

// The answer of "name.login": trimmed, lower-cased, exactly 64 hex digits.
base::Result<crypto::PublicKey> parse_login_identity(std::string_view text);

struct OutgoingStart {
  state::OutgoingPairing pairing;  // to be stored in the slot once the request is out
  Request request;
  std::string request_json;  // the push road's frame payload
  std::string result_json;   // {"rid"} on the push road, {"rid","ticket"} on the other
};

// `account_key`: the account's identity key learnt at sign-in (push road), or nothing for a
// migration string. `temporary_identity`: the key the temporary connection runs under.
// `ts_ms`: now in Unix milliseconds, 0 when the clock cannot be read.
base::Result<OutgoingStart> prepare_outgoing_pairing(const AccountAddress& account,
                                                     std::string_view device_argument,
                                                     const crypto::PublicKey& temporary_identity,
                                                     std::optional<crypto::PublicKey> account_key,
                                                     std::shared_ptr<void> connection, std::uint64_t ts_ms);

}  // namespace app::pairing
