// The messages two devices exchange while pairing, and their compact JSON forms: the request of
// the new device (pushed, or carried in a migration ticket), the approving device's offer, grant
// and denial, and the grant's sealed body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json_fwd.hpp"

namespace app::pairing {

// Payload type URLs of the direct frames that carry the messages.
inline constexpr std::string_view kRequestTypeUrl = "quorvel.v1/pair.request";
inline constexpr std::string_view kOfferTypeUrl = "quorvel.v1/pair.offer";
inline constexpr std::string_view kGrantTypeUrl = "quorvel.v1/pair.grant";
inline constexpr std::string_view kDenyTypeUrl = "quorvel.v1/pair.deny";

// Request versions: 2 pairs a device key; 1 is an older client that migrates the seed itself.
inline constexpr std::uint32_t kRequestVersion = 2;
inline constexpr std::uint32_t kLegacyRequestVersion = 1;
// The version the approving device writes into its own messages.
inline constexpr std::uint32_t kReplyVersion = 1;

struct Request {
  std::uint32_t v = 0;
  std::string rid;     // 32 hex digits of 16 random bytes
  std::string xpk;     // the new device's X25519 public key, 64 hex digits
  std::string device;  // the new device's label
  std::string name;    // the account asked for: user "@" domain
  std::uint64_t ts = 0;
  std::string dk;  // the new device's Ed25519 device key, 64 hex digits
  bool operator==(const Request&) const = default;
};
const base::json::RecordSpec& json_spec(std::type_identity<Request>);

// A request carried by copy and paste, with the temporary identity to answer to.
struct Ticket {
  Request request;
  std::string eph;
  bool operator==(const Ticket&) const = default;
};

struct Offer {
  std::uint32_t v = 0;
  std::string rid;
  std::string xpk;  // the approving device's X25519 public key for this request
  bool operator==(const Offer&) const = default;
};
const base::json::RecordSpec& json_spec(std::type_identity<Offer>);

struct PairGrant {
  std::uint32_t v = 0;
  std::string rid;
  base::Bytes ct;  // the sealed box, written as an array of byte values
  bool operator==(const PairGrant&) const = default;
};
const base::json::RecordSpec& json_spec(std::type_identity<PairGrant>);

struct Deny {
  std::uint32_t v = 0;
  std::string rid;
  bool operator==(const Deny&) const = default;
};
const base::json::RecordSpec& json_spec(std::type_identity<Deny>);

// What a grant for a version-2 request seals: the device certificate (standard base64 of its
// protobuf form) and, when admin rights are granted, the account seed in hex.
struct GrantBody {
  std::string cert;
  std::optional<std::string> seed;
  bool operator==(const GrantBody&) const = default;
};
const base::json::RecordSpec& json_spec(std::type_identity<GrantBody>);

// Compact JSON, members in their fixed order.
std::string encode_request(const Request& request);
std::string encode_ticket(const Ticket& ticket);
std::string encode_offer(const Offer& offer);
std::string encode_pair_grant(const PairGrant& grant);
std::string encode_deny(const Deny& deny);
std::string encode_grant_body(const GrantBody& body);

// Readers of exactly one JSON value (white space may follow it).
base::JsonResult<Request> decode_request(base::ByteView bytes);
base::JsonResult<Ticket> decode_ticket(base::ByteView bytes);
base::JsonResult<Offer> decode_offer(base::ByteView bytes);
base::JsonResult<PairGrant> decode_pair_grant(base::ByteView bytes);
base::JsonResult<Deny> decode_deny(base::ByteView bytes);
base::JsonResult<GrantBody> decode_grant_body(base::ByteView bytes);

}  // namespace app::pairing
