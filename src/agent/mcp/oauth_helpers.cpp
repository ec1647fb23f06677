/*
 * Derives the PKCE challenge and the state text for the sign-in, and meters a server-sent event
 * stream so that one event cannot grow without bound. The guard keeps its counts between calls, so
 * one instance must see a stream's chunks in order.
 */
#include "agent/mcp/oauth_helpers.hpp"

#include <limits>

#include "base/encoding.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"

namespace agent::mcp {

std::string pkce_challenge(std::string_view verifier) {
  // The hash covers the verifier's text as sent, not the bytes it encodes.
  const auto digest = crypto::sha256(base::as_bytes(verifier));
  return base::base64url_encode(base::ByteView(digest.data(), digest.size()));
}

std::string lower_hex_text(base::ByteView bytes) { return base::hex_encode(bytes); }

std::string oauth_state_new() {
  std::string state;
  for (int i = 0; i < 2; ++i) {
    for (const char c : crypto::random_uuid_v4())
      if (c != '-') state.push_back(c);
  }
  return state;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

bool EventStreamSizeGuard::feed(base::ByteView chunk) {
  for (const std::uint8_t byte : chunk) {
    // CR LF is one line end even when a chunk boundary splits it; otherwise the LF would pass for
    // an empty line and reset the count.
    if (after_cr_) {
      after_cr_ = false;
      if (byte == '\n') continue;
    }
    if (byte == '\n' || byte == '\r') {
      if (line_bytes_ > 0) {
        if (!line_is_comment_) event_bytes_ = saturating_add(event_bytes_, saturating_add(line_bytes_, 1));
        line_bytes_ = 0;
        line_is_comment_ = false;
        if (event_bytes_ > limit_) return false;
      } else {
        event_bytes_ = 0;
        line_is_comment_ = false;
      }
      if (byte == '\r') after_cr_ = true;
      continue;
    }
    if (line_bytes_ == 0) line_is_comment_ = byte == ':';
    line_bytes_ = saturating_add(line_bytes_, 1);
    // With a limit of 10, "data: a" and its line end count 8, so the third byte of the next line
    // makes 11 and is refused.
    if (saturating_add(event_bytes_, line_bytes_) > limit_) return false;
  }
  return true;
}

std::string event_too_large_text(std::uint64_t limit) {
  return "SSE 单事件超过 " + std::to_string(limit) + " 字节上限";
}

}  // namespace agent::mcp
