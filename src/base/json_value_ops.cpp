// Reading and writing the scalar member types: booleans, integers, 32-bit floats and strings; and
// the text that names a parsed value in an error.
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json_record.hpp"

namespace base::json_value_ops_detail {

using json::ValueCtx;
using json::ValueOps;

// One integer type as the readers see it. There is no minimum: a negative number either fits the
// one signed target, i64, in full or is refused by every unsigned one, so only `max` needs
// comparing.
struct IntTarget {
  const char* name;  // the expectation text: "u16", "i64", ...
  bool is_signed;
  std::uint64_t max;
};

constexpr IntTarget kU8{"u8", false, 0xFF};
constexpr IntTarget kU16{"u16", false, 0xFFFF};
constexpr IntTarget kU32{"u32", false, 0xFFFFFFFF};
constexpr IntTarget kU64{"u64", false, std::numeric_limits<std::uint64_t>::max()};
// Same range as kU64; only the name differs, so that an error names the member's own type.
constexpr IntTarget kUsize{"usize", false, std::numeric_limits<std::uint64_t>::max()};
// Held as unsigned so that the comparison with `n.u` stays unsigned: 9223372036854775808 arrives
// as Unsigned, exceeds this maximum by one and is refused.
constexpr IntTarget kI64{"i64", true, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};

// The number of a parsed value, a non-negative signed integer counted as unsigned.
bool number_of(const Json& v, JsonNumber& n) {
  // Leaves `n` untouched and returns false for anything but a number; the callers turn that into
  // their own type error.
  switch (v.type()) {
    case Json::value_t::number_unsigned:
      n.kind = JsonNumber::Kind::Unsigned;
      n.u = v.get<std::uint64_t>();
      return true;
    case Json::value_t::number_integer:
      // A 5 stored as signed becomes Unsigned 5, so from here on Signed means negative and an
      // unsigned target can refuse that kind outright.
      if (v.get<std::int64_t>() >= 0) {
        n.kind = JsonNumber::Kind::Unsigned;
        n.u = static_cast<std::uint64_t>(v.get<std::int64_t>());
      } else {
        n.kind = JsonNumber::Kind::Signed;
        n.i = v.get<std::int64_t>();
      }
      return true;
    case Json::value_t::number_float:
      n.kind = JsonNumber::Kind::Float;
      n.f = v.get<double>();
      return true;
    default:
      return false;
  }
}

// Checks a number against an integer type: out of range is an invalid value, a floating-point
// number an invalid type. On success `bits` holds the value (two's complement when negative).
bool check_integer(const IntTarget& t, const JsonNumber& n, std::uint64_t& bits, JsonError& error) {
  // Writes `error` only on failure and `bits` only on success. The caller casts `bits` to the
  // member's type, which loses nothing because the range was checked here.
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      if (n.u <= t.max) {
        bits = n.u;
        return true;
      }
      error = JsonError::invalid_value(JsonFound::integer(n.u), t.name);
      return false;
    case JsonNumber::Kind::Signed:
      // No lower bound is checked because the signed target is 64 bits wide, like `n.i`. A
      // narrower signed type would need a check here, or the caller's cast would cut the value.
      if (t.is_signed) {
        // -1 becomes 0xFFFFFFFFFFFFFFFF here, and the caller's cast to std::int64_t turns it back
        // into -1.
        bits = static_cast<std::uint64_t>(n.i);
        return true;
      }
      error = JsonError::invalid_value(JsonFound::integer(n.i), t.name);
      return false;
    case JsonNumber::Kind::Float:
      // Leaves the switch for the type error below, whatever the value: a number held as
      // floating-point is refused even when it is whole, such as 3.0.
      break;
  }
  error = JsonError::invalid_type(JsonFound::floating(n.f), t.name);
  return false;
}

// `T` is a template parameter by reference, so each target gets a plain function whose address
// fits the operations table, with its limits and name built in.
template <class Int, const IntTarget& T>
bool read_int_text(const ValueOps&, JsonReader& r, void* out) {
  const int c = r.peek_value();
  if (c == -1) return false;
  // Decided from the first character, before anything is parsed: a string or an object here is a
  // type error that names the target, not a malformed number.
  if (c != '-' && !(c >= '0' && c <= '9')) return r.fail_invalid_type(T.name);
  JsonNumber n;
  if (!r.parse_number(n)) return false;
  std::uint64_t bits = 0;
  JsonError error;
  if (!check_integer(T, n, bits, error)) return r.fail_here(std::move(error.message));
  *static_cast<Int*>(out) = static_cast<Int>(bits);
  return true;
}

