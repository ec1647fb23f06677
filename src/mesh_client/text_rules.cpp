/*
 * Trims, filters and parses short texts without changing the caller's own, and clamps the wall
 * clock to an unsigned value.
 */
#include "mesh_client/text_rules.hpp"

#include <algorithm>
#include <chrono>

#include "base/clock.hpp"
#include "base/utf8.hpp"

namespace mesh_client {

namespace text_rules_detail {}  // namespace text_rules_detail

std::string_view trim_unicode(std::string_view text) { return base::trim_unicode_space(text); }

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

base::Result<p2p::NodeId> parse_entity_id(std::string_view text) {
  const std::string_view hex = trim_unicode(text);
  // The length is taken after trimming and keeps the indexing below in range: the last of the 32
  // bytes reads digits 62 and 63.
  if (hex.size() != 64) return base::fail(kEntityIdLengthText, base::ErrorKind::InvalidInput);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  p2p::NodeId out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::fail(kEntityIdHexText, base::ErrorKind::InvalidInput);
    // The first digit is the high half: "aF" gives 10 and 15, so 0xAF.
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::vector<std::string> drop_blank_strings(std::vector<std::string> list) {
  // Trimming only decides here: " a " stays with its spaces, " " goes.
  std::erase_if(list, [](const std::string& entry) { return trim_unicode(entry).empty(); });
  return list;
}

std::uint64_t now_ms() {
  const std::int64_t ms = base::now_unix_millis();
  // Cast directly, -1 would wrap to the largest 64-bit value, a time far in the future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace mesh_client
