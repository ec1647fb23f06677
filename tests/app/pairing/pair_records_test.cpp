// The pairing messages' JSON forms: exact compact output, what readers accept and the errors of
// what they refuse, and a ticket read while memory runs out.
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "app/pairing/pair_records.hpp"
#include "support/allocation_sweep.hpp"
#include "support/failing_allocation.hpp"
#include "support/temp_dir.hpp"

namespace pair_records_test {

using namespace app::pairing;

// Folds success into the text "ok", so one table can hold accepted and refused inputs side by
// side.
std::string request_error(std::string_view text) {
  auto r = decode_request(base::as_bytes(text));
  return r ? std::string("ok") : r.error().message;
}

TEST(PairRecords, WritesCompactJsonInFixedOrder) {
  // The timestamp does not fit in 32 bits, so a narrowing of `ts` on the way out would show here.
  const Request request{2, "00ff", "aa", "laptop", "ann@example.org", 1700000000000, "bb"};
  EXPECT_EQ(
      encode_request(request),
      R"({"v":2,"rid":"00ff","xpk":"aa","device":"laptop","name":"ann@example.org","ts":1700000000000,"dk":"bb"})");
  // The ticket is written flat: the request's members come first in their own order and `eph`
  // follows them, with no nested object.
  EXPECT_EQ(
      encode_ticket(Ticket{request, "cc"}),
      R"({"v":2,"rid":"00ff","xpk":"aa","device":"laptop","name":"ann@example.org","ts":1700000000000,"dk":"bb","eph":"cc"})");
  EXPECT_EQ(encode_offer(Offer{1, "r", "k"}), R"({"v":1,"rid":"r","xpk":"k"})");
  // The ciphertext goes out as an array of byte values, not as encoded text.
  EXPECT_EQ(encode_pair_grant(PairGrant{1, "r", {17, 240, 3}}), R"({"v":1,"rid":"r","ct":[17,240,3]})");
  EXPECT_EQ(encode_deny(Deny{1, "r"}), R"({"v":1,"rid":"r"})");
  // A missing seed leaves its member out altogether instead of writing null.
  EXPECT_EQ(encode_grant_body(GrantBody{"c", std::nullopt}), R"({"cert":"c"})");
  EXPECT_EQ(encode_grant_body(GrantBody{"c", "5e"}), R"({"cert":"c","seed":"5e"})");
}

TEST(PairRecords, RoundTrips) {
  // The timestamp is the largest 64-bit unsigned value. A pass through a signed integer or a
  // double would not bring it back unchanged.
  const Request request{2, "r", "k", "d", "n", 18446744073709551615ull, "dk"};
  EXPECT_EQ(*decode_request(base::as_bytes(encode_request(request))), request);
  const Ticket ticket{request, "e"};
  EXPECT_EQ(*decode_ticket(base::as_bytes(encode_ticket(ticket))), ticket);
  EXPECT_EQ(*decode_offer(base::as_bytes(encode_offer({1, "r", "x"}))), (Offer{1, "r", "x"}));
  EXPECT_EQ(*decode_pair_grant(base::as_bytes(encode_pair_grant({1, "r", {0, 255}}))),
            (PairGrant{1, "r", {0, 255}}));
  EXPECT_EQ(*decode_deny(base::as_bytes(encode_deny({1, "r"}))), (Deny{1, "r"}));
}

TEST(PairRecords, RequestReaderAcceptsAndRefuses) {
  struct Case {
    const char* json;
    std::string expect;  // "ok" or the start of the error text
  };
  // `device`, `name` and `dk` may be absent, yet null is not taken as absent. 4294967296 is one
  // past the largest u32. The array form fills fields by position: in `[2,"r","k"]` indexes 3 and
  // 4 fall back to defaults, but index 5 is `ts`, which has none, hence "invalid length 5". With
  // six elements only `dk` at index 6 is left to its default, and that is accepted.
  const std::vector<Case> cases = {
      {R"({"v":2,"rid":"r","xpk":"k","ts":1})", "ok"},
      {R"({"v":2,"rid":"r","xpk":"k","ts":1,"note":[1,{}]})", "ok"},
      {R"({"v":2,"rid":"r","xpk":"k"})", "missing field `ts`"},
      {R"({"rid":"r","xpk":"k","ts":1})", "missing field `v`"},
      {R"({"v":-1,"rid":"r","xpk":"k","ts":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"v":4294967296,"rid":"r","xpk":"k","ts":1})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":2.0,"rid":"r","xpk":"k","ts":1})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"v":2,"rid":"r","rid":"s","xpk":"k","ts":1})", "duplicate field `rid`"},
      {R"({"v":2,"rid":"r","xpk":"k","ts":1,"device":null})", "invalid type: null, expected a string"},
      {R"(["2"])", "invalid type: string \"2\", expected u32"},
      {R"([2,"r","k"])", "invalid length 5, expected struct Request with 7 elements"},
      {R"([2,"r","k","d","n",1])", "ok"},
      {R"({"v":2,"rid":"r","xpk":"k","ts":1} x)", "trailing characters"},
      {R"("text")", "invalid type: string \"text\", expected struct Request"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(request_error(c.json).starts_with(c.expect)) << c.json << " -> " << request_error(c.json);
  }
  // Shows what the absent members become: empty strings, not an error or a leftover value.
  auto minimal = decode_request(base::as_bytes(R"({"v":2,"rid":"r","xpk":"k","ts":1})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (Request{2, "r", "k", "", "", 1, ""}));
}

TEST(PairRecords, GrantAndBodyReaders) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Each element must fit a byte: 0 and 255 are the outer values accepted, -1 and 256 the nearest
  // ones refused. Text is refused even when it looks like base64.
  const std::vector<Case> grants = {
      {R"({"v":1,"rid":"r","ct":[0,255]})", true},
      {R"({"v":1,"rid":"r","ct":[256]})", false},
      {R"({"v":1,"rid":"r","ct":[-1]})", false},
      {R"({"v":1,"rid":"r","ct":"AAE="})", false},
  };
  for (const auto& c : grants)
    EXPECT_EQ(decode_pair_grant(base::as_bytes(c.json)).has_value(), c.ok) << c.json;
  auto as_string = decode_pair_grant(base::as_bytes(R"({"v":1,"rid":"r","ct":"x"})"));
  ASSERT_FALSE(as_string);
  EXPECT_TRUE(as_string.error().message.ends_with("expected a sequence")) << as_string.error().message;

  // For the seed, null and absent mean the same, unlike the request's `device`, where null is an
  // error.
  for (const char* json : {R"({"cert":"c"})", R"({"cert":"c","seed":null})"}) {
    auto body = decode_grant_body(base::as_bytes(json));
    ASSERT_TRUE(body) << json;
    EXPECT_EQ(*body, (GrantBody{"c", std::nullopt}));
  }
  EXPECT_FALSE(decode_grant_body(base::as_bytes(R"({"seed":"s"})")));
}

