// Canonical re-encoding of checked wire bytes, for the rare input that the
// protobuf library cannot read although the decode rules accept it (keys or
// lengths padded to more than five bytes).
#pragma once

#include "base/bytes.hpp"

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace mesh {

// Bytes that passed check_wire, re-encoded with minimal keys and lengths and
// without unknown fields; they parse to the same record. Values are copied as
// they stand.
base::Bytes rewrite_canonical(const google::protobuf::Descriptor& type, base::ByteView checked);

}  // namespace mesh
