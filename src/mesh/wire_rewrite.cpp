/*
 * Copies a checked record into a new buffer field by field, writing keys and lengths in their
 * shortest form and leaving out unknown fields. rewrite_canonical runs one Rewriter, whose message
 * method recurses into nested records while its helpers advance a shared cursor. Reads are not
 * bounded by the input's end, so the bytes must have passed check_wire with the same descriptor.
 */
#include "mesh/wire_rewrite.hpp"

#include <google/protobuf/descriptor.h>

#include <cstdint>

#include "mesh/wire_format.hpp"

namespace mesh::wire_rewrite_detail {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using wire::WireType;

// The input has passed the strict check, so nothing here can run out of bytes
// or nest deeper than the check allowed.
class Rewriter {
 public:
  explicit Rewriter(const std::uint8_t* begin) : p_(begin) {}

  void message(const Descriptor& type, const std::uint8_t* limit, base::Bytes& out) {
    while (p_ < limit) {
      const std::uint64_t key = varint();
      const auto wire_type = static_cast<WireType>(key & 7);
      const auto tag = static_cast<std::uint32_t>(key >> 3);
      const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(tag));
      // Tested before the key is written, so a dropped field leaves nothing behind in the output.
      if (field == nullptr) {
        skip(wire_type);
        continue;
      }
      put_varint(key, out);
      switch (wire_type) {
        case WireType::Varint:
          put_varint(varint(), out);
          break;
        case WireType::SixtyFourBit:
          copy(8, out);
          break;
        case WireType::ThirtyTwoBit:
          copy(4, out);
          break;
        case WireType::LengthDelimited: {
          const std::uint64_t len = varint();
          if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
            // The length goes in front of the body but is known only once the body is rewritten.
            // Take a nested record 08 01 98 06 05 whose field 1 is known and field 99 is not: five
            // bytes shrink to 08 01, and the length written is 2.
            base::Bytes body;
            message(*field->message_type(), p_ + len, body);
            put_varint(body.size(), out);
            out.insert(out.end(), body.begin(), body.end());
          } else {
            // Texts, byte strings and packed runs are copied untouched, so their length stays the
            // same.
            put_varint(len, out);
            copy(len, out);
          }
          break;
        }
        case WireType::StartGroup:
        case WireType::EndGroup:
          break;  // never a known field's type once checked
      }
    }
  }

 private:
  std::uint64_t varint() {
    std::uint64_t value = 0;
    // Needs no cap of its own: the check admits at most ten bytes, which keeps the shift at 63 or
    // less.
    for (int shift = 0;; shift += 7) {
      const std::uint8_t b = *p_++;
      value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return value;
    }
  }

  static void put_varint(std::uint64_t value, base::Bytes& out) {
    std::uint8_t buf[10];
    std::uint8_t* end = wire::write_varint(value, buf);
    out.insert(out.end(), buf, end);
  }

  void copy(std::uint64_t n, base::Bytes& out) {
    out.insert(out.end(), p_, p_ + n);
    p_ += n;
  }

  void skip(WireType wire_type) {
    switch (wire_type) {
      case WireType::Varint:
        varint();
        break;
      case WireType::SixtyFourBit:
        p_ += 8;
        break;
      case WireType::ThirtyTwoBit:
        p_ += 4;
        break;
      case WireType::LengthDelimited:
        // The right side is evaluated first, so the length is added to the cursor as it stands
        // after the prefix.
        p_ += varint();
        break;
      case WireType::StartGroup:
        for (;;) {
          const std::uint64_t key = varint();
          const auto inner_type = static_cast<WireType>(key & 7);
          if (inner_type == WireType::EndGroup) break;
          skip(inner_type);
        }
        break;
      case WireType::EndGroup:
        break;
    }
  }

  const std::uint8_t* p_;
};

}  // namespace mesh::wire_rewrite_detail

namespace mesh {

base::Bytes rewrite_canonical(const google::protobuf::Descriptor& type, base::ByteView checked) {
  base::Bytes out;
  // Shorter prefixes and dropped fields can only shrink the data, so this one reservation is
  // enough for `out`.
  out.reserve(checked.size());
  wire_rewrite_detail::Rewriter rewriter(checked.data());
  rewriter.message(type, checked.data() + checked.size(), out);
  return out;
}

}  // namespace mesh
