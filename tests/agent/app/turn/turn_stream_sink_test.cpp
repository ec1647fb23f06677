// The turn's stream sink: one JSON object per notice and per logged event, in the order produced,
// on a channel that may have lost its reader.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agent/app/turn/turn_stream_sink.hpp"

namespace agent::app::turn_stream_sink_test {
namespace {

// 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z, the "ts" in the expected lines
// below; change one and the other has to follow.
base::SystemTime fixed_ts() { return base::SystemTime{} + std::chrono::seconds(1'700'000'000); }

// Takes what is already queued and stops at the first empty try_next, so it never waits and the
// io_context need not run. Call it only after the last push.
std::vector<std::string> drain(base::QueueReceiver<Json>& receiver) {
  std::vector<std::string> out;
  while (auto item = receiver.try_next()) out.push_back(item->dump());
  return out;
}

TEST(TurnStreamSink, NoticesAndEventsInTheOrderProduced) {
  boost::asio::io_context io;
  auto [sender, receiver] = base::make_queue<Json>(io.get_executor());
  // The same sink gets the log's events as a listener and the notices by direct call. Both end in
  // one queue, which is what makes their relative order testable.
  auto sink = std::make_shared<TurnStreamSink>(sender, std::nullopt);
  Conversation convo("s1", fixed_ts);
  add_event_listener(convo.log, sink);
  push_event(convo.log, EventKind::Note{"起"});
  // An empty delta is not swallowed: it must come out as an object with an empty text.
  sink->text_delta("");
  sink->text_delta("你好");
  sink->text_reset();
  sink->reasoning_delta("想");
  sink->reasoning_reset();
  sink->stream_retry(1, 3);
  push_event(convo.log, EventKind::Note{"止"});
  EXPECT_EQ(drain(receiver), (std::vector<std::string>{
                                 R"({"seq":1,"ts":"2023-11-14T22:13:20Z","kind":"note","text":"起"})",
                                 R"({"kind":"text_delta","text":""})",
                                 R"({"kind":"text_delta","text":"你好"})",
                                 R"({"kind":"text_reset"})",
                                 R"({"kind":"reasoning_delta","text":"想"})",
                                 R"({"kind":"reasoning_reset"})",
                                 R"({"kind":"stream_retry","attempt":1,"max":3})",
                                 R"({"seq":2,"ts":"2023-11-14T22:13:20Z","kind":"note","text":"止"})",
                             }));
}

TEST(TurnStreamSink, CancellationFollowsTheTokenWhenThereIsOne) {
  boost::asio::io_context io;
  auto [sender, receiver] = base::make_queue<Json>(io.get_executor());
  TurnStreamSink without(sender, std::nullopt);
  CancelToken token;
  TurnStreamSink with(sender, token);
  EXPECT_FALSE(without.is_cancelled());
  EXPECT_FALSE(with.is_cancelled());
  // Both sinks were built before this cancel, so the one holding the token has to look at the
  // token's state on each question instead of keeping the answer from construction.
  token.cancel();
  EXPECT_TRUE(with.is_cancelled());
  EXPECT_FALSE(without.is_cancelled());
}

TEST(TurnStreamSink, AClosedChannelDropsEverythingSilently) {
  boost::asio::io_context io;
  auto [sender, receiver] = base::make_queue<Json>(io.get_executor());
  { auto gone = std::move(receiver); }
  // The block above moved the receiver into a local that died at its closing brace, so this sink
  // never has a reader. The calls below pass if they return without throwing.
  TurnStreamSink sink(sender, std::nullopt);
  sink.text_delta("x");
  sink.stream_retry(2, 3);
  sink.on_event(SessionEvent{1, fixed_ts(), EventKind::Note{"n"}});
  forward_event_to_stream(sender, SessionEvent{2, fixed_ts(), EventKind::Note{"m"}});
  EXPECT_TRUE(sender.receiver_gone());
}

}  // namespace
}  // namespace agent::app::turn_stream_sink_test
