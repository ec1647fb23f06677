/*
 * Prepares what a new device needs to ask an account for pairing. prepare_outgoing_pairing draws
 * fresh key pairs and a random id, then fills the slot record and the request from the same
 * values, so the secrets kept here match the public keys sent out. The presence of the account key
 * alone decides whether the result also carries a ticket. parse_login_identity stands apart and
 * turns hex text into a public key.
 */
#include "app/pairing/outgoing_request.hpp"
#include "base/text_filters.hpp"

#include <nlohmann/json.hpp>

#include "app/pairing/migration_string.hpp"
#include "app/pairing/pair_text.hpp"
#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/random.hpp"
#include "crypto/x25519.hpp"

namespace app::pairing {

namespace outgoing_request_detail {
constexpr std::size_t kRidBytes = 16;
}  // namespace outgoing_request_detail

base::Result<crypto::PublicKey> parse_login_identity(std::string_view text) {
  const std::string digits = lower_ascii(base::trim_unicode_space(text));
  // The length is settled before decoding because the copy below is unchecked: 64 digits give
  // exactly the 32 bytes the key holds, while 66 would write past its end.
  if (digits.size() != 64) return base::fail(kBadLoginKeyText, base::ErrorKind::Parse);
  auto bytes = base::hex_decode(digits);
  if (!bytes) return base::fail(kBadLoginKeyText, base::ErrorKind::Parse);
  crypto::PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

base::Result<OutgoingStart> prepare_outgoing_pairing(const AccountAddress& account,
                                                     std::string_view device_argument,
                                                     const crypto::PublicKey& temporary_identity,
                                                     std::optional<crypto::PublicKey> account_key,
                                                     std::shared_ptr<void> connection, std::uint64_t ts_ms) {
  const auto exchange = crypto::X25519KeyPair::generate();
  const auto device = crypto::Ed25519KeyPair::generate();

  OutgoingStart start;
  state::OutgoingPairing& p = start.pairing;
  // 16 bytes become 32 hex digits, well within the kMaxRidBytes (64) that the approving side
  // accepts.
  p.rid = base::hex_encode(crypto::random_bytes(outgoing_request_detail::kRidBytes));
  p.name = account.local + "@" + account.domain;
  p.exchange_secret = exchange.secret();
  p.exchange_public = exchange.public_key();
  p.identity_key = temporary_identity;
  p.device_secret = device.seed();
  p.device_key = device.public_key();
  p.peer = account_key;
  p.connection = std::move(connection);

  start.request = Request{kRequestVersion,
                          p.rid,
                          base::hex_encode(p.exchange_public),
                          base::take_printable(pairing_device_name(device_argument), kRequestLabelChars),
                          p.name,
                          ts_ms,
                          base::hex_encode(p.device_key)};
  start.request_json = encode_request(start.request);
  base::Json result = base::Json::object();
  result["rid"] = p.rid;
  // Without an account key there is no peer to push to. The ticket therefore carries the temporary
  // identity, which tells the approving device where to send its offer.
  if (!account_key) {
    auto ticket = build_migration_string(Ticket{start.request, base::hex_encode(temporary_identity)});
    if (!ticket) return std::unexpected(ticket.error());
    result["ticket"] = *ticket;
  }
  start.result_json = base::write_json_value(result);
  return start;
}

}  // namespace app::pairing