template <class Int, const IntTarget& T>
bool read_int_value(const ValueOps&, ValueCtx& ctx, const Json& in, void* out) {
  JsonNumber n;
  if (!number_of(in, n)) return ctx.fail(JsonError::invalid_type(json::found_text(in), T.name));
  std::uint64_t bits = 0;
  // check_integer has already filled `ctx.error`, so false is enough; number_of reports nothing,
  // which is why the line above has to call `ctx.fail` itself.
  if (!check_integer(T, n, bits, ctx.error)) return false;
  *static_cast<Int*>(out) = static_cast<Int>(bits);
  return true;
}

template <class Int>
void write_int(const ValueOps&, JsonWriter& w, const void* in) {
  const Int v = *static_cast<const Int*>(in);
  if constexpr (std::is_signed_v<Int>)
    w.signed_number(v);
  else
    w.unsigned_number(v);
}

template <class Int, const IntTarget& T>
const ValueOps& int_ops() {
  // One table for each pair of `Int` and `T`, built on the first call. u64 and usize share an
  // `Int` but differ in `T`, so they get separate tables.
  static const ValueOps ops{&read_int_text<Int, T>, &read_int_value<Int, T>, &write_int<Int>};
  return ops;
}

// --- f32: any JSON number, narrowed to the nearest 32-bit float (one beyond its range becomes an
// infinity, which the writer gives as null).

double double_of(const JsonNumber& n) {
  // Integers above 2^53 may round here: 9007199254740993 becomes 9007199254740992. That is far
  // finer than the 24 significant bits a float keeps.
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      return static_cast<double>(n.u);
    case JsonNumber::Kind::Signed:
      return static_cast<double>(n.i);
    case JsonNumber::Kind::Float:
      break;
  }
  return n.f;
}

float narrow_f32(double value) {
  // From the midpoint between the largest float and 2^128 on, rounding gives infinity.
  constexpr double kRoundsToMax = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
  // The largest float is 2^128 - 2^104 and half a step there is 2^103, so the bound is 2^128 -
  // 2^103, which a double holds exactly. 1e39 gives infinity, while 3.4e38 goes on to the cast. A
  // NaN fails both comparisons and stays a NaN.
  if (value >= kRoundsToMax) return std::numeric_limits<float>::infinity();
  if (value <= -kRoundsToMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

bool read_f32_text(const ValueOps&, JsonReader& r, void* out) {
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c != '-' && !(c >= '0' && c <= '9')) return r.fail_invalid_type("f32");
  JsonNumber n;
  if (!r.parse_number(n)) return false;
  *static_cast<float*>(out) = narrow_f32(double_of(n));
  return true;
}

bool read_f32_value(const ValueOps&, ValueCtx& ctx, const Json& in, void* out) {
  JsonNumber n;
  if (!number_of(in, n)) return ctx.fail(JsonError::invalid_type(json::found_text(in), "f32"));
  *static_cast<float*>(out) = narrow_f32(double_of(n));
  return true;
}

// The shortest digits that read back to the same 32-bit float ("0.2", not 0.2000000029...).
void write_f32(const ValueOps&, JsonWriter& w, const void* in) {
  const float f = *static_cast<const float*>(in);
  // JSON has no text for an infinity or a NaN, and std::to_chars would spell them as words, so
  // they are written as null before any digits are made.
  if (!std::isfinite(f)) {
    w.null();
    return;
  }
  char buf[64];
  // Called without a precision, std::to_chars gives the shortest form that reads back to the same
  // float; that form is far shorter than the buffer.
  const auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  // Reading the short text back as a double picks the double nearest to "0.2". Widening `f`
  // directly would keep the float's rounding error and print its extra digits.
  std::from_chars(buf, res.ptr, d);
  w.float_number(d);
}

bool read_bool_text(const ValueOps&, JsonReader& r, void* out) {
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c == 't' || c == 'f') {
    // The first letter is consumed here, so parse_ident is given only the rest of the word; `c`
    // still holds the letter and decides the value stored below.
    r.advance();
    if (!r.parse_ident(c == 't' ? "rue" : "alse")) return false;
    *static_cast<bool*>(out) = c == 't';
    return true;
  }
  return r.fail_invalid_type("a boolean");
}

