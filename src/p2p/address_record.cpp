/*
 * Turns an address record into signed bytes and back, and carries those bytes through DNS.
 * Encoding writes a body of variable length and appends a signature over a context prefix plus
 * that body; decoding cuts the signature off the end, reads the body with a bounds-checked cursor
 * and verifies last, over the same prefixed message. The layout is spelled out in both
 * encode_signed_record and decode_signed_record, so a change to one needs the same change in the
 * other. The DNS functions treat a record as opaque bytes: what dns_record_bytes returns still has
 * to go through decode_signed_record.
 */
#include "p2p/address_record.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/encoding.hpp"

namespace p2p {

namespace address_record_detail {

constexpr std::uint8_t kRecordVersion = 1;
// Signatures cover this prefix and the record's bytes, so that a record signature can
// never pass for a signature of anything else made with the same key.
constexpr std::string_view kSignContext = "tilvaron address record v1";
constexpr std::uint8_t kFamilyV4 = 4;
constexpr std::uint8_t kFamilyV6 = 6;
constexpr std::string_view kDnsTextPrefix = "tilvaron1=";

// Signing and verifying both build their input here, so the two agree byte for byte. The zero byte
// marks where the prefix ends; a change to it or to the prefix makes signatures made earlier fail
// to verify.
base::Bytes signed_message(base::ByteView body) {
  base::Bytes message(kSignContext.begin(), kSignContext.end());
  message.push_back(0);
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

void put_u64(base::Bytes& out, std::uint64_t v) {
  // Most significant byte first; the cast keeps the low eight bits of each shift. The value 0x0102
  // comes out as six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A cursor over bytes it does not own. A read either succeeds and moves on, or returns false and
// leaves the position where it was. take hands out a pointer into the viewed bytes, not a copy, so
// they must outlive its use.
class Reader {
 public:
  explicit Reader(base::ByteView bytes) : bytes_(bytes) {}
  bool take(std::size_t n, const std::uint8_t*& out) {
    // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could overflow
    // for a huge n.
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.data() + pos_;
    pos_ += n;
    return true;
  }
  bool u8(std::uint8_t& out) {
    const std::uint8_t* p = nullptr;
    if (!take(1, p)) return false;
    out = *p;
    return true;
  }
  bool u16(std::uint16_t& out) {
    const std::uint8_t* p = nullptr;
    if (!take(2, p)) return false;
    out = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    return true;
  }
  bool u64(std::uint64_t& out) {
    const std::uint8_t* p = nullptr;
    if (!take(8, p)) return false;
    out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | p[i];
    return true;
  }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  base::ByteView bytes_;
  std::size_t pos_ = 0;
};

base::Error bad_record(std::string what) { return base::Error("address record refused: " + std::move(what)); }

}  // namespace address_record_detail

NodeAddress AddressRecord::to_node_address() const {
  NodeAddress out;
  out.node_id = node_id;
  if (relay_url) out.addrs.insert(RelayUrl{*relay_url});
  for (const auto& a : direct) out.addrs.insert(a);
  return out;
}

// Layout: version (1), node id (32), time stamp (8, big-endian microseconds), relay URL
// length (1) and bytes, direct address count (1) and each address as family (4 or 6),
// address bytes (4 or 16) and port (2, big-endian); then the Ed25519 signature (64).
base::Bytes encode_signed_record(const AddressRecord& record, const crypto::Ed25519KeyPair& key) {
  using namespace address_record_detail;
  base::Bytes out;
  out.push_back(kRecordVersion);
  out.insert(out.end(), record.node_id.begin(), record.node_id.end());
  put_u64(out, record.timestamp_us);
  // 255 is also the most that the one-byte length can hold: without this test a URL of 256 bytes
  // would be written with length 0 and its bytes after it.
  const bool with_relay = record.relay_url && record.relay_url->size() <= kMaxRecordRelayUrl;
  const std::string relay = with_relay ? *record.relay_url : std::string();
  out.push_back(static_cast<std::uint8_t>(relay.size()));
  out.insert(out.end(), relay.begin(), relay.end());
  // How many addresses fit is known only after the loop, so a zero holds the place. The real count
  // must go in before signing, as the signature covers it.
  const std::size_t count_at = out.size();
  out.push_back(0);
  std::uint8_t count = 0;
  for (const auto& a : record.direct) {
    // 7 bytes for IPv4, 19 for IPv6. The test below also keeps room for the signature, which is
    // appended later. With the longest relay URL and 32 IPv6 addresses a record takes 298 + 608 +
    // 64 = 970 bytes, within the bound of 1000.
    const std::size_t need = 1 + (a.v6 ? 16 : 4) + 2;
    if (count == kMaxRecordDirect || out.size() + need + crypto::kEd25519SignatureSize > kMaxRecordSize)
      break;
    out.push_back(a.v6 ? kFamilyV6 : kFamilyV4);
    out.insert(out.end(), a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4));
    out.push_back(static_cast<std::uint8_t>(a.port >> 8));
    out.push_back(static_cast<std::uint8_t>(a.port & 0xff));
    ++count;
  }
  out[count_at] = count;
  const auto signature = key.sign(signed_message(out));
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

base::Result<AddressRecord> decode_signed_record(base::ByteView bytes, const NodeId& expected_id,
                                                 KeyPointCheck point) {
  using namespace address_record_detail;
  if (bytes.size() > kMaxRecordSize) return base::fail(bad_record("too large"));
  // Keeps the next subtraction from wrapping. A body of zero bytes is let through here and fails
  // at the version.
  if (bytes.size() < crypto::kEd25519SignatureSize) return base::fail(bad_record("too short"));
  const base::ByteView body = bytes.first(bytes.size() - crypto::kEd25519SignatureSize);
  Reader r(body);
  AddressRecord record;
  std::uint8_t version = 0;
  if (!r.u8(version) || version != kRecordVersion) return base::fail(bad_record("unknown version"));
  const std::uint8_t* id = nullptr;
  if (!r.take(kNodeIdSize, id)) return base::fail(bad_record("truncated"));
  std::memcpy(record.node_id.data(), id, kNodeIdSize);
  // The signature is verified under expected_id, so this comparison is what ties the id inside the
  // record to the key that signed it.
  if (record.node_id != expected_id) return base::fail(bad_record("filed under another node id"));
  std::uint8_t relay_len = 0;
  const std::uint8_t* relay = nullptr;
  // The order of the operands is the order of the fields: relay_len has to be read before take can
  // use it. A length of 0 succeeds and leaves relay_url unset.
  if (!r.u64(record.timestamp_us) || !r.u8(relay_len) || !r.take(relay_len, relay))
    return base::fail(bad_record("truncated"));
  if (relay_len > 0) record.relay_url = std::string(reinterpret_cast<const char*>(relay), relay_len);
  std::uint8_t count = 0;
  if (!r.u8(count) || count > kMaxRecordDirect) return base::fail(bad_record("bad address count"));
  for (std::uint8_t i = 0; i < count; ++i) {
    std::uint8_t family = 0;
    if (!r.u8(family) || (family != kFamilyV4 && family != kFamilyV6))
      return base::fail(bad_record("bad address"));
    SocketAddr a;
    a.v6 = family == kFamilyV6;
    const std::uint8_t* ip = nullptr;
    if (!r.take(a.v6 ? 16 : 4, ip) || !r.u16(a.port)) return base::fail(bad_record("truncated"));
    std::memcpy(a.ip.data(), ip, a.v6 ? 16 : 4);
    // One address with port 0 refuses the whole record, not just that address.
    if (a.port == 0) return base::fail(bad_record("bad address"));
    record.direct.push_back(a);
  }
  // The signature would cover leftover bytes too, but the body has to be exactly the fields read
  // above.
  if (r.left() != 0) return base::fail(bad_record("trailing bytes"));
  // Comes after the checks of form, so that a malformed record is turned away before the costly
  // work. A caller that passes Done must have checked this same id.
  if (point == KeyPointCheck::Run && !is_valid_public_key(expected_id))
    return base::fail(bad_record("not a public key"));
  const crypto::Ed25519SignatureView signature(bytes.data() + body.size(), crypto::kEd25519SignatureSize);
  if (!crypto::ed25519_verify(expected_id, signed_message(body), signature))
    return base::fail(bad_record("bad signature"));
  return record;
}

// The id is 256 bits: 51 characters use up 255 of them, and the last bit is padded with four zeros
// to make the 52nd. At most 12 bits are pending at a time, so older bits shifted out of the buffer
// do no harm. An id that starts with the bytes 0xFF 0x00 starts with "74": 11111 is 31, then 11100
// is 28.
std::string dns_record_name(const NodeId& id, std::string_view origin) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string label;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : id) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      label.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) label.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  // Dots at either end are dropped, so "a.b." and "a.b" give the same name, without an empty label
  // in the middle.
  std::string_view rest = origin;
  while (rest.starts_with('.')) rest.remove_prefix(1);
  while (rest.ends_with('.')) rest.remove_suffix(1);
  return "_tilvaron." + label + "." + std::string(rest);
}

std::string dns_record_text(base::ByteView record) {
  return std::string(address_record_detail::kDnsTextPrefix) + base::base64_encode(record);
}

std::optional<base::Bytes> dns_record_bytes(std::string_view text) {
  if (!text.starts_with(address_record_detail::kDnsTextPrefix)) return std::nullopt;
  // For 1000 bytes the bound below is 334 * 4 = 1336 characters. That many can also decode to 1002
  // bytes, so the size test in decode_signed_record is still needed.
  text.remove_prefix(address_record_detail::kDnsTextPrefix.size());
  // Base64 of a record within the bound, and no more.
  if (text.size() > (kMaxRecordSize + 2) / 3 * 4) return std::nullopt;
  auto bytes = base::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::uint64_t record_clock_now() {
  // This is wall-clock time, which other machines can compare with their own. It can step back
  // when the clock is set, so a later call may return a smaller value.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace p2p
