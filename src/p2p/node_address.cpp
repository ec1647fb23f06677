/*
 * Turns text, JSON or raw key bytes into a checked NodeAddress and writes one back as JSON.
 * Reading goes in stages: the strict reader yields a generic value, the record spec splits it into
 * `id` and `addrs` without judging their types, and then the id and each address entry are checked
 * in turn, the first failure ending the read with its own message. Both ways in, from bytes and
 * from JSON, pass through node_address_from_id, so neither returns an id that fails the curve
 * check.
 */
#include "p2p/node_address.hpp"

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "p2p/url_check.hpp"

namespace p2p {

namespace node_address_detail {

using Json = nlohmann::ordered_json;

// The two members of the JSON form, each still any value: their types are checked
// below with texts of their own.
struct NodeAddressWire {
  Json id;
  Json addrs;
};

// Tagging the parameter with the record type lets argument-dependent lookup find this function in
// its namespace. The spec is built on the first call and shared by later ones.
const base::json::RecordSpec& json_spec(std::type_identity<NodeAddressWire>) {
  static const base::json::RecordSpec spec = base::json::record<NodeAddressWire>(
      "NodeAddress", {
                         base::json::field("id", &NodeAddressWire::id),
                         base::json::field("addrs", &NodeAddressWire::addrs),
                     });
  return spec;
}

std::unexpected<TransportError> error(std::string text) {
  return std::unexpected(TransportError{std::move(text)});
}

// Reads one entry of `addrs`. The single member's name picks the variant alternative and its value
// is then checked for that kind, so {"Ip": "..."} gives a SocketAddr, while an object with both
// "Ip" and "Relay" is refused for its size.
std::expected<TransportAddr, TransportError> read_transport_addr(const Json& item) {
  if (!item.is_object() || item.size() != 1) {
    return error("invalid address entry: expected an object with one member naming the kind of address");
  }
  const auto member = item.begin();
  const std::string& kind = member.key();
  const Json& value = member.value();
  if (kind == "Relay") {
    if (!value.is_string()) return error("invalid type for `Relay`: expected a URL string");
    const auto& url = value.get_ref<const std::string&>();
    // The check returns a message only for a bad URL. A good one is stored exactly as written, not
    // normalised, so two spellings of one URL stay two addresses.
    if (auto bad = absolute_url_error(url)) return error(std::move(*bad));
    return RelayUrl{url};
  }
  if (kind == "Ip") {
    if (!value.is_string()) return error("invalid type for `Ip`: expected a socket address string");
    auto addr = SocketAddr::parse(value.get_ref<const std::string&>());
    if (!addr) return error("invalid socket address syntax");
    return *addr;
  }
  if (kind == "Custom") {
    // Both members must be known to exist before the lookups below: operator[] on a const JSON
    // object has no defined result for a missing key. Further members are ignored.
    if (!value.is_object() || !value.contains("id") || !value.contains("data")) {
      return error("invalid type for `Custom`: expected an object with members `id` and `data`");
    }
    const auto& id = value["id"];
    const auto& data = value["data"];
    // Negative and fractional numbers are not held as unsigned, so they stop here and the
    // conversion to uint64_t below cannot wrap or truncate.
    if (!id.is_number_unsigned()) return error("invalid type for `Custom.id`: expected an unsigned integer");
    if (!data.is_string()) return error("invalid type for `Custom.data`: expected a hexadecimal string");
    auto bytes = base::hex_decode(data.get_ref<const std::string&>());
    if (!bytes) return error("invalid `Custom.data`: expected a hexadecimal string");
    return CustomAddr{id.get<std::uint64_t>(), std::move(*bytes)};
  }
  return error("unknown variant `" + kind + "`, expected one of `Relay`, `Ip`, `Custom`");
}

}  // namespace node_address_detail

std::vector<SocketAddr> NodeAddress::direct_addresses() const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs) {
    if (const auto* ip = std::get_if<SocketAddr>(&a)) out.push_back(*ip);
  }
  return out;
}

std::string invalid_public_key_message() {
  return "invalid public key: the bytes do not decompress to an Edwards25519 point";
}

std::expected<NodeAddress, TransportError> node_address_from_id(
    std::span<const std::uint8_t, kNodeIdSize> key) {
  // The curve check comes before the copy, so a failed call yields no partly filled address.
  if (!is_valid_public_key(key)) return node_address_detail::error(invalid_public_key_message());
  NodeAddress out;
  std::copy(key.begin(), key.end(), out.node_id.begin());
  return out;
}

std::expected<NodeAddress, TransportError> node_address_from_json(std::string_view text) {
  using namespace node_address_detail;
  // The whole text is one JSON value (whitespace may follow), read strictly.
  base::JsonReader reader(text);
  Json doc;
  if (!reader.read_value(doc) || !reader.finish()) return error(reader.take_error().display());
  if (!doc.is_object()) return error("invalid type: expected an object with members `id` and `addrs`");
  auto wire = base::json::decode_value<NodeAddressWire>(doc);  // "missing field `id`", ...
  if (!wire) return error(wire.error().display());
  const Json& id = wire->id;
  if (!id.is_string()) return error("invalid type for `id`: expected 64 hexadecimal digits");
  const auto& id_text = id.get_ref<const std::string&>();
  auto id_bytes = base::hex_decode(id_text);
  // Decoding alone would also accept shorter or longer even-length text: 62 digits give 31 bytes.
  // The length test is what makes the fixed 32-byte span below stay within the decoded bytes.
  if (id_text.size() != 2 * kNodeIdSize || !id_bytes)
    return error("invalid `id`: expected 64 hexadecimal digits");
  auto out = node_address_from_id(std::span<const std::uint8_t, kNodeIdSize>(id_bytes->data(), kNodeIdSize));
  if (!out) return out;
  const Json& addrs = wire->addrs;
  if (!addrs.is_array()) return error("invalid type for `addrs`: expected an array");
  for (const auto& item : addrs) {
    auto addr = read_transport_addr(item);
    if (!addr) return std::unexpected(std::move(addr.error()));
    // The set drops repeated entries and orders the rest, first by kind (relay, IP, custom) and
    // then by value, so the order in the text is not kept.
    out->addrs.insert(std::move(*addr));
  }
  return out;
}

std::string node_address_to_json(const NodeAddress& address) {
  using node_address_detail::Json;
  Json addrs = Json::array();
  for (const auto& a : address.addrs) {
    if (const auto* relay = std::get_if<RelayUrl>(&a)) {
      // The inner pair starts with a string, so the JSON library reads the braces as an object
      // with one member, the shape read_transport_addr expects.
      addrs.push_back({{"Relay", relay->url}});
    } else if (const auto* ip = std::get_if<SocketAddr>(&a)) {
      addrs.push_back({{"Ip", ip->to_string()}});
    } else {
      const auto& custom = std::get<CustomAddr>(a);
      addrs.push_back({{"Custom", {{"id", custom.id}, {"data", base::hex_encode(custom.data)}}}});
    }
  }
  // The ordered JSON type keeps insertion order, so `id` is written before `addrs`.
  Json doc = {{"id", node_id_hex(address.node_id)}, {"addrs", std::move(addrs)}};
  return doc.dump();
}

}  // namespace p2p
