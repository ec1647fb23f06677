/*
 * Brings raw ids to one canonical spelling by trimming, checking and lowering them, so that two
 * spellings of a key compare equal. User and conversation keys share one hexadecimal rule, record
 * ids have a wider alphabet, and nullopt means the id was refused.
 */
#include "app/local_store/store_keys.hpp"

#include <cstdint>

namespace app::local_store {

namespace store_keys_detail {

constexpr std::size_t kMaxKeyBytes = 128;

// Explicit ASCII ranges keep the answer independent of the locale and make every byte above 127
// fail.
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

std::optional<std::string> normalize_user_key(std::string_view user) {
  return store_keys_detail::normalize_hex_key(user);
}

std::optional<std::string> normalize_conv_key(std::string_view conv) {
  return store_keys_detail::normalize_hex_key(conv);
}

std::optional<std::string> normalize_record_id(std::string_view id) {
  const std::string_view trimmed = trim_unicode_space(id);
  if (trimmed.empty() || trimmed.size() > store_keys_detail::kMaxKeyBytes) return std::nullopt;
  // Case is dropped only for pure hex: "CAFE" becomes "cafe", while "Note-1" keeps its capital
  // because N is no hex digit.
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
  // Nothing is trimmed here: 64 digits and a trailing space are 65 bytes and fail.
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
