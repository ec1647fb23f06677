// Small helpers of the OAuth sign-in and the streamable HTTP transport: the PKCE challenge, the
// "state" text, and the guard that refuses a server-sent event growing past a byte limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace agent::mcp {

// S256 (RFC 7636): unpadded base64url of the SHA-256 of the verifier; 43 characters.
std::string pkce_challenge(std::string_view verifier);

// Two lower-case hexadecimal digits per byte, nothing between them.
std::string lower_hex_text(base::ByteView bytes);

// The 32 bytes of two fresh version-4 UUIDs as lower_hex_text: 64 characters.
std::string oauth_state_new();

// Counts the bytes of the current event of a server-sent event stream, one byte per line end; a
// comment line counts only while it is read.
class EventStreamSizeGuard {
 public:
  explicit EventStreamSizeGuard(std::uint64_t limit) : limit_(limit) {}
  // False at the first byte that takes the event past the limit; the caller then stops reading.
  bool feed(base::ByteView chunk);

 private:
  std::uint64_t limit_;
  std::uint64_t event_bytes_ = 0;
  std::uint64_t line_bytes_ = 0;
  bool line_is_comment_ = false;
  bool after_cr_ = false;
};

// "SSE 单事件超过 {limit} 字节上限"
std::string event_too_large_text(std::uint64_t limit);

}  // namespace agent::mcp
