/*
 * Walks a record's bytes once against its descriptor, without building the record, and stops at
 * the first failure. check_wire runs one Walker: top_level reads keys and hands each to field,
 * which checks known fields by their schema type, recursing through nested, and steps over unknown
 * ones with skip. All methods share one cursor, one entry count and one error slot. A method that
 * returns false has already filled that slot through fail, and the enclosing fields add their
 * names as the recursion unwinds.
 */
#include "mesh/wire_check.hpp"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "mesh/wire_format.hpp"

namespace mesh::wire_check_detail {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using wire::WireType;

bool is_varint_type(const FieldDescriptor& field) { return wire::field_wire_type(field) == WireType::Varint; }

// Reads with the decode rules: every read may run to the end of the whole
// input, and delimited contents are checked against their length afterwards,
// so an overrun inside a nested record is "delimited length exceeded" rather
// than a failure of the inner read.
class Walker {
 public:
  Walker(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  bool top_level(const Descriptor& type) {
    while (p_ < end_) {
      std::uint32_t tag = 0;
      WireType wire_type{};
      if (!key(tag, wire_type)) return false;
      if (!field(type, tag, wire_type, kRecursionLimit)) return false;
    }
    return true;
  }

  const WireScan& scan() const { return scan_; }
  // Call only after a walk has returned false: the optional is dereferenced without a test.
  DecodeError take_error() { return std::move(*error_); }

 private:
  std::uint64_t remaining() const { return static_cast<std::uint64_t>(end_ - p_); }

  // At most 10 bytes; the tenth may only hold the top bit of a 64-bit value.
  bool varint(std::uint64_t& out, std::size_t& used) {
    if (p_ < end_ && *p_ < 0x80) [[likely]] {
      out = *p_++;
      used = 1;
      return true;
    }
    return long_varint(out, used);
  }

  [[gnu::noinline]] bool long_varint(std::uint64_t& out, std::size_t& used) {
    // The bound covers both the ten-byte limit and the end of the input, so a cut-off varint and
    // an endless one leave the loop the same way and fail with the same text.
    const std::size_t n = std::min<std::uint64_t>(remaining(), 10);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = p_[i];
      // Seven bits per byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 44 + 256 = 300,
      // with used = 2.
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        if (i == 9 && b > 1) break;
        p_ += i + 1;
        out = value;
        used = i + 1;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool varint(std::uint64_t& out) {
    std::size_t used = 0;
    return varint(out, used);
  }

  // A key or a length: as a varint, noting encodings the parser cannot read.
  bool prefix(std::uint64_t& out) {
    std::size_t used = 0;
    if (!varint(out, used)) return false;
    // Only keys and lengths pass through here; a padded field value is read by varint directly and
    // does not ask for a rewrite. Length 3 written as 83 80 80 80 80 00 takes six bytes and sets
    // the flag.
    if (used > wire::kParserKeyBytes) scan_.needs_rewrite = true;
    return true;
  }

  bool key(std::uint32_t& tag, WireType& wire_type) {
    std::uint64_t value = 0;
    if (!prefix(value)) return false;
    // This bound leaves at most 29 bits after the shift below, so the tag also fits the int that
    // descriptor lookups take. Key 26, for example, is tag 3 with wire type 2.
    if (value > 0xffffffffULL) return fail("invalid key value: " + std::to_string(value));
    const std::uint64_t type = value & 7;
    // Has to come before the cast, since 6 and 7 name no WireType.
    if (type > 5) return fail("invalid wire type value: " + std::to_string(type));
    wire_type = static_cast<WireType>(type);
    tag = static_cast<std::uint32_t>(value >> 3);
    if (tag == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool expect(WireType expected, WireType found) {
    return expected == found || wrong_wire_type(expected, found);
  }

  [[gnu::cold, gnu::noinline]] bool wrong_wire_type(WireType expected, WireType found) {
    std::string d = "invalid wire type: ";
    d += wire::wire_type_name(found);
    d += " (expected ";
    d += wire::wire_type_name(expected);
    d += ')';
    return fail(std::move(d));
  }

  // A length prefix and contents that must end exactly at that length.
  template <class Each>
  bool delimited(Each&& each) {
    std::uint64_t len = 0;
    if (!prefix(len)) return false;
    // Compared with what is left before it is added to the cursor, so `limit` cannot point past
    // the input however large the length is.
    if (len > remaining()) return fail("buffer underflow");
    const std::uint8_t* limit = p_ + len;
    while (p_ < limit) {
      if (!each()) return false;
    }
    // An element may read across the limit, as reads stop only at the end of the input. Length 1
    // followed by 0x80 0x01 reads a two-byte varint, ends one byte past the limit and fails here.
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  bool fixed(std::uint64_t size) {
    if (size > remaining()) return fail("buffer underflow");
    p_ += size;
    return true;
  }

  bool text_or_bytes(bool utf8) {
    std::uint64_t len = 0;
    if (!prefix(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    const std::uint8_t* start = p_;
    p_ += len;
    if (utf8 && !base::is_valid_utf8(base::ByteView(start, static_cast<std::size_t>(len)))) {
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    return true;
  }

  bool nested(const Descriptor& type, int budget) {
    // Top-level fields start with kRecursionLimit and each nested record passes on one less, so
    // 100 levels can be entered and the 101st fails.
    if (budget == 0) return fail("recursion limit reached");
    return delimited([&]() -> bool {
      std::uint32_t tag = 0;
      WireType wire_type{};
      if (!key(tag, wire_type)) return false;
      return field(type, tag, wire_type, budget - 1);
    });
  }

  // Records mostly number their fields 1, 2, 3… in the order they declare them: the field at
  // that place is the one, or the descriptor's lookup finds it.
  static const FieldDescriptor* numbered(const Descriptor& type, std::uint32_t tag) {
    // Tag 3 is tried at index 2. If the numbering has gaps or another order, the number there
    // differs and the lookup decides; key has already refused tag 0, so the index is never
    // negative.
    if (tag <= static_cast<std::uint32_t>(type.field_count())) {
      const FieldDescriptor* at = type.field(static_cast<int>(tag) - 1);
      if (at->number() == static_cast<int>(tag)) return at;
    }
    return type.FindFieldByNumber(static_cast<int>(tag));
  }

  bool field(const Descriptor& type, std::uint32_t tag, WireType wire_type, int budget) {
    const FieldDescriptor* known = numbered(type, tag);
    if (known == nullptr) {
      scan_.has_unknown = true;
      // The parser keeps unknown fields until they are dropped: they count as entries too.
      if (++list_entries_ > kMaxListEntries) return too_many_entries();
      return skip(wire_type, tag, budget);
    }
    if (known_field(*known, wire_type, budget)) return true;
    // Runs once per enclosing record on the way out, so the innermost field is pushed first and
    // the outermost last.
    if (!wire::is_map_entry(type)) error_->push(type.name(), known->name());
    return false;
  }

  bool known_field(const FieldDescriptor& field, WireType wire_type, int budget) {
    // A packed run: each value in it is checked as a varint, but none counts towards the list
    // entries.
    if (field.is_repeated() && is_varint_type(field) && wire_type == WireType::LengthDelimited) {
      return delimited([&]() -> bool {
        std::uint64_t ignored = 0;
        return varint(ignored);
      });
    }
    const WireType expected = wire::field_wire_type(field);
    if (!expect(expected, wire_type)) return false;
    // The count is raised before the comparison, so entry 100,000 still passes and the next one
    // fails. Singular fields are not counted.
    if (field.is_repeated() && expected == WireType::LengthDelimited && ++list_entries_ > kMaxListEntries) {
      return too_many_entries();
    }
    switch (field.type()) {
      case FieldDescriptor::TYPE_STRING:
        return text_or_bytes(true);
      case FieldDescriptor::TYPE_BYTES:
        return text_or_bytes(false);
      case FieldDescriptor::TYPE_MESSAGE:
        return nested(*field.message_type(), budget);
      default:
        break;
    }
    switch (expected) {
      case WireType::SixtyFourBit:
        return fixed(8);
      case WireType::ThirtyTwoBit:
        return fixed(4);
      case WireType::StartGroup:
        return skip(wire_type, static_cast<std::uint32_t>(field.number()), budget);
      default: {
        std::uint64_t ignored = 0;
        return varint(ignored);
      }
    }
  }

  // Unknown fields are read past and dropped; every skipped field, and every
  // level of a group, needs a level of the budget.
  bool skip(WireType wire_type, std::uint32_t tag, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wire_type) {
      case WireType::Varint:
        if (!varint(len)) return false;
        // The value was read into `len` only to move the cursor; without the reset, the fixed call
        // at the end would skip that many more bytes.
        len = 0;
        break;
      case WireType::ThirtyTwoBit:
        len = 4;
        break;
      case WireType::SixtyFourBit:
        len = 8;
        break;
      case WireType::LengthDelimited:
        // Only the prefix is read here; the contents are bounds-checked and passed over by the
        // fixed call at the end.
        if (!prefix(len)) return false;
        break;
      case WireType::StartGroup:
        for (;;) {
          std::uint32_t inner_tag = 0;
          WireType inner_type{};
          if (!key(inner_tag, inner_type)) return false;
          if (inner_type == WireType::EndGroup) {
            // A group ends only with its own number; inner groups have consumed their end keys in
            // the recursive call, so this key belongs to this level.
            if (inner_tag != tag) return fail("unexpected end group tag");
            break;
          }
          if (!skip(inner_type, inner_tag, budget - 1)) return false;
        }
        break;
      case WireType::EndGroup:
        return fail("unexpected end group tag");
    }
    return fixed(len);
  }

  [[gnu::cold, gnu::noinline]] bool too_many_entries() {
    return fail("too many list entries (more than " + std::to_string(kMaxListEntries) + ")");
  }

  [[gnu::cold, gnu::noinline]] bool fail(std::string description) {
    error_.emplace(DecodeError{std::move(description), {}});
    return false;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  WireScan scan_;
  std::uint64_t list_entries_ = 0;  // entries of repeated length-delimited fields so far
  std::optional<DecodeError> error_;
};

}  // namespace mesh::wire_check_detail

namespace mesh {

std::expected<WireScan, DecodeError> check_wire(const google::protobuf::Descriptor& type,
                                                base::ByteView input) {
  wire_check_detail::Walker walker(input.data(), input.data() + input.size());
  if (!walker.top_level(type)) return std::unexpected(walker.take_error());
  return walker.scan();
}

}  // namespace mesh