bool read_bool_value(const ValueOps&, ValueCtx& ctx, const Json& in, void* out) {
  if (!in.is_boolean()) return ctx.fail(JsonError::invalid_type(json::found_text(in), "a boolean"));
  *static_cast<bool*>(out) = in.get<bool>();
  return true;
}

void write_bool(const ValueOps&, JsonWriter& w, const void* in) { w.boolean(*static_cast<const bool*>(in)); }

bool read_string_text(const ValueOps&, JsonReader& r, void* out) {
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c != '"') return r.fail_invalid_type("a string");
  r.advance();
  std::string_view text;
  if (!r.parse_string(text)) return false;
  // Copies the characters, so the result does not depend on what `text` views. A failed parse
  // returns earlier and leaves the old string in place.
  static_cast<std::string*>(out)->assign(text);
  return true;
}

bool read_string_value(const ValueOps&, ValueCtx& ctx, const Json& in, void* out) {
  if (!in.is_string()) return ctx.fail(JsonError::invalid_type(json::found_text(in), "a string"));
  *static_cast<std::string*>(out) = *in.get_ptr<const Json::string_t*>();
  return true;
}

// Steals the string's buffer instead of copying it. The type is checked first, so a refused value
// is left whole; after success `in` is still a string, but with unspecified content.
bool take_string_value(const ValueOps&, ValueCtx& ctx, Json& in, void* out) {
  if (!in.is_string()) return ctx.fail(JsonError::invalid_type(json::found_text(in), "a string"));
  *static_cast<std::string*>(out) = std::move(*in.get_ptr<Json::string_t*>());
  return true;
}

void write_string(const ValueOps&, JsonWriter& w, const void* in) {
  w.string(*static_cast<const std::string*>(in));
}

}  // namespace base::json_value_ops_detail

namespace base::json {

namespace ops_detail = json_value_ops_detail;

const ValueOps& bool_ops() {
  static const ValueOps ops{&ops_detail::read_bool_text, &ops_detail::read_bool_value,
                            &ops_detail::write_bool};
  return ops;
}

const ValueOps& u8_ops() { return ops_detail::int_ops<std::uint8_t, ops_detail::kU8>(); }
const ValueOps& u16_ops() { return ops_detail::int_ops<std::uint16_t, ops_detail::kU16>(); }
const ValueOps& u32_ops() { return ops_detail::int_ops<std::uint32_t, ops_detail::kU32>(); }
const ValueOps& u64_ops() { return ops_detail::int_ops<std::uint64_t, ops_detail::kU64>(); }
const ValueOps& usize_ops() { return ops_detail::int_ops<std::uint64_t, ops_detail::kUsize>(); }
const ValueOps& i64_ops() { return ops_detail::int_ops<std::int64_t, ops_detail::kI64>(); }

const ValueOps& f32_ops() {
  static const ValueOps ops{&ops_detail::read_f32_text, &ops_detail::read_f32_value, &ops_detail::write_f32};
  return ops;
}

const ValueOps& string_ops() {
  // The three required operations are given in the initializer and the optional `take_value` is
  // set afterwards; the lambda lets this happen once, while the static is initialized.
  static const ValueOps ops = [] {
    ValueOps o{&ops_detail::read_string_text, &ops_detail::read_string_value, &ops_detail::write_string};
    o.take_value = &ops_detail::take_string_value;
    return o;
  }();
  return ops;
}

// Names what was found, for the "invalid type" errors of the value readers; each kind of value
// maps to one JsonFound text.
std::string found_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return JsonFound::null();
    case Json::value_t::boolean:
      return JsonFound::boolean(value.get<bool>());
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float: {
      JsonNumber n;
      // The result needs no check, since these three cases are exactly the kinds number_of
      // accepts. Going through it gives a 7 the same text whether it is stored signed or unsigned.
      ops_detail::number_of(value, n);
      if (n.kind == JsonNumber::Kind::Unsigned) return JsonFound::integer(n.u);
      if (n.kind == JsonNumber::Kind::Signed) return JsonFound::integer(n.i);
      return JsonFound::floating(n.f);
    }
    case Json::value_t::string:
      return JsonFound::string(*value.get_ptr<const Json::string_t*>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return JsonFound::sequence();
    case Json::value_t::object:
      return JsonFound::map();
  }
  // Every kind returns inside the switch; this gives the function a result on the path after it.
  return JsonFound::null();
}

}  // namespace base::json
