/*
 * Answers two questions about a stored message by scanning its JSON text from front to back:
 * whether its searchable strings hold a needle, and which gram id it carries. SQLite calls the two
 * sql_ wrappers, which turn their arguments into views and pass them to the public functions. Both
 * walks share one cursor type; the search recurses through nested values, while the gram id walk
 * stays at the top level and steps over nested ones. Malformed text raises no error: a false or an
 * empty optional travels up and ends the walk.
 */
#include "app/local_store/message_text.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdint>

#include "app/local_store/sqlite_db.hpp"

namespace app::local_store {

namespace message_text_detail {

// Bounds the recursion of TextSearch::value, and with it the stack a deeply nested body can use.
// The outermost value has depth 0, so depth 256 is still read and 257 ends the walk.
constexpr int kMaxDepth = 256;
constexpr std::array<std::string_view, 5> kTextMembers = {"body", "text", "name", "address", "note"};

// Appends one code point in the shortest UTF-8 form for its range: U+20AC falls in the three-byte
// branch and gives e2 82 ac.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// A forgiving walk over JSON text that the store wrote itself.
class BodyScanner {
 public:
  // Keeps a view, not a copy: the text must outlive the scanner and the views that skip_string()
  // and scalar() hand out.
  explicit BodyScanner(std::string_view text) : s_(text) {}

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Moves past white space even when the answer is false, so callers can test for several
  // characters in turn without skipping it themselves.
  bool at(char c) {
    skip_ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }

  // At the opening quote: the decoded string.
  bool string(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            i_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // The quote, the backslash and the slash stand for themselves after a backslash; other
          // unlisted letters are kept the same way.
          out.push_back(e);
      }
    }
    return false;
  }

  // At the opening quote: steps past the string, checking its escapes as string() does. `raw` is
  // its content as it stands; `escaped` tells whether that holds a backslash (and so differs from
  // the decoded text).
  bool skip_string(std::string_view& raw, bool& escaped) {
    escaped = false;
    if (!eat('"')) return false;
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') {
        raw = s_.substr(start, i_ - 1 - start);
        return true;
      }
      if (c != '\\') continue;
      escaped = true;
      if (i_ >= s_.size()) return false;
      // Consuming the character after the backslash here keeps an escaped quote from ending the
      // string. Only 'u' has more to it, the four digits.
      if (s_[i_++] == 'u') {
        std::uint32_t unit = 0;
        if (!hex4(unit)) return false;
      }
    }
    return false;
  }

  std::size_t position() const { return i_; }
  // Takes a value that position() gave earlier, to read the same string a second time.
  void seek(std::size_t at) { i_ = at; }

  // A number, true, false or null: its token text.
  std::string_view scalar() {
    skip_ws();
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
      ++i_;
    }
    // Empty when the cursor stands on a delimiter or at the end; callers take that as a missing
    // value and give up.
    return s_.substr(start, i_ - start);
  }

 private:
  // Reads exactly four hex digits of either case, shifting in four bits at a time: "00e9" gives
  // 0xe9. After a failure the cursor may stand amid the digits, so callers abandon the walk.
  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Folds only the haystack, since the needle comes lowered. Bytes outside A-Z, those of multi-byte
// characters included, must match exactly. An empty needle is found in any string, even an empty
// one.
bool contains_folded(std::string_view hay, std::string_view needle_lower) {
  if (needle_lower.size() > hay.size()) return false;
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i + needle_lower.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle_lower.size() && fold(hay[i + k]) == needle_lower[k]) ++k;
    if (k == needle_lower.size()) return true;
  }
  return false;
}

bool is_text_member(std::string_view key) {
  for (auto name : kTextMembers)
    if (key == name) return true;
  return false;
}

// Decodes a string only when its escapes make the decoded text differ from the stored one and the
// text is needed: member names are compared and text members searched as they stand otherwise.
class TextSearch {
 public:
  TextSearch(std::string_view body, std::string_view needle) : scan_(body), needle_(needle) {}

  // Good for one call per object, as the cursor and found_ are not reset. The answer is found_;
  // what value() returns only tells its callers whether to go on.
  bool run() {
    value(0, true);
    return found_;
  }

 private:
  // The next string: its text when `wanted`, else only stepped past.
  bool next_string(bool wanted, std::string_view& text, std::string& decoded) {
    const std::size_t at = scan_.position();
    bool escaped = false;
    if (!scan_.skip_string(text, escaped)) return false;
    if (!wanted || !escaped) return true;
    scan_.seek(at);
    if (!scan_.string(decoded)) return false;
    text = decoded;
    return true;
  }

