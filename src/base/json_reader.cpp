#include "base/json_reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace base::json_reader_detail {

using u8 = std::uint8_t;

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

inline bool is_space(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The first byte at or after p that ends a run of plain string text: a quotation mark, a backslash
// or a control character. Sets `non_ascii` when a byte with the high bit may have been passed.
const u8* scan_string(const u8* p, const u8* end, bool& non_ascii) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t seen = 0;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t ctrl = (w - ones * 0x20) & ~w;
    std::uint64_t q = w ^ (ones * '"');
    q = (q - ones) & ~q;
    std::uint64_t b = w ^ (ones * '\\');
    b = (b - ones) & ~b;
    std::uint64_t hit = (ctrl | q | b) & highs;
    seen |= w;
    if (hit != 0) {
      if (seen & highs) non_ascii = true;
      return p + (std::countr_zero(hit) >> 3);
    }
    p += 8;
  }
  if (seen & highs) non_ascii = true;
  for (; p < end; ++p) {
    u8 c = *p;
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (c & 0x80) non_ascii = true;
  }
  return p;
}

bool valid_utf8(const u8* p, const u8* end) {
  while (p < end) {
    u8 c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    auto cont = [](u8 x) { return (x & 0xC0) == 0x80; };
    if (c < 0xC2) return false;
    if (c < 0xE0) {
      if (end - p < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (c < 0xF0) {
      if (end - p < 3 || !cont(p[1]) || !cont(p[2])) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (c == 0xED && p[1] > 0x9F) return false;  // surrogate
      p += 3;
    } else if (c < 0xF5) {
      if (end - p < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (c == 0xF4 && p[1] > 0x8F) return false;  // beyond U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

int hex_value(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decimal magnitude of a well-formed JSON number that does not fit a double: above 0 it is too
// large, otherwise too small (it then reads as zero).
std::int64_t decimal_magnitude(const u8* p, const u8* end) {
  if (p < end && *p == '-') ++p;
  std::int64_t int_digits = 0;
  bool int_zero = (p < end && *p == '0');
  while (p < end && is_digit(*p)) {
    ++int_digits;
    ++p;
  }
  std::int64_t magnitude = int_zero ? 0 : int_digits;
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p)) {
      if (int_zero) {
        if (*p != '0')
          int_zero = false;
        else
          --magnitude;
      }
      ++p;
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    std::int64_t exp = 0;
    while (p < end && is_digit(*p)) {
      if (exp < (std::int64_t{1} << 40)) exp = exp * 10 + (*p - '0');
      ++p;
    }
    magnitude += negative ? -exp : exp;
  }
  return magnitude;
}

}  // namespace base::json_reader_detail

namespace base {

namespace jr = json_reader_detail;

JsonReader::JsonReader(std::string_view text)
    : begin_(reinterpret_cast<const std::uint8_t*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

JsonReader::JsonReader(ByteView bytes) : begin_(bytes.data()), p_(begin_), end_(begin_ + bytes.size()) {}

bool JsonReader::fail(JsonError error) {
  error_ = std::move(error);
  return false;
}

bool JsonReader::fail_at(std::size_t index, std::string message, bool offending_byte) {
  // The offending byte stands on its own line even when it is a line feed: only the line feeds
  // before it start new lines.
  const std::size_t before = offending_byte ? index - 1 : index;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = JsonError{std::move(message), line, index - line_start};
  return false;
}

bool JsonReader::fail_here(std::string message) { return fail_at(offset(), std::move(message), false); }

bool JsonReader::fail_at_next(std::string message) {
  if (p_ == end_) return fail_at(offset(), std::move(message), false);
  return fail_at(offset() + 1, std::move(message), true);
}

bool JsonReader::fail_on_byte(std::string message) { return fail_at(offset(), std::move(message), true); }

void JsonReader::place_error() {
  if (error_.has_position()) return;
  std::string message = std::move(error_.message);
  fail_here(std::move(message));
}

int JsonReader::skip_whitespace() {
  while (p_ < end_ && jr::is_space(*p_)) ++p_;
  return peek();
}

int JsonReader::peek_value() {
  const int c = skip_whitespace();
  if (c == -1) fail_at_next(json_syntax::kEofValue);
  return c;
}

bool JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) return fail_here(json_syntax::kEofValue);
    if (*p_++ != static_cast<std::uint8_t>(expected)) return fail_on_byte(json_syntax::kExpectedIdent);
  }
  return true;
}

bool JsonReader::decode_hex(std::uint16_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_here(json_syntax::kEofString);
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = jr::hex_value(*p_++);
    if (v < 0) return fail_on_byte(json_syntax::kInvalidEscape);
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = static_cast<std::uint16_t>(n);
  return true;
}

bool JsonReader::parse_escape() {
  if (p_ == end_) return fail_here(json_syntax::kEofString);
  switch (*p_++) {
    case '"':
      scratch_.push_back('"');
      return true;
    case '\\':
      scratch_.push_back('\\');
      return true;
    case '/':
      scratch_.push_back('/');
      return true;
    case 'b':
      scratch_.push_back('\b');
      return true;
    case 'f':
      scratch_.push_back('\f');
      return true;
    case 'n':
      scratch_.push_back('\n');
      return true;
    case 'r':
      scratch_.push_back('\r');
      return true;
    case 't':
      scratch_.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_on_byte(json_syntax::kInvalidEscape);
  }
  std::uint32_t cp;
  if (!parse_unicode_escape(cp)) return false;
  jr::append_utf8(scratch_, cp);
  return true;
}

// After "\u": four hex digits, and for a high surrogate the \u escape of the low one.
bool JsonReader::parse_unicode_escape(std::uint32_t& cp) {
  std::uint16_t n1;
  if (!decode_hex(n1)) return false;
  cp = n1;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(json_syntax::kLoneSurrogate);
  if (n1 >= 0xD800 && n1 <= 0xDBFF) {
    // A high surrogate must be followed by the \u escape of a low one.
    if (p_ == end_) return fail_here(json_syntax::kEofString);
    if (*p_++ != '\\') return fail_on_byte(json_syntax::kEndOfHexEscape);
    if (p_ == end_) return fail_here(json_syntax::kEofString);
    if (*p_++ != 'u') return fail_on_byte(json_syntax::kEndOfHexEscape);
    std::uint16_t n2;
    if (!decode_hex(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(json_syntax::kLoneSurrogate);
    cp = (((static_cast<std::uint32_t>(n1) - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000;
  }
  return true;
}

bool JsonReader::parse_string(std::string_view& out) {
  const std::uint8_t* start = p_;
  bool copied = false;
  bool bad_text = false;  // reported at the closing quote, as a whole-string check would
  for (;;) {
    bool non_ascii = false;
    p_ = jr::scan_string(p_, end_, non_ascii);
    if (non_ascii && !bad_text && !jr::valid_utf8(start, p_)) bad_text = true;
    if (p_ == end_) return fail_here(json_syntax::kEofString);
    const std::uint8_t c = *p_;
    if (c == '"') {
      if (copied) {
        scratch_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
        out = scratch_;
      } else {
        out = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
      }
      ++p_;
      if (bad_text) return fail_here(json_syntax::kInvalidUnicode);
      return true;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
      ++p_;
      if (!parse_escape()) return false;
      start = p_;
      continue;
    }
    ++p_;
    return fail_on_byte(json_syntax::kControl);
  }
}

bool JsonReader::parse_number(JsonNumber& out) { return read_number(&out); }

// A number that is only stepped over must be well-formed as a read one, with the same texts and
// positions, but it is never converted: its range does not matter.
bool JsonReader::skip_number() { return read_number(nullptr); }

bool JsonReader::read_number(JsonNumber* out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint8_t* start = p_;
  bool positive = true;
  if (*p_ == '-') {
    ++p_;
    positive = false;
  }
  if (p_ == end_) return fail_here(json_syntax::kEofValue);
  const std::uint8_t first = *p_++;
  std::uint64_t sig = 0;
  if (first == '0') {
    // There can be only one leading '0'.
    if (p_ < end_ && jr::is_digit(*p_)) return fail_at_next(json_syntax::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    sig = first - '0';
    while (p_ < end_ && jr::is_digit(*p_)) {
      unsigned d = *p_ - '0';
      if (sig >= kMax / 10 && (sig > kMax / 10 || d > kMax % 10))
        return parse_float(start, positive, true, out);
      ++p_;
      sig = sig * 10 + d;
    }
  } else {
    return fail_on_byte(json_syntax::kInvalidNumber);
  }
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'))
    return parse_float(start, positive, sig != 0, out);
  if (out == nullptr) return true;
  if (positive) {
    out->kind = JsonNumber::Kind::Unsigned;
    out->u = sig;
  } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
    // -0 and integers below the signed range are floating-point numbers.
    out->kind = JsonNumber::Kind::Float;
    out->f = -static_cast<double>(sig);
  } else {
    out->kind = JsonNumber::Kind::Signed;
    out->i = static_cast<std::int64_t>(~sig + 1);
  }
  return true;
}

// The rest of a number that is not a 64-bit integer: p_ stands on more integer digits (the
// integer outgrew 64 bits), on '.', or on the exponent. Without `out` only the syntax is checked.
bool JsonReader::parse_float(const std::uint8_t* start, bool positive, bool nonzero, JsonNumber* out) {
  while (p_ < end_ && jr::is_digit(*p_)) ++p_;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const std::uint8_t* fraction = p_;
    while (p_ < end_ && jr::is_digit(*p_)) {
      if (*p_ != '0') nonzero = true;
      ++p_;
    }
    if (p_ == fraction) return fail_at_next(p_ < end_ ? json_syntax::kInvalidNumber : json_syntax::kEofValue);
  }
  if (out != nullptr) out->kind = JsonNumber::Kind::Float;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool positive_exp = true;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) positive_exp = *p_++ == '+';
    if (p_ == end_) return fail_here(json_syntax::kEofValue);
    const std::uint8_t c = *p_++;
    if (!jr::is_digit(c)) return fail_on_byte(json_syntax::kInvalidNumber);
    constexpr std::int32_t kExpMax = std::numeric_limits<std::int32_t>::max();
    std::int32_t exp = c - '0';
    while (p_ < end_ && jr::is_digit(*p_)) {
      int d = *p_++ - '0';
      if (exp >= kExpMax / 10 && (exp > kExpMax / 10 || d > kExpMax % 10)) {
        if (out == nullptr) break;
        if (nonzero && positive_exp) return fail_here(json_syntax::kOutOfRange);
        while (p_ < end_ && jr::is_digit(*p_)) ++p_;
        out->f = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + d;
    }
  }
  if (out == nullptr) {
    while (p_ < end_ && jr::is_digit(*p_)) ++p_;  // the rest of an exponent too long to hold
    return true;
  }
  double value = 0;
  auto res = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), value);
  if (res.ec == std::errc::result_out_of_range) {
    if (jr::decimal_magnitude(start, p_) > 0) return fail_here(json_syntax::kOutOfRange);
    value = positive ? 0.0 : -0.0;
  } else if (std::isinf(value)) {
    return fail_here(json_syntax::kOutOfRange);
  }
  out->f = value;
  return true;
}

bool JsonReader::skip_escape() {
  if (p_ == end_) return fail_here(json_syntax::kEofString);
  switch (*p_++) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      std::uint32_t ignored;
      return parse_unicode_escape(ignored);
    }
    default:
      return fail_on_byte(json_syntax::kInvalidEscape);
  }
}

// A string that is only stepped over: checked as parse_string() checks it (escapes, surrogate
// pairs, UTF-8 text), without copying it anywhere.
bool JsonReader::skip_string() {
  const std::uint8_t* start = p_;
  bool bad_text = false;  // reported at the closing quote, as parse_string() does
  for (;;) {
    bool non_ascii = false;
    p_ = jr::scan_string(p_, end_, non_ascii);
    if (non_ascii && !bad_text && !jr::valid_utf8(start, p_)) bad_text = true;
    if (p_ == end_) return fail_here(json_syntax::kEofString);
    if (*p_ == '"') {
      ++p_;
      if (bad_text) return fail_here(json_syntax::kInvalidUnicode);
      return true;
    }
    if (*p_ == '\\') {
      ++p_;
      if (!skip_escape()) return false;
      start = p_;
      continue;
    }
    ++p_;
    return fail_on_byte(json_syntax::kControl);
  }
}

bool JsonReader::enter() {
  if (--depth_left_ == 0) return fail_at_next(json_syntax::kRecursion);
  ++p_;
  return true;
}

bool JsonReader::next_element(bool& first, bool& present) {
  int c = skip_whitespace();
  if (c == ']') {
    present = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = skip_whitespace();
  } else if (c != -1) {
    if (!first) return fail_at_next(json_syntax::kExpectedListCommaOrEnd);
    first = false;
  } else {
    return fail_at_next(json_syntax::kEofList);
  }
  if (c == ']') return fail_at_next(json_syntax::kTrailingComma);
  if (c == -1) return fail_at_next(json_syntax::kEofValue);
  present = true;
  return true;
}

bool JsonReader::next_key(bool& first, bool& present, std::string_view& key) {
  int c = skip_whitespace();
  if (c == '}') {
    present = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = skip_whitespace();
  } else if (c != -1) {
    if (!first) return fail_at_next(json_syntax::kExpectedObjectCommaOrEnd);
    first = false;
  } else {
    return fail_at_next(json_syntax::kEofObject);
  }
  if (c == '"') {
    ++p_;
    present = true;
    return parse_string(key);
  }
  if (c == '}') return fail_at_next(json_syntax::kTrailingComma);
  if (c == -1) return fail_at_next(json_syntax::kEofValue);
  return fail_at_next(json_syntax::kKeyMustBeString);
}

bool JsonReader::parse_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    ++p_;
    return true;
  }
  return fail_at_next(c == -1 ? json_syntax::kEofObject : json_syntax::kExpectedColon);
}

