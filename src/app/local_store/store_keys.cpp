#include "app/local_store/store_keys.hpp"

#include <cstdint>

namespace app::local_store {

namespace store_keys_detail {

constexpr std::size_t kMaxKeyBytes = 128;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the code point starting at `i`; 0 length when the bytes are not valid UTF-8.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  if ((b0 & 0xe0) == 0xc0)
    len = 2, out = b0 & 0x1f;
  else if ((b0 & 0xf0) == 0xe0)
    len = 3, out = b0 & 0x0f;
  else if ((b0 & 0xf8) == 0xf0)
    len = 4, out = b0 & 0x07;
  else
    return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    out = (out << 6) | (b & 0x3f);
  }
  return len;
}

// Length of the white-space code point that ends at `end` (exclusive), or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto b = static_cast<std::uint8_t>(s[end - len]);
    if ((b & 0xc0) == 0x80) continue;  // continuation byte: look further back
    char32_t c = 0;
    if (decode_at(s, end - len, c) != len) return 0;
    return is_white_space(c) ? len : 0;
  }
  return 0;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::string> normalize_hex_key(std::string_view raw) {
  const std::string_view trimmed = trim_unicode_space(raw);
  if (trimmed.empty() || trimmed.size() > kMaxKeyBytes) return std::nullopt;
  for (char c : trimmed)
    if (!is_hex_digit(c)) return std::nullopt;
  return ascii_lower(trimmed);
}

}  // namespace store_keys_detail

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = store_keys_detail::decode_at(text, begin, c);
    if (len == 0 || !store_keys_detail::is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = store_keys_detail::space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> normalize_user_key(std::string_view user) {
  return store_keys_detail::normalize_hex_key(user);
}

std::optional<std::string> normalize_conv_key(std::string_view conv) {
  return store_keys_detail::normalize_hex_key(conv);
}

std::optional<std::string> normalize_record_id(std::string_view id) {
  const std::string_view trimmed = trim_unicode_space(id);
  if (trimmed.empty() || trimmed.size() > store_keys_detail::kMaxKeyBytes) return std::nullopt;
  bool all_hex = true;
  for (char c : trimmed) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == ':' || c == '.';
    if (!allowed) return std::nullopt;
    all_hex = all_hex && store_keys_detail::is_hex_digit(c);
  }
  return all_hex ? ascii_lower(trimmed) : std::string(trimmed);
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!store_keys_detail::is_hex_digit(c)) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace app::local_store
