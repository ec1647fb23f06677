/*
 * Encodes records into buffers of their exact size and decodes them in two stages. check_wire
 * first reads the input against the record's descriptor and reports whether it must be rewritten
 * or holds unknown fields. Only then does protobuf parse either the rewritten bytes or the input
 * itself.
 */
#include "mesh/record_codec.hpp"

#include <google/protobuf/message.h>

#include <climits>
#include <cstdint>

#include "mesh/wire_check.hpp"
#include "mesh/wire_rewrite.hpp"

namespace mesh::record_codec_detail {

bool parse(base::ByteView bytes, google::protobuf::Message& record) {
  // ParseFromArray takes its length as an int, so a larger size would not survive the cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace mesh::record_codec_detail

namespace mesh {

base::Bytes encode_record(const google::protobuf::MessageLite& record) {
  base::Bytes out(record.ByteSizeLong());
  // Relies on the sizes ByteSizeLong has just cached in the record, so the record must not change
  // between the two calls.
  record.SerializeWithCachedSizesToArray(out.data());
  return out;
}

void encode_record_to(const google::protobuf::MessageLite& record, std::string& out) {
  out.resize(record.ByteSizeLong());
  record.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data()));
}

base::Bytes encode_record_framed(const google::protobuf::MessageLite& record) {
  const std::size_t size = record.ByteSizeLong();
  base::Bytes out(4 + size);
  const auto n = static_cast<std::uint32_t>(size);
  // A size of 300 goes out as the bytes 00 00 01 2C.
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  record.SerializeWithCachedSizesToArray(out.data() + 4);
  return out;
}

std::expected<void, DecodeError> decode_record_into(base::ByteView input, google::protobuf::Message& record) {
  const google::protobuf::Descriptor& type = *record.GetDescriptor();
  auto scan = check_wire(type, input);
  if (!scan) return std::unexpected(std::move(scan.error()));
  bool parsed = false;
  if (scan->needs_rewrite) {
    parsed = record_codec_detail::parse(rewrite_canonical(type, input), record);
  } else {
    parsed = record_codec_detail::parse(input, record);
    // Protobuf keeps unknown fields through a parse and would write them out again on the next
    // encode.
    if (parsed && scan->has_unknown) record.DiscardUnknownFields();
  }
  // The check accepts only what the parser reads; this guards the pairing.
  if (!parsed) return std::unexpected(DecodeError{"message rejected by the protobuf parser", {}});
  return {};
}

}  // namespace mesh
