/*
 * Turns single tokens, or a whole nlohmann value walked recursively, into JSON text appended to
 * the caller's string. Keys, scalars and opening brackets first pass through before_value, which
 * decides from after_key_ and the last entry of open_ whether a comma or a line break is due.
 * Opening a container pushes an entry and closing it pops one, so the caller must pair the calls
 * and, inside an object, give a key before each value.
 */
#include "base/json_writer.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json_float.hpp"

namespace base::json_writer_detail {

// Length of the valid UTF-8 sequence at p (non-ASCII lead byte), or 0 when it is not one.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  auto cont = [](unsigned char x) { return (x & 0xC0) == 0x80; };
  const unsigned char c = *p;
  const std::ptrdiff_t left = end - p;
  // C0 and C1 are left out because they could only begin overlong forms. The length is tested
  // before p[1] is read, so a sequence cut off at `end` gives 0.
  if (c >= 0xC2 && c < 0xE0) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c < 0xF0) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    // After E0, a second byte below A0 would be an overlong form of a code point under U+0800;
    // after ED, one above 9F would encode a surrogate.
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c < 0xF5) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    // The same idea for four bytes: F0 followed by less than 90 is overlong, and F4 followed by
    // more than 8F lies past U+10FFFF.
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

template <class Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit values, sign included, take 20 characters, so to_chars always has room and
  // res.ec is not consulted.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace base::json_writer_detail

namespace base {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  auto* run = p;  // start of the bytes not yet appended
  // Leaves `run` where it is: whoever replaces a byte must move `run` past it, or that byte would
  // be appended as well.
  auto flush = [&](const unsigned char* upto) { out.append(reinterpret_cast<const char*>(run), upto - run); };
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      if (std::size_t n = json_writer_detail::utf8_sequence_length(p, end)) {
        p += n;
        continue;
      }
      flush(p);
      out += "\xEF\xBF\xBD";
      // Only one byte is given up, so a character after a broken sequence survives: E2 82 41
      // becomes U+FFFD twice, then "A".
      run = ++p;
      continue;
    }
    flush(p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++p;
  }
  flush(p);
  out.push_back('"');
}

JsonWriter::JsonWriter(std::string& out, JsonLayout layout)
    : out_(out), pretty_(layout == JsonLayout::Pretty) {}

void JsonWriter::new_line() {
  out_.push_back('\n');
  out_.append(2 * open_.size(), ' ');
}

// In [1,2] the first value finds the flag at 1 and clears it, the second finds 0 and writes the
// comma. A value after a key skips all this, since the key already wrote its separator.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;  // the document's own value
  if (open_.back()) {
    open_.back() = 0;
  } else {
    out_.push_back(',');
  }
  if (pretty_) new_line();
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  // Pushed after before_value, which must clear the parent's flag and not the new container's.
  open_.push_back(1);
}

void JsonWriter::close(char bracket) {
  const bool empty = open_.back() != 0;
  open_.pop_back();
  // The entry is popped first, so that the bracket is indented at the container's own level, not
  // its members'.
  if (pretty_ && !empty) new_line();
  out_.push_back(bracket);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::unsigned_number(std::uint64_t value) {
  before_value();
  json_writer_detail::append_integer(out_, value);
}

void JsonWriter::signed_number(std::int64_t value) {
  before_value();
  json_writer_detail::append_integer(out_, value);
}

void JsonWriter::float_number(double value) {
  before_value();
  append_json_float(out_, value);
}

void JsonWriter::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      null();
      return;
    case Json::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case Json::value_t::number_unsigned:
      unsigned_number(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      signed_number(v.get<std::int64_t>());
      return;
    case Json::value_t::number_float:
      float_number(v.get<double>());
      return;
    case Json::value_t::string:
      string(*v.get_ptr<const Json::string_t*>());
      return;
    // JSON has no binary type: the bytes 01 FF are written as [1,255], without the subtype.
    case Json::value_t::binary:
      begin_array();
      for (auto byte : *v.get_ptr<const Json::binary_t*>()) unsigned_number(byte);
      end_array();
      return;
    case Json::value_t::array:
      begin_array();
      for (const auto& element : *v.get_ptr<const Json::array_t*>()) value(element);
      end_array();
      return;
    case Json::value_t::object:
      begin_object();
      for (const auto& [name, member] : *v.get_ptr<const Json::object_t*>()) {
        key(name);
        value(member);
      }
      end_object();
      return;
  }
}

std::string write_json_value(const Json& value, JsonLayout layout) {
  std::string out;
  JsonWriter writer(out, layout);
  writer.value(value);
  return out;
}

}  // namespace base
