// Frame builders, texts and the queue between the reader and its consumers.
#include "mesh_client/gram_framing.hpp"

#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "mesh_client/async_queue.hpp"
#include "mesh_client/call_error.hpp"
#include "base/lossy_utf8.hpp"
#include "p2p/loopback_harness.hpp"

namespace gram_framing_test {

namespace asio = boost::asio;

TEST(GramFraming, BuildersFillTheirDefaults) {
  p2p::NodeId sender{};
  sender.fill(1);
  p2p::NodeId receiver{};
  receiver.fill(2);
  const auto gram = mesh_client::gram_new(mesh::GramKind::Ping, sender, {}, std::nullopt);
  EXPECT_EQ(gram.version(), 1u);
  EXPECT_EQ(gram.kind(), mesh::GramKind::Ping);
  EXPECT_EQ(gram.gram_id(), 1u);
  EXPECT_FALSE(gram.has_ref_gram_id());
  EXPECT_FALSE(gram.has_payload());
  // Without a payload there is nothing to hash and the crc stays empty. The empty text below does
  // have a payload, so its crc is the digest of zero bytes.
  EXPECT_TRUE(gram.crc().empty());
  EXPECT_TRUE(gram.receiver().empty());
  // The bound also tells milliseconds from seconds: a clock value in seconds would be about a
  // thousand times too small.
  EXPECT_GT(gram.timestamp_ms(), 1700000000000u);

  const auto text = mesh_client::gram_new_text(sender, receiver, "", 57);
  EXPECT_EQ(text.kind(), mesh::GramKind::DirectMessage);
  EXPECT_EQ(text.gram_id(), 57u);
  EXPECT_EQ(text.payload().type_url(), "quorvel.v1/text");
  const auto empty_digest = crypto::blake3_hash({});
  EXPECT_EQ(text.crc(), std::string(empty_digest.begin(), empty_digest.end()));
  EXPECT_EQ(text.receiver().size(), 32u);
}

TEST(GramFraming, Texts) {
  // The limit is 4 MiB, 4 * 1024 * 1024 = 4194304, so 4194305 is the first size over it.
  EXPECT_EQ(mesh_client::frame_too_large_message(4194305), "gram frame too large: 4194305 > 4194304");
  EXPECT_EQ(mesh_client::fmt_call_error(mesh_client::CallError::timeout()), "call timed out");
  EXPECT_EQ(mesh_client::fmt_call_error(mesh_client::CallError::from_text("x")), "x");
  // One replacement stands for the longest start of a valid sequence: e4 b8 could still become a
  // character and gives one, while a0 cannot follow ed, so ed a0 80 gives three. The literals are
  // split because a b straight after \xff would be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"word", "word"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},                          // a whole CJK character
      {"\xe4\xb8", "\xEF\xBF\xBD"},                              // cut short: one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::lossy_utf8(base::as_bytes(in)), out) << in;
}

TEST(AsyncQueue, EndsWithItsSendersAndDropsForAGoneReceiver) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto [tx, rx] = mesh_client::make_queue<int>(executor);
    auto tx2 = tx;
    tx.push(1);
    tx2.push(2);
    // The queue ends only when its last sender is gone: tx2 still holds it open here, and the
    // values already pushed are still delivered in order.
    tx.release();
    EXPECT_EQ(co_await rx.next(), 1);
    EXPECT_EQ(co_await rx.next(), 2);
    tx2.release();
    EXPECT_FALSE((co_await rx.next()).has_value());

    // With room for one, the second push reports Full at once and does not wait for a reader.
    auto [btx, brx] = mesh_client::make_queue<int>(executor, 1);
    EXPECT_EQ(btx.push(1), mesh_client::PushOutcome::Queued);
    EXPECT_EQ(btx.push(2), mesh_client::PushOutcome::Full);
    { auto gone = std::move(brx); }
    // The receiver died with the block above. The queue was full at that moment, yet the outcome
    // is ReceiverGone and not Full.
    EXPECT_EQ(btx.push(3), mesh_client::PushOutcome::ReceiverGone);
  });
}

}  // namespace gram_framing_test