TEST(PairRecords, TicketReader) {
  struct Case {
    const char* json;
    std::string expect;
  };
  // `eph` may stand anywhere among the request's members, and the request's own rules still hold
  // inside a ticket: a repeated `rid` is refused, and with both `v` and `ts` missing it is `v`
  // that gets reported. The array form, which a request accepts, is refused here.
  const std::vector<Case> cases = {
      {R"({"v":2,"rid":"r","xpk":"k","ts":1,"eph":"e"})", "ok"},
      {R"({"eph":"e","v":2,"rid":"r","xpk":"k","ts":1,"extra":true})", "ok"},
      {R"({"v":2,"rid":"r","xpk":"k","ts":1})", "missing field `eph`"},
      {R"({"v":2,"rid":"r","xpk":"k","ts":1,"eph":"e","eph":"f"})", "duplicate field `eph`"},
      {R"({"v":2,"rid":"r","xpk":"k","ts":1,"eph":7})", "invalid type: integer `7`, expected a string"},
      {R"({"v":2,"rid":"r","rid":"r","xpk":"k","ts":1,"eph":"e"})", "duplicate field `rid`"},
      {R"({"rid":"r","xpk":"k","eph":"e"})", "missing field `v`"},
      {R"([2,"r","k","","",1,"","e"])", "invalid type: sequence, expected struct Ticket"},
      {R"({"v":2,"rid":"r","xpk":"k","ts":1,"eph":"e"} {})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto t = decode_ticket(base::as_bytes(c.json));
    const std::string got = t ? "ok" : t.error().message;
    EXPECT_TRUE(got.starts_with(c.expect)) << c.json << " -> " << got;
  }
  auto t = decode_ticket(base::as_bytes(R"({"v":2,"rid":"r","xpk":"k","ts":1,"eph":"e"})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Ticket{Request{2, "r", "k", "", "", 1, ""}, "e"}));
}

// A ticket from a peer holds members its request reads and others it drops, each buffered while the
// ticket is read whole: memory running out at any one allocation of that reading gives the same
// result or reaches the caller, and never ends the process.
TEST(PairRecords, EachAllocationOfATicketsReadingFailingGivesTheSameOrReachesTheCaller) {
  // Builds an object of four members, each with a list holding a string, a number and a nested
  // object. The strings of 30 and 20 characters exceed the 15 that libstdc++ keeps inside a string
  // object, so there they need heap memory of their own.
  std::string large = "{";
  for (int m = 0; m < 4; ++m)
    large += (m ? ",\"member_" : "\"member_") + std::to_string(m) + "\":{\"list\":[\"" +
             std::string(30, 'a') + "\",[1,{\"k\":\"" + std::string(20, 'z') + "\"}]]}";
  large += "}";
  // Wraps the number 126 times from the inside out: level 0 gives `[1,"v"]`, level 1 gives
  // `{"k":[1,"v"]}`, and level 125 leaves an object outermost. The ticket's own braces make it 127
  // levels.
  std::string deep = "1";
  for (int level = 0; level < 126; ++level)
    deep = level % 2 ? "{\"k\":" + deep + "}" : "[" + deep + ",\"v\"]";
  // The third and fourth texts are refused for a repeated member after a large one was read, so
  // the error road is swept as well as the successful one.
  const std::string cases[] = {
      R"({"v":2,"rid":"r","a_member_no_field_claims":)" + large + R"(,"xpk":"k","ts":1,"eph":"e"})",
      // 15 and 16 bytes, and a key of many bytes in each character
      R"({"v":2,"fifteen_bytes_k":)" + large + R"(,"sixteen_bytes_k":)" + large +
          R"(,"rid":"r","xpk":"k","ts":1,"键名由多个字节组成的文字":[1],"eph":"e"})",
      R"({"v":2,"rid":"r","a_member_no_field_claims":)" + large + R"(,"xpk":"k","ts":1,"eph":"e","eph":"f"})",
      R"({"a_member_no_field_claims":)" + large + R"(,"rid":"r","rid":"r","xpk":"k","ts":1,"eph":"e"})",
      // nested as deep as the reader lets a member go, lists and objects in turn
      R"({"v":2,"rid":"r","deep":)" + deep + R"(,"xpk":"k","ts":1,"eph":"e"})",
  };
  test_support::TempDir dir;
  const auto report = dir.path() / "outcomes.txt";
  for (const std::string& text : cases) {
    // The texts run long, so a failure is labelled with just the first 60 bytes.
    SCOPED_TRACE(text.substr(0, 60));
    // Turns both outcomes into one string, the ticket encoded again or the error text, so that
    // "the same result" is a plain comparison. It catches nothing: a `bad_alloc` has to leave this
    // function to count as having reached the caller.
    auto read = [&]() -> std::string {
      auto t = decode_ticket(base::as_bytes(text));
      return t ? encode_ticket(*t) : "error " + t.error().message;
    };
    test_support::AllocationSweep sweep = test_support::sweep_same_or_bad_alloc(report, read);
    EXPECT_TRUE(sweep.failures.empty()) << test_support::failures_text(sweep);
    // With 50 allocations, for example, `reached` has to be 51.
    EXPECT_EQ(sweep.reached, sweep.allocations + 1);
    // At least one failure has to surface as `bad_alloc`. Without this, a sweep in which no
    // allocation failure ever took effect would also pass with an empty failure list.
    EXPECT_GT(sweep.outcomes["bad_alloc"], 0);
  }
}

}  // namespace pair_records_test