  // Returns false on malformed text; stops early once found.
  bool value(int depth, bool searchable) {
    if (found_) return true;
    if (depth > kMaxDepth) return false;
    if (scan_.at('{')) {
      scan_.eat('{');
      if (scan_.eat('}')) return true;
      for (;;) {
        if (!scan_.at('"')) return false;
        std::string_view key;
        if (!next_string(true, key, key_)) return false;
        // Judged before descending: `key` may point into key_, which the members of a nested
        // object overwrite.
        const bool text_member = is_text_member(key);
        if (!scan_.eat(':')) return false;
        // Each member is judged by its own name alone, so in {"body":{"x":"hi"}} the "hi" is not
        // searched.
        if (!value(depth + 1, text_member)) return false;
        if (found_) return true;
        if (scan_.eat('}')) return true;
        if (!scan_.eat(',')) return false;
      }
    }
    if (scan_.at('[')) {
      scan_.eat('[');
      if (scan_.eat(']')) return true;
      for (;;) {
        // Elements inherit the flag of the array, so {"name":["hi"]} is searched.
        if (!value(depth + 1, searchable)) return false;
        if (found_) return true;
        if (scan_.eat(']')) return true;
        if (!scan_.eat(',')) return false;
      }
    }
    if (scan_.at('"')) {
      std::string_view text;
      if (!next_string(searchable, text, text_)) return false;
      if (searchable && contains_folded(text, needle_)) found_ = true;
      return true;
    }
    // Numbers, true, false and null are stepped over. An empty token means the value is missing,
    // as in {"body":}.
    return !scan_.scalar().empty();
  }

  BodyScanner scan_;
  std::string_view needle_;
  // Decoding buffers shared by all levels of the recursion; a view into one holds only until the
  // next escaped string is decoded into it.
  std::string key_;
  std::string text_;
  bool found_ = false;
};

void sql_text_has(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The text is asked for before its byte count, so that the count is that of the UTF-8 form.
  // Passing the length along avoids relying on a terminator.
  const auto* body = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int body_len = sqlite3_value_bytes(argv[0]);
  const auto* needle = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const int needle_len = sqlite3_value_bytes(argv[1]);
  // SQL NULL arrives as a null pointer and counts as no match, giving 0 rather than NULL.
  if (!body || !needle) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const bool hit = message_text_contains(std::string_view(body, static_cast<std::size_t>(body_len)),
                                         std::string_view(needle, static_cast<std::size_t>(needle_len)));
  sqlite3_result_int(ctx, hit ? 1 : 0);
}

void sql_gram_id(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* body = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int body_len = sqlite3_value_bytes(argv[0]);
  if (!body) {
    sqlite3_result_null(ctx);
    return;
  }
  auto id = message_gram_id_text(std::string_view(body, static_cast<std::size_t>(body_len)));
  if (!id) {
    sqlite3_result_null(ctx);
    return;
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy, needed because `id` is destroyed on return.
  sqlite3_result_text64(ctx, id->data(), id->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Accepts digits only: "12" passes, while "-1", "1.0", "1e3" and null do not.
bool is_decimal_integer(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace message_text_detail

bool message_text_contains(std::string_view body, std::string_view needle_lower) {
  return message_text_detail::TextSearch(body, needle_lower).run();
}

// Ends at the first top-level "gramId", so a later duplicate is not looked at. A string value is
// returned decoded, without a check that it is made of digits.
std::optional<std::string> message_gram_id_text(std::string_view body) {
  message_text_detail::BodyScanner scan(body);
  if (!scan.eat('{')) return std::nullopt;
  if (scan.eat('}')) return std::nullopt;
  std::string key;
  std::string text;
  for (;;) {
    if (!scan.string(key) || !scan.eat(':')) return std::nullopt;
    const bool wanted = key == "gramId";
    if (scan.at('"')) {
      if (!scan.string(text)) return std::nullopt;
      if (wanted) return text;
    } else if (scan.at('{') || scan.at('[')) {
      if (wanted) return std::nullopt;
      // Skip a nested value by bracket counting, minding strings.
      int depth = 0;
      // The first pass eats the opening bracket and raises depth to 1; the loop ends when it is
      // back at 0. With {"a":{"gramId":5},"gramId":7} the inner member is passed over and the
      // answer is 7.
      do {
        // Strings are taken whole, so that brackets inside them are not counted.
        if (scan.at('"')) {
          if (!scan.string(text)) return std::nullopt;
          continue;
        }
        if (scan.eat('{') || scan.eat('[')) {
          ++depth;
        } else if (scan.eat('}') || scan.eat(']')) {
          --depth;
        } else if (scan.eat(',') || scan.eat(':')) {
        } else if (scan.scalar().empty()) {
          // Reached when the text ends inside the nested value; returning here keeps the loop from
          // spinning without progress.
          return std::nullopt;
        }
      } while (depth > 0);
    } else {
      const std::string_view token = scan.scalar();
      if (token.empty()) return std::nullopt;
      if (wanted) {
        if (!message_text_detail::is_decimal_integer(token)) return std::nullopt;
        return std::string(token);
      }
    }
    if (scan.eat('}')) return std::nullopt;
    if (!scan.eat(',')) return std::nullopt;
  }
}

// Stops at the first failed registration and returns its status, in which case msg_gram_id is not
// registered either. The argument counts given here are what lets the wrappers index argv without
// checking.
base::Status define_message_functions(Database& db) {
  if (auto ok = db.define_function("msg_text_has", 2, &message_text_detail::sql_text_has); !ok) return ok;
  return db.define_function("msg_gram_id", 1, &message_text_detail::sql_gram_id);
}

}  // namespace app::local_store
