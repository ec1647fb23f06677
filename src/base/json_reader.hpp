// The strict JSON reader: one document from UTF-8 text or bytes, with exact error texts and
// positions, and the typed entry points that read a whole document.
//
// Steps report failure by returning false; the error then waits in the reader (error(),
// take_error()). An error without a position (a data error of a record reader) is given one by the
// enclosing container reader once it has stepped over its closing bracket (place_error()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json_fwd.hpp"

namespace base {

// The messages of the reader's own errors (syntax errors of the text).
namespace json_syntax {
inline constexpr const char* kEofValue = "EOF while parsing a value";
inline constexpr const char* kEofList = "EOF while parsing a list";
inline constexpr const char* kEofObject = "EOF while parsing an object";
inline constexpr const char* kEofString = "EOF while parsing a string";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr const char* kExpectedIdent = "expected ident";
inline constexpr const char* kExpectedValue = "expected value";
inline constexpr const char* kKeyMustBeString = "key must be a string";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kOutOfRange = "number out of range";
inline constexpr const char* kInvalidUnicode = "invalid unicode code point";
inline constexpr const char* kControl = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kRecursion = "recursion limit exceeded";
}  // namespace json_syntax

// A number as the reader found it.
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed: always negative
  double f = 0;         // Float: fraction, exponent, -0, or an integer beyond 64 bits
};

class JsonReader {
 public:
  // Arrays and objects nest at most 127 deep: the 128th level fails with "recursion limit exceeded".
  static constexpr int kNestingBudget = 128;
  // Another budget for one reader, with the same meaning (`budget` - 1 levels read); set it before
  // the first step.
  void set_nesting_budget(int budget) { depth_left_ = budget; }
  // Makes skip_value() keep to the nesting budget as well, so that a value skipped as unknown
  // nests no deeper than one that is read.
  void bound_skipped_values() { bounded_skip_ = true; }

  // Both forms check that the text of every JSON string is UTF-8 ("invalid unicode code point").
  explicit JsonReader(std::string_view text);
  explicit JsonReader(ByteView bytes);
  explicit JsonReader(const char* text) : JsonReader(std::string_view(text)) {}
  explicit JsonReader(std::string&&) = delete;  // the reader borrows its input

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // --- The error of a failed step.
  const JsonError& error() const { return error_; }
  JsonError take_error() { return std::move(error_); }
  bool fail(JsonError error);              // stores it as it is; returns false
  bool fail_here(std::string message);     // at the bytes consumed so far
  bool fail_at_next(std::string message);  // at the bytes consumed so far and the next one, if any
  bool fail_on_byte(std::string message);  // the byte just consumed is the offending one
  void place_error();                      // an error without position gets the current one

  // --- Bytes.
  int peek() const { return p_ < end_ ? *p_ : -1; }  // -1 at the end
  int skip_whitespace();                             // space, tab, LF, CR only; then peek()
  int peek_value();  // skip_whitespace(), failing with "EOF while parsing a value" (-1) at the end
  void advance() { ++p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // --- Tokens. Each starts at the token's first byte unless it says otherwise.
  bool parse_ident(std::string_view rest);   // the rest of true/false/null, first letter consumed
  bool parse_string(std::string_view& out);  // after the opening quote; `out` lives until the next string
  bool parse_number(JsonNumber& out);        // at '-' or a digit
  // Any value, without recursion or (unless bound_skipped_values()) nesting budget. It fails where
  // read_value() fails, with the same text and position, but for two things a skipped value need
  // not satisfy: the nesting budget and a number's range (a skipped number is never converted).
  bool skip_value();
  // Any value as a generic JSON value; a read that fails leaves `out` null.
  bool read_value(Json& out);
  bool read_content(Json& out);  // the same, but objects keep repeated keys (a buffer)

  // --- Containers, step by step.
  bool enter();  // at '[' or '{': spends one unit of the nesting budget and consumes the bracket
  void leave() { ++depth_left_; }
  // Before the next element of an array: `present` false when the closing bracket is next.
  bool next_element(bool& first, bool& present);
  // Before the next member of an object: reads the key when one is present.
  bool next_key(bool& first, bool& present, std::string_view& key);
  bool parse_colon();
  bool end_seq();  // consumes the closing bracket; anything else is an error
  bool end_map();
  // After an element or member failed: steps over what end_seq()/end_map() would have consumed,
  // so that an error without a position gets the position behind the container. Returns false.
  bool fail_in_seq();
  bool fail_in_map();

  // Fails with the invalid-type error for the value that starts at the next byte (whitespace
  // already skipped), positioned behind it, or just before its bracket.
  bool fail_invalid_type(std::string_view expected);

  // After the document: only whitespace may follow ("trailing characters").
  bool finish();

 private:
  // `index` bytes consumed; with `offending_byte` the last of them is the one at fault, and it stands
  // on the line it ends when it is a line feed.
  bool fail_at(std::size_t index, std::string message, bool offending_byte);
  bool parse_escape();
  bool parse_unicode_escape(std::uint32_t& cp);
  bool decode_hex(std::uint16_t& out);
  bool skip_string();
  bool skip_escape();
  bool skip_number();                 // at '-' or a digit
  bool read_number(JsonNumber* out);  // the same; null `out`: syntax only
  bool parse_float(const std::uint8_t* start, bool positive, bool nonzero, JsonNumber* out);
  template <bool KeepRepeatedKeys>
  bool read_any(Json& out);

  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  int depth_left_ = kNestingBudget;
  bool bounded_skip_ = false;
  std::string scratch_;  // decoded text of the last string with escapes
  std::string frames_;   // open brackets while skipping
  JsonError error_;
};

// Reads one generic value (any JSON); a list of JSON values is read by
// decode_json_value_list (a JSON array of any values).
JsonResult<Json> decode_json_value(JsonReader& reader);
JsonResult<std::vector<Json>> decode_json_value_list(JsonReader& reader);

// Whether a value that did not come through a reader (one built or handed over by a caller) nests
// no deeper than a reader with `budget` accepts (`budget` - 1 levels of arrays and objects), found
// without recursion: only then may code that recurses over values (dump(), the writer) take it.
bool nests_within_budget(const Json& value, int budget = JsonReader::kNestingBudget);

namespace json_reader_detail {
// Generic values read, then refused (more than whitespace follows them), go without allocating.
void release_refused(Json& value) noexcept;
void release_refused(std::vector<Json>& values) noexcept;
template <class T>
void release_refused(T&) noexcept {}
}  // namespace json_reader_detail

// The typed entry points: a whole document read by a record's text reader (a function taking a
// JsonReader& and returning JsonResult<T>). Whitespace may follow the record; any other byte fails
// with "trailing characters" at that byte. An empty input fails with "EOF while parsing a value".
template <class Decode>
auto parse_json_text(std::string_view text, Decode&& decode)
    -> decltype(decode(std::declval<JsonReader&>())) {
  JsonReader reader(text);
  auto result = decode(reader);
  if (result && !reader.finish()) {
    json_reader_detail::release_refused(*result);
    return std::unexpected(reader.take_error());
  }
  return result;
}

template <class Decode>
auto parse_json_bytes(ByteView bytes, Decode&& decode) -> decltype(decode(std::declval<JsonReader&>())) {
  JsonReader reader(bytes);
  auto result = decode(reader);
  if (result && !reader.finish()) {
    json_reader_detail::release_refused(*result);
    return std::unexpected(reader.take_error());
  }
  return result;
}

}  // namespace base
