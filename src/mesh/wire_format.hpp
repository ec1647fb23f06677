// Pieces of the protobuf wire format shared by the strict checker and the
// canonical rewriter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace mesh::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ... as decode failures name them.
std::string_view wire_type_name(WireType type);

// The wire type a single occurrence of the field is written with (packed
// runs aside).
WireType field_wire_type(const google::protobuf::FieldDescriptor& field);

// True for the entry record of a string-to-string map (StringMapEntry): its
// fields add no step to a failure's path.
bool is_map_entry(const google::protobuf::Descriptor& type);

// libprotobuf reads keys and lengths of at most this many bytes.
inline constexpr std::size_t kParserKeyBytes = 5;

inline std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

inline std::uint8_t* write_varint(std::uint64_t value, std::uint8_t* out) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

}  // namespace mesh::wire
