// Hex and base64 text forms of byte strings.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace base {

// Lower-case hex, two digits per byte.
std::string hex_encode(ByteView bytes);

// Accepts upper- and lower-case digits; odd length or any other character is an
// ErrorKind::Parse error.
Result<Bytes> hex_decode(std::string_view text);

// Standard alphabet (RFC 4648 section 4) with "=" padding.
std::string base64_encode(ByteView bytes);

// Strict: length a multiple of 4, padding only at the end, no blanks or line breaks,
// and unused bits of the last character zero. Failures are ErrorKind::Parse.
Result<Bytes> base64_decode(std::string_view text);

// URL- and file-name-safe alphabet (RFC 4648 section 5), no padding.
std::string base64url_encode(ByteView bytes);

// Strict like base64_decode; "=" is not accepted.
Result<Bytes> base64url_decode(std::string_view text);

}  // namespace base
