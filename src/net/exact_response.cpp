/*
 * Splits a complete HTTP/1.1 response into status and body text. The header block is cut at the
 * first blank line and searched line by line. The body then follows chunked framing if announced,
 * else a usable length, else everything that arrived. All helpers work on views into the caller's
 * bytes, and only results are copied.
 */
#include "net/exact_response.hpp"

#include <algorithm>
#include <limits>

#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace net {

namespace exact_response_detail {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// ASCII only and independent of the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from the second text as
  // the first one has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Unsigned number in `base` (10 or 16), a leading "+" allowed; nothing on any other text or on
// overflow of `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Tested before multiplying, so the value never wraps. With max 65535 and base 10, 6553
    // followed by 5 passes (65530 / 10 = 6553), while 6553 followed by 6 is refused (65529 / 10 =
    // 6552).
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// One line of the block at a time; a CR before the LF is dropped.
template <class F>
void for_each_line(std::string_view block, F&& f) {
  while (true) {
    const std::size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The callback returns true to stop. A last line without LF is still delivered, and an empty
    // block yields one empty line.
    if (f(line)) return;
    if (lf == std::string_view::npos) return;
    block.remove_prefix(lf + 1);
  }
}

std::uint16_t status_of(std::string_view header_block) {
  std::string_view first;
  for_each_line(header_block, [&](std::string_view line) {
    first = line;
    return true;
  });
  // The second piece between runs of white space.
  std::size_t at = first.find_first_not_of(kSpace);
  if (at == std::string_view::npos) return 0;
  at = first.find_first_of(kSpace, at);
  if (at == std::string_view::npos) return 0;
  at = first.find_first_not_of(kSpace, at);
  if (at == std::string_view::npos) return 0;
  const std::string_view piece = first.substr(at, first.find_first_of(kSpace, at) - at);
  return static_cast<std::uint16_t>(
      parse_unsigned(piece, 10, std::numeric_limits<std::uint16_t>::max()).value_or(0));
}

// Each round consumes one chunk: for "3", CRLF, "abc", CRLF the size line ends at 1 and the view
// advances by 1 + 2 + 3 + 2 = 8 bytes.
base::Result<std::string> dechunk(base::ByteView rest) {
  std::string body;
  for (;;) {
    const std::string_view text = base::as_text(rest);
    const std::size_t crlf = text.find("\r\n");
    if (text.size() < 2 || crlf == std::string_view::npos)
      return base::fail("分块不完整", base::ErrorKind::Parse);
    const std::string_view size_line = text.substr(0, crlf);
    if (!base::is_valid_utf8(size_line)) return base::fail("分块长度无效", base::ErrorKind::Parse);
    // Anything from ";" on is a chunk extension and is ignored.
    const auto size = parse_unsigned(trim(size_line.substr(0, size_line.find(';'))), 16,
                                     std::numeric_limits<std::uint64_t>::max());
    if (!size) return base::fail("分块长度无效", base::ErrorKind::Parse);
    // The zero chunk ends the body; trailer lines after it are not read.
    if (*size == 0) return body;
    const std::string_view after = text.substr(crlf + 2);
    // Subtracting 2 from the available size, rather than adding 2 to the announced one, keeps a
    // size near the 64-bit maximum from wrapping; the first test keeps the subtraction itself from
    // wrapping.
    if (after.size() < 2 || after.size() - 2 < *size) return base::fail("分块被截断", base::ErrorKind::Parse);
    body.append(after.substr(0, *size));
    if (after.substr(*size, 2) != "\r\n") return base::fail("分块格式不对", base::ErrorKind::Parse);
    rest = rest.subspan(crlf + 2 + *size + 2);
  }
}

}  // namespace exact_response_detail

std::optional<std::string> response_header_value(std::string_view header_block, std::string_view name) {
  using namespace exact_response_detail;
  std::optional<std::string> found;
  for_each_line(header_block, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(line.substr(0, colon), name)) return false;
    found = std::string(trim(line.substr(colon + 1)));
    return true;
  });
  return found;
}

base::Result<RegistryResponse> registry_parse_response(base::ByteView raw) {
  using namespace exact_response_detail;
  const std::string_view text = base::as_text(raw);
  const std::size_t end = text.find("\r\n\r\n");
  if (raw.size() < 4 || end == std::string_view::npos)
    return base::fail("响应不完整", base::ErrorKind::Parse);
  const std::string_view header_block = text.substr(0, end);
  if (!base::is_valid_utf8(header_block)) return base::fail("响应头不是文本", base::ErrorKind::Parse);
  const base::ByteView rest = raw.subspan(end + 4);

  RegistryResponse response;
  response.status = status_of(header_block);
  std::string encoding = response_header_value(header_block, "transfer-encoding").value_or("");
  std::transform(encoding.begin(), encoding.end(), encoding.begin(), lower);
  // A substring match, so "gzip, chunked" counts too. Chunked framing takes precedence over any
  // length header.
  if (encoding.find("chunked") != std::string::npos) {
    auto body = dechunk(rest);
    if (!body) return std::unexpected(std::move(body.error()));
    // Repaired after the chunks are joined, so a character split between two chunks survives.
    response.body = base::lossy_utf8(base::as_bytes(*body));
    return response;
  }
  base::ByteView body = rest;
  if (auto length = response_header_value(header_block, "content-length")) {
    // A length that is no number is ignored. One larger than what arrived is capped: 100 announced
    // with 40 bytes present gives 40.
    if (auto n = parse_unsigned(*length, 10, std::numeric_limits<std::uint64_t>::max())) {
      body = rest.first(static_cast<std::size_t>(std::min<std::uint64_t>(*n, rest.size())));
    }
  }
  response.body = base::lossy_utf8(body);
  return response;
}

}  // namespace net
