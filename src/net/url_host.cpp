/*
 * Turns the host text of a URL into an IPv4 or IPv6 address, a domain or an opaque name, and
 * formats addresses as text. parse_host chooses by form: brackets mean IPv6, other schemes keep an
 * opaque name, and the rest is percent-decoded, mapped to ASCII and only then tested for being an
 * IPv4 address. That order matters, because escapes and Unicode digits can hide a number. The Url
 * is written only once a host has passed its checks.
 */
#include "net/url_host.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace net {

namespace url_host_detail {

using url_chars::hex_value;
using url_chars::is_digit;
using url_chars::is_hex;
using url_chars::lower;

// Used for opaque hosts. A "%" is kept, so escapes already in the host are not escaped again.
std::string c0_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Decodes once only: "%2541" becomes "%41", not "A". Malformed escapes stay, and their "%" later
// makes parse_host refuse the name.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal; nullopt when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A lone "0" does not get here, as it keeps radix 10.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (unsigned char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    // A digit outside the radix spoils the part: "08" is octal and therefore not a number.
    if (digit < 0) return std::nullopt;
    value = value * radix + digit;
    // Holding the value at 2^40 keeps a long digit string from wrapping round to a small, valid
    // number, and still exceeds each limit in parse_ipv4.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;  // far out of range already
  }
  return value;
}

// Returns at least one part, an empty one for empty text, so callers may use back() at once. The
// views point into the given text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a name must be an IPv4 address. Only the last label counts, after one trailing
// dot is ignored: "a.1" must parse as IPv4 and so fails, while "1.a" is a name.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return is_hex(c); });
  return false;
}

base::Result<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return base::fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return base::fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return base::fail("invalid IPv4 address");
  // The last number fills all the bytes the others leave. With two parts the limit is 2^24, with
  // four it is 2^8.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    return base::fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // For "127.1" this adds 127 << 24 to 1, which is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

base::Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  auto bad = [] { return base::fail("invalid IPv6 address"); };
  std::array<std::uint16_t, 8> address{};
  // The index of the next 16-bit piece to fill; compress is the index just after the "::", or -1
  // while none was seen.
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    // The "::" takes up one zero piece itself, so it always stands for at least one.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      // A second "::" would leave the lengths of both gaps open.
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // The digits just read as hexadecimal belong to a dotted decimal tail, so go back and read
      // them again.
      p -= length;
      // The tail fills two pieces, so at most six may come before it.
      if (piece > 6) return bad();
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return bad();
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return bad();
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int n = at(p) - '0';
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return bad();
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon may not end the address; in "1::" the second colon follows here, so that
      // passes.
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces after the "::" to the end, last one first, leaving zeros in the gap. For
    // "::1" piece is 2 and compress is 1, so one swap takes the 1 from index 1 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return address;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Also refuses "%", which after decoding can only be a literal percent sign, and the remaining
// control characters.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// UTS #46 as browsers apply it to URL hosts: non-transitional, CheckBidi and CheckJoiners on,
// CheckHyphens and UseSTD3ASCIIRules off, no DNS length check. ICU always reports hyphen and
// length findings; they are dropped below. The object is immutable and shared by all threads.
const UIDNA* url_uts46() {
  // Built once, on first use. If ICU cannot open it, the null pointer is kept and names that need
  // IDNA fail in domain_to_ascii.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// Plain ASCII names skip ICU and are not checked for these findings, so mapped names are not held
// to them either.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

base::Result<std::string> domain_to_ascii(std::string_view domain) {
  bool needs_idna =
      std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  std::string lowered;
  for (char c : domain) lowered += lower(c);
  if (!needs_idna) {
    // A label that is already encoded must go through ICU too, so that invalid Punycode is
    // refused.
    for (auto label : split_dots(lowered))
      if (label.starts_with("xn--")) needs_idna = true;
  }
  if (!needs_idna) return lowered;
  const UIDNA* idna = url_uts46();
  // The quarter limit keeps both the length and the buffer size below within ICU's 32-bit signed
  // lengths.
  if (!idna || domain.size() > std::numeric_limits<std::int32_t>::max() / 4)
    return base::fail("invalid international domain name");
  // The name goes in with its length: a NUL byte cannot end it early.
  std::string ascii(domain.size() * 2 + 64, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), ascii.data(),
                               static_cast<std::int32_t>(ascii.size()), &info, &status);
    // On overflow ICU reports the length it needs, so a second round with that size is enough.
    if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(length) > ascii.size()) {
      ascii.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0 || length <= 0)
      return base::fail("invalid international domain name");
    ascii.resize(static_cast<std::size_t>(length));
    break;
  }
  for (char& c : ascii) c = lower(c);
  return ascii;
}

base::Status parse_host(std::string_view input, bool not_special, Url& url) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, so the substr below has both brackets to remove.
    if (input.back() != ']') return base::fail("invalid IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return base::fail(v6.error());
    url.host_kind = UrlHostKind::Ipv6;
    url.ipv6 = *v6;
    return {};
  }
  if (not_special) {
    for (unsigned char c : input)
      if (forbidden_host_char(c)) return base::fail("invalid domain character");
    url.host_kind = input.empty() ? UrlHostKind::Empty : UrlHostKind::Opaque;
    url.host_name = c0_encode(input);
    return {};
  }
  std::string domain = percent_decode(input);
  // A forbidden character stays forbidden through IDNA (mapping touches no ASCII but letters),
  // so it is refused before; the check after catches characters that map to one.
  for (unsigned char c : domain)
    if (forbidden_domain_char(c)) return base::fail("invalid domain character");
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return base::fail(ascii.error());
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return base::fail("invalid domain character");
  // Tested on the mapped name, so full-width digits count as digits and "0x7f.1" becomes an
  // address.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return base::fail(v4.error());
    url.host_kind = UrlHostKind::Ipv4;
    url.ipv4 = *v4;
    return {};
  }
  url.host_kind = UrlHostKind::Domain;
  url.host_name = std::move(*ascii);
  return {};
}

}  // namespace url_host_detail

base::Status parse_url_host(std::string_view input, bool not_special, Url& url) {
  return url_host_detail::parse_host(input, not_special, url);
}

std::string format_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

std::string format_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Starting at 1 means a single zero piece is never shortened; the strict comparison below picks
  // the first of equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before has already written one colon, so a second completes the "::"; at the
      // start both are needed. 2001:db8:0:0:0:0:0:1 gives "2001:db8::1".
      out += i == 0 ? "::" : ":";
      // One less than the run, as the loop adds the last step.
      i += best_len - 1;
      continue;
    }
    std::string piece;
    std::uint16_t v = a[i];
    // Runs at least once, so a zero piece prints as "0"; leading zeros never appear.
    do {
      piece.insert(piece.begin(), hex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace net
