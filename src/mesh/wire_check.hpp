// Strict reading of a record's wire bytes against its schema, before the
// protobuf library parses them. The library is lenient where received records
// must not be: it keeps a known field with the wrong wire type as an unknown
// one, has its own limits, and reports no reason. This check walks the bytes
// as the decode rules have it and names the first failure and its path.
#pragma once

#include <cstdint>
#include <expected>

#include "base/bytes.hpp"
#include "mesh/decode_error.hpp"

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace mesh {

// What the parser that follows a passed check has to know.
struct WireScan {
  bool has_unknown = false;  // fields the schema does not know (to be dropped)
  // A key or length is written in more bytes than libprotobuf reads; the
  // bytes must be rewritten canonically before it parses them.
  bool needs_rewrite = false;
};

// Budget of nested records and skipped groups a decode may enter.
inline constexpr int kRecursionLimit = 100;

// Entries of repeated records, texts and byte strings one decode accepts, all lists of the input
// together. Each costs far more memory than its two bytes on the wire; the largest lists the home
// node answers hold a few thousand entries.
inline constexpr std::uint64_t kMaxListEntries = 100'000;

std::expected<WireScan, DecodeError> check_wire(const google::protobuf::Descriptor& type,
                                                base::ByteView input);

}  // namespace mesh
