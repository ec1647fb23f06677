// Signed address records: where a node can be reached (its home relay and its direct
// addresses) at a point in time, signed with the node's own Ed25519 key. Records are
// what discovery services store and hand out; their binary form is bounded in size.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/node_address.hpp"
#include "p2p/node_id.hpp"
#include "p2p/socket_addr.hpp"

namespace p2p {

// No encoded record is larger; a resolver refuses anything larger unread.
inline constexpr std::size_t kMaxRecordSize = 1000;
// Longest relay URL a record carries, and most direct addresses.
inline constexpr std::size_t kMaxRecordRelayUrl = 255;
inline constexpr std::size_t kMaxRecordDirect = 32;
// A record older than this is stale: its node would have published a newer one.
inline constexpr std::chrono::seconds kRecordMaxAge = std::chrono::hours(2);

struct AddressRecord {
  NodeId node_id{};
  std::optional<std::string> relay_url;
  std::vector<SocketAddr> direct;
  // Microseconds since the Unix epoch, when the node made the record.
  std::uint64_t timestamp_us = 0;

  // The node address that the record describes.
  NodeAddress to_node_address() const;
  bool operator==(const AddressRecord&) const = default;
};

// The record's binary form, signed with `key` (whose public key must be the record's
// node id). Direct addresses beyond kMaxRecordDirect are left out; a relay URL longer
// than kMaxRecordRelayUrl is left out.
base::Bytes encode_signed_record(const AddressRecord& record, const crypto::Ed25519KeyPair& key);

// Whether `expected_id` is still to be checked to be a curve point, or the caller has done
// so (the check costs more than the signature's).
enum class KeyPointCheck { Run, Done };

// Reads a record filed under `expected_id`: the size bound, the form, the node id and
// the signature under that id are all checked; any failure is an error.
base::Result<AddressRecord> decode_signed_record(base::ByteView bytes, const NodeId& expected_id,
                                                 KeyPointCheck point = KeyPointCheck::Run);

// Where a record is looked up in DNS: "_tilvaron.<node id in base32>.<origin>", the id
// in lower-case RFC 4648 base32 without padding (52 characters: a DNS label holds 63).
std::string dns_record_name(const NodeId& id, std::string_view origin);
// The text of the TXT record that carries `record` (its signed bytes): "tilvaron1=" and
// their base64. DNS splits it into strings of at most 255 bytes; the reader joins them.
std::string dns_record_text(base::ByteView record);
// The signed bytes in a TXT record's text; nothing when it is not one of ours.
std::optional<base::Bytes> dns_record_bytes(std::string_view text);

// Microseconds since the Unix epoch, now.
std::uint64_t record_clock_now();

}  // namespace p2p
