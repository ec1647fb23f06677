// The PKCE challenge, the state text and the event-stream size guard.
#include <gtest/gtest.h>

#include "agent/mcp/oauth_helpers.hpp"

namespace {

using namespace agent::mcp;

// Checks the small OAuth helpers against fixed expectations: the challenge derived from a
// verifier, lower-case hex text, the random state, and the guard that bounds one server-sent
// event. They need neither a runtime nor a network. The guard keeps state between chunks, so each
// case gets a fresh one.
TEST(OAuthHelpers, PkceHexAndState) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A SHA-256 digest has 32 bytes whatever the input, which is 43 characters of base64url without
  // padding.
  EXPECT_EQ(pkce_challenge("").size(), 43u);
  const std::uint8_t bytes[] = {0, 10, 171, 255};
  EXPECT_EQ(lower_hex_text(base::ByteView(bytes, 4)), "000aabff");
  EXPECT_EQ(lower_hex_text({}), "");
  for (int i = 0; i < 20; ++i) {
    const std::string state = oauth_state_new();
    ASSERT_EQ(state.size(), 64u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The state has the shape of two version 4 UUIDs without hyphens: the version digit is at 12
    // and 32 + 12, the variant digit at 16 and 32 + 16.
    EXPECT_EQ(state[12], '4');
    EXPECT_EQ(state[44], '4');
    EXPECT_NE(std::string("89ab").find(state[16]), std::string::npos);
    EXPECT_NE(std::string("89ab").find(state[48]), std::string::npos);
  }
}

TEST(OAuthHelpers, EventStreamSizeGuard) {
  struct Case {
    std::vector<std::string> chunks;
    bool passes;
  };
  const std::string nine(9, 'x');
  // With a limit of 10, a line end counts as one byte, a blank line starts a new count, and a
  // finished comment line is not counted.
  const std::vector<Case> cases = {
      {{nine + "\n\n"}, true},
      {{std::string(10, 'x')}, true},
      {{std::string(10, 'x') + "\n"}, false},
      {{std::string(11, 'x')}, false},
      {{std::string(8, 'x') + "\n\n" + std::string(8, 'x') + "\n\n"}, true},
      {{":" + std::string(20, 'c')}, false},
      {{":ccc\n" + nine + "\n"}, true},
      // CR at a chunk's end and LF at the next one's start are one line end.
      {{"aaaa\r", "\nbbbb\r", "\n"}, true},
      {{"aaaa\r", "\r", "bbbbbbbbbbb"}, false},
      {{"aaaa\r", "\r", "bbbbbbbbb\n"}, true},
      {{"aaaa\n", "bbbb\r", "c\n"}, false},
  };
  for (const auto& c : cases) {
    EventStreamSizeGuard guard(10);
    bool ok = true;
    // Once a chunk is refused, the short circuit keeps the rest from being fed.
    for (const auto& chunk : c.chunks) ok = ok && guard.feed(base::as_bytes(chunk));
    EXPECT_EQ(ok, c.passes) << c.chunks.front();
  }
  EXPECT_EQ(event_too_large_text(16777216), "SSE 单事件超过 16777216 字节上限");
}

}  // namespace
