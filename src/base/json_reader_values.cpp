// Reading whole values: stepping over one without building it, and building a generic value.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_release.hpp"

namespace base::json_reader_values_detail {

// Objects read as generic values find a repeated key through a hash index once they are this big.
constexpr std::size_t kIndexedObjectSize = 32;

// Releases the values of an object's members still held apart when the object's read is left.
class ReleaseMembers {
 public:
  explicit ReleaseMembers(std::vector<std::pair<std::string, Json>>& members) noexcept : members_(members) {}
  ReleaseMembers(const ReleaseMembers&) = delete;
  ReleaseMembers& operator=(const ReleaseMembers&) = delete;
  ~ReleaseMembers() {
    for (auto& member : members_) release_json(member.second);
  }

 private:
  std::vector<std::pair<std::string, Json>>& members_;
};

// Releases the values of a list when its read is left.
class ReleaseValues {
 public:
  explicit ReleaseValues(std::vector<Json>& values) noexcept : values_(values) {}
  ReleaseValues(const ReleaseValues&) = delete;
  ReleaseValues& operator=(const ReleaseValues&) = delete;
  ~ReleaseValues() {
    for (auto& value : values_) release_json(value);
  }

 private:
  std::vector<Json>& values_;
};

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace base::json_reader_values_detail

namespace base {

// Steps over one value of any depth with a stack of open brackets instead of recursion.
bool JsonReader::skip_value() {
  frames_.clear();
  char enclosing = 0;
  for (;;) {
    const int c = skip_whitespace();
    char frame = 0;
    switch (c) {
      case -1:
        return fail_at_next(json_syntax::kEofValue);
      case 'n':
        ++p_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++p_;
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        if (enclosing) frames_.push_back(enclosing);
        // frames_ and this bracket are the open containers, as enter() would count them.
        if (bounded_skip_ && static_cast<int>(frames_.size()) + 1 >= depth_left_)
          return fail_at_next(json_syntax::kRecursion);
        enclosing = 0;
        ++p_;
        frame = static_cast<char>(c);
        break;
      default: {
        if (c != '-' && !json_reader_values_detail::is_digit(c))
          return fail_at_next(json_syntax::kExpectedValue);
        if (!skip_number()) return false;
      }
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!frames_.empty()) {
      frame = frames_.back();
      frames_.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    for (;;) {
      const int d = skip_whitespace();
      if (d == ',' && accept_comma) {
        ++p_;
        // What the container readers say after a comma (next_element(), next_key()).
        const int after = skip_whitespace();
        if (after == (frame == '[' ? ']' : '}')) return fail_at_next(json_syntax::kTrailingComma);
        if (after == -1 && frame == '{') return fail_at_next(json_syntax::kEofValue);
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++p_;
        if (frames_.empty()) return true;
        frame = frames_.back();
        frames_.pop_back();
        accept_comma = true;
        continue;
      }
      if (d == -1) return fail_at_next(frame == '[' ? json_syntax::kEofList : json_syntax::kEofObject);
      if (accept_comma)
        return fail_at_next(frame == '[' ? json_syntax::kExpectedListCommaOrEnd
                                         : json_syntax::kExpectedObjectCommaOrEnd);
      break;
    }
    if (frame == '{') {
      const int k = skip_whitespace();
      if (k == -1) return fail_at_next(json_syntax::kEofObject);
      if (k != '"') return fail_at_next(json_syntax::kKeyMustBeString);
      ++p_;
      if (!skip_string()) return false;
      const int colon = skip_whitespace();
      if (colon == -1) return fail_at_next(json_syntax::kEofObject);
      if (colon != ':') return fail_at_next(json_syntax::kExpectedColon);
      ++p_;
    }
    enclosing = frame;
  }
}

template <bool KeepRepeatedKeys>
bool JsonReader::read_any(Json& out) {
  const int c = skip_whitespace();
  switch (c) {
    case -1:
      return fail_at_next(json_syntax::kEofValue);
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      out = false;
      return true;
    case '"': {
      ++p_;
      std::string_view text;
      if (!parse_string(text)) return false;
      out = std::string(text);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      out = Json(Json::value_t::array);
      auto& array = *out.get_ptr<Json::array_t*>();
      bool first = true;
      for (;;) {
        bool present;
        if (!next_element(first, present)) return false;
        if (!present) break;
        array.emplace_back();
        if (!read_any<KeepRepeatedKeys>(array.back())) return false;
      }
      leave();
      return end_seq();
    }
    case '{': {
      if (!enter()) return false;
      out = Json(Json::value_t::object);
      // The members are gathered apart and moved in once all are read: the object's own storage
      // copies every member already read each time it grows (its keys are const), and a copy
      // dropped when memory runs out is destroyed by a destructor that allocates.
      std::vector<std::pair<std::string, Json>> members;
      json_reader_values_detail::ReleaseMembers release(members);
      std::unordered_map<std::string, std::size_t> index;  // only for big objects
      bool first = true;
      for (;;) {
        bool present;
        std::string_view key_view;
        if (!next_key(first, present, key_view)) return false;
        if (!present) break;
        std::string key(key_view);
        if (!parse_colon()) return false;
        if constexpr (!KeepRepeatedKeys) {
          // A repeated key replaces the value and keeps its first place.
          std::size_t at = members.size();
          if (members.size() < json_reader_values_detail::kIndexedObjectSize) {
            for (std::size_t k = 0; k < members.size(); ++k) {
              if (members[k].first == key) {
                at = k;
                break;
              }
            }
          } else {
            if (index.empty()) {
              for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
            }
            auto found = index.find(key);
            if (found != index.end())
              at = found->second;
            else
              index.emplace(key, members.size());
          }
          if (at != members.size()) {
            Json value;
            ReleaseJsonOnFailure release_value(value);
            if (!read_any<KeepRepeatedKeys>(value)) return false;
            release_json(members[at].second);
            members[at].second = std::move(value);
            continue;
          }
        }
        members.emplace_back(std::move(key), Json());
        if (!read_any<KeepRepeatedKeys>(members.back().second)) return false;
      }
      leave();
      auto& object = *out.get_ptr<Json::object_t*>();
      object.reserve(members.size());
      for (auto& member : members) object.emplace_back(std::move(member.first), std::move(member.second));
      return end_map();
    }
    default: {
      if (c != '-' && !json_reader_values_detail::is_digit(c))
        return fail_at_next(json_syntax::kExpectedValue);
      JsonNumber n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case JsonNumber::Kind::Unsigned:
          out = n.u;
          break;
        case JsonNumber::Kind::Signed:
          out = n.i;
          break;
        case JsonNumber::Kind::Float:
          out = n.f;
          break;
      }
      return true;
    }
  }
}

// A value left half built, by a failed allocation or by text that is no value, is released
// without allocating: a read that fails leaves `out` null.
bool JsonReader::read_value(Json& out) {
  ReleaseJsonOnFailure release(out);
  if (read_any<false>(out)) return true;
  release_json(out);
  return false;
}

bool JsonReader::read_content(Json& out) {
  ReleaseJsonOnFailure release(out);
  if (read_any<true>(out)) return true;
  release_json(out);
  return false;
}

void json_reader_detail::release_refused(Json& value) noexcept { release_json(value); }

void json_reader_detail::release_refused(std::vector<Json>& values) noexcept {
  for (Json& value : values) release_json(value);
}

JsonResult<Json> decode_json_value(JsonReader& reader) {
  Json out;
  if (!reader.read_value(out)) return std::unexpected(reader.take_error());
  return out;
}

bool nests_within_budget(const Json& value, int budget) {
  // Containers still to look into, each with the levels it opens (itself included).
  std::vector<std::pair<const Json*, int>> open;
  if (value.is_structured()) open.emplace_back(&value, 1);
  while (!open.empty()) {
    const auto [container, level] = open.back();
    open.pop_back();
    if (level >= budget) return false;
    for (const Json& inner : *container) {
      if (inner.is_structured()) open.emplace_back(&inner, level + 1);
    }
  }
  return true;
}

JsonResult<std::vector<Json>> decode_json_value_list(JsonReader& reader) {
  const int c = reader.peek_value();
  if (c == -1) return std::unexpected(reader.take_error());
  if (c != '[') {
    reader.fail_invalid_type("a sequence");
    return std::unexpected(reader.take_error());
  }
  std::vector<Json> out;
  // The values read go without allocating when the list fails (a list returned is moved out).
  json_reader_values_detail::ReleaseValues release(out);
  if (!reader.enter()) return std::unexpected(reader.take_error());
  bool first = true;
  for (;;) {
    bool present;
    if (!reader.next_element(first, present)) return std::unexpected(reader.take_error());
    if (!present) break;
    out.emplace_back();
    if (!reader.read_value(out.back())) return std::unexpected(reader.take_error());
  }
  reader.leave();
  if (!reader.end_seq()) return std::unexpected(reader.take_error());
  return out;
}

}  // namespace base