bool JsonReader::end_seq() {
  const int c = skip_whitespace();
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c == ',') {
    ++p_;
    return fail_at_next(skip_whitespace() == ']' ? json_syntax::kTrailingComma
                                                 : json_syntax::kTrailingCharacters);
  }
  return fail_at_next(c == -1 ? json_syntax::kEofList : json_syntax::kTrailingCharacters);
}

bool JsonReader::end_map() {
  const int c = skip_whitespace();
  if (c == '}') {
    ++p_;
    return true;
  }
  if (c == ',') return fail_at_next(json_syntax::kTrailingComma);
  return fail_at_next(c == -1 ? json_syntax::kEofObject : json_syntax::kTrailingCharacters);
}

bool JsonReader::fail_in_seq() {
  if (error_.has_position()) return false;
  const int c = skip_whitespace();
  if (c == ']') {
    ++p_;
  } else if (c == ',') {
    ++p_;
    skip_whitespace();
  }
  place_error();
  return false;
}

bool JsonReader::fail_in_map() {
  if (error_.has_position()) return false;
  if (skip_whitespace() == '}') ++p_;
  place_error();
  return false;
}

bool JsonReader::fail_invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      found = JsonFound::null();
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      found = JsonFound::boolean(true);
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      found = JsonFound::boolean(false);
      break;
    case '"': {
      ++p_;
      std::string_view text;
      if (!parse_string(text)) return false;
      found = JsonFound::string(text);
      break;
    }
    case '[':
      found = JsonFound::sequence();
      break;
    case '{':
      found = JsonFound::map();
      break;
    default: {
      if (c != '-' && !jr::is_digit(c)) return fail_at_next(json_syntax::kExpectedValue);
      JsonNumber n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case JsonNumber::Kind::Unsigned:
          found = JsonFound::integer(n.u);
          break;
        case JsonNumber::Kind::Signed:
          found = JsonFound::integer(n.i);
          break;
        case JsonNumber::Kind::Float:
          found = JsonFound::floating(n.f);
          break;
      }
    }
  }
  return fail_here(JsonError::invalid_type(found, expected).message);
}

bool JsonReader::finish() {
  if (skip_whitespace() == -1) return true;
  return fail_at_next(json_syntax::kTrailingCharacters);
}

}  // namespace base
