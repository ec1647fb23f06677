#include "mesh/record_codec.hpp"

#include <google/protobuf/message.h>

#include <climits>

#include "mesh/wire_check.hpp"
#include "mesh/wire_rewrite.hpp"

namespace mesh::record_codec_detail {

bool parse(base::ByteView bytes, google::protobuf::Message& record) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace mesh::record_codec_detail

namespace mesh {

base::Bytes encode_record(const google::protobuf::MessageLite& record) {
  base::Bytes out(record.ByteSizeLong());
  record.SerializeWithCachedSizesToArray(out.data());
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
    if (parsed && scan->has_unknown) record.DiscardUnknownFields();
  }
  // The check accepts only what the parser reads; this guards the pairing.
  if (!parsed) return std::unexpected(DecodeError{"message rejected by the protobuf parser", {}});
  return {};
}

}  // namespace mesh
