// The two halves every record codec shares: exact-size encoding, and the
// strict check followed by the protobuf parse. Used by the codec units only.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "mesh/decode_error.hpp"

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf

namespace mesh {

// Sizes the output once, then writes the fields in field-number order.
base::Bytes encode_record(const google::protobuf::MessageLite& record);
// The same bytes in place of what `out` held.
void encode_record_to(const google::protobuf::MessageLite& record, std::string& out);
// The same after its length as 4 bytes, big-endian, as a stream carries one record: written
// in place, not encoded and then copied behind the length.
base::Bytes encode_record_framed(const google::protobuf::MessageLite& record);

// Checks input against record's schema, then parses it into record, replacing
// what it held. Unknown fields are not kept.
std::expected<void, DecodeError> decode_record_into(base::ByteView input, google::protobuf::Message& record);

template <class Record>
Decoded<Record> decode_record(base::ByteView input) {
  Record record;
  if (auto r = decode_record_into(input, record); !r) return std::unexpected(std::move(r.error()));
  return record;
}

}  // namespace mesh
