// The inbox pump's mapping of frames to page events, its sender rules and its start
// gate, driven through an inbox queue on one thread.
#include "app/connection/inbox_pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/connection/connect_command.hpp"
#include "app/connection/inbox_registration.hpp"
#include "base/encoding.hpp"
#include "connection_rig.hpp"
#include "mesh/social_codec.hpp"

namespace connection_test {
namespace {

using namespace app::connection;

// Feeds hand-built frames through the real connection_event_pump and compares what reaches a
// RecordingEmitter with the expected JSON. Most cases take one path: frame() builds a Gram,
// pump_all() queues it and runs the pump to the end of the queue, and the test reads the recorded
// events. The start gate tests wire up the io_context, the inbox queue and a second queue for the
// gate themselves, because the order of their steps is what they check. ChannelSeqs and
// AddressChangeFilter are called directly, without an event loop, the latter with made-up clock
// values.
p2p::NodeId id_of(std::uint8_t n) {
  p2p::NodeId id;
  id.fill(n);
  return id;
}

std::string bytes_of(const p2p::NodeId& id) { return std::string(id.begin(), id.end()); }

// The pump is told which id is the node and which is its own, so kPeer stands for any other
// sender. Cases that differ only in the sender show the sender rules, so the three ids must stay
// distinct.
const p2p::NodeId kNode = id_of(0x01);
const p2p::NodeId kSelf = id_of(0x02);
const p2p::NodeId kPeer = id_of(0x03);

// The receiver and timestamp are fixed and the gram id defaults to 7, which is why expected
// message ids below can be spelled out as the sender in hex followed by -1700000000123-7.
mesh::Gram frame(mesh::GramKind kind, const p2p::NodeId& from, std::string type_url, std::string value,
                 std::uint64_t id = 7) {
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(kind);
  gram.set_gram_id(id);
  gram.set_sender(bytes_of(from));
  gram.set_receiver(bytes_of(kSelf));
  gram.set_timestamp_ms(1700000000123);
  // An empty type URL leaves the payload unset and drops the value with it, so a case with a body
  // must also name a type.
  if (!type_url.empty()) {
    gram.mutable_payload()->set_type_url(std::move(type_url));
    gram.mutable_payload()->set_value(std::move(value));
  }
  return gram;
}

// The conversation travels as the raw id bytes, while the page's event shows it in hex.
std::string read_marker(const p2p::NodeId& conversation, std::uint64_t ms) {
  mesh::ReadMarker marker;
  marker.set_conversation(bytes_of(conversation));
  marker.set_read_up_to_ms(ms);
  const base::Bytes encoded = mesh::encode_read_marker(marker);
  return std::string(encoded.begin(), encoded.end());
}

// Runs the pump over `frames` (the queue then ends) and answers what it emitted.
EventList pump_all(std::vector<mesh::Gram> frames) {
  asio::io_context io;
  auto events = std::make_shared<RecordingEmitter>(io.get_executor());
  auto [sender, receiver] = mesh_client::make_queue<mesh::Gram>(io.get_executor());
  for (auto& gram : frames) (void)sender.push(std::move(gram));
  // Released before the pump starts: the queued frames are still delivered, and after them the
  // pump sees the end of the queue, so its coroutine can finish.
  sender.release();
  // The nullopt is the start gate: without one the pump handles its frames at once.
  PumpInputs inputs{
      AppHandle{events, nullptr, nullptr}, std::move(receiver), nullptr, kNode, kSelf, std::nullopt};
  asio::co_spawn(io, connection_event_pump(std::move(inputs)), asio::detached);
  io.run();
  return events->events();
}

TEST(InboxPump, MapsFramesToEvents) {
  struct Case {
    const char* what;
    mesh::Gram gram;
    Json expected;  // null: no event
  };
  std::vector<Case> cases;
  {
    // A direct message's id joins the sender in hex, the timestamp and the gram id, and seq is the
    // gram id as text. The lone 0xFF in the frame's body is not valid UTF-8 and comes out as
    // U+FFFD, the bytes EF BF BD.
    Json msg = {{"id", base::hex_encode(kPeer) + "-1700000000123-7"},
                {"from", base::hex_encode(kPeer)},
                {"to", base::hex_encode(kSelf)},
                {"group", false},
                {"channel", false},
                {"seq", "7"},
                {"typeUrl", "quorvel.v1/text"},
                {"body", "hi\xEF\xBF\xBD"},
                {"ts", 1700000000123}};
    cases.push_back({"direct text with an invalid byte",
                     frame(mesh::GramKind::DirectMessage, kPeer, "quorvel.v1/text", "hi\xFF"),
                     Json{{"type", "message"}, {"msg", msg}}});
  }
  {
    // A channel post is identified by the channel it was sent to and its seq, not by sender and
    // time: receiver kSelf and gram id 9 give the hex of kSelf followed by ":9". With no payload,
    // typeUrl and body are still present, as empty strings.
    mesh::Gram gram = frame(mesh::GramKind::ChannelMessage, kPeer, "", "", 9);
    Json msg = {{"id", base::hex_encode(kSelf) + ":9"},
                {"from", base::hex_encode(kPeer)},
                {"to", base::hex_encode(kSelf)},
                {"group", false},
                {"channel", true},
                {"seq", "9"},
                {"typeUrl", ""},
                {"body", ""},
                {"ts", 1700000000123}};
    cases.push_back({"channel frame without payload", gram, Json{{"type", "message"}, {"msg", msg}}});
  }
  {
    mesh::Gram gram = frame(mesh::GramKind::Receipt, kPeer, "", "");
    gram.set_ref_gram_id(42);
    cases.push_back(
        {"receipt", gram,
         Json{{"type", "receipt"}, {"ref", "42"}, {"from", base::hex_encode(kPeer)}, {"ts", 1700000000123}}});
    // The ref is what ties a receipt to the message it answers; without it there is nothing to
    // report and the frame is dropped.
    cases.push_back({"receipt without ref", frame(mesh::GramKind::Receipt, kPeer, "", ""), Json()});
    // Above 2^53 a JavaScript number would round the id; the text keeps every digit.
    mesh::Gram big = frame(mesh::GramKind::Receipt, kPeer, "", "");
    big.set_ref_gram_id(18446744073709551615ull);
    cases.push_back({"receipt with the largest id", big,
                     Json{{"type", "receipt"},
                          {"ref", "18446744073709551615"},
                          {"from", base::hex_encode(kPeer)},
                          {"ts", 1700000000123}}});
  }
  cases.push_back(
      {"read marker from the node",
       frame(mesh::GramKind::DirectMessage, kNode, "quorvel.v1/read.marker", read_marker(kPeer, 55)),
       Json{{"type", "read"}, {"conversation", base::hex_encode(kPeer)}, {"readUpToMs", 55}}});
  // The marker is accepted for its sender, not its frame kind: a reserved kind from this
  // identity's own id passes just as a direct message from the node does.
  cases.push_back({"read marker from another device of this identity",
                   frame(mesh::GramKind::Reserved40, kSelf, "quorvel.v1/read.marker", read_marker(kPeer, 56)),
                   Json{{"type", "read"}, {"conversation", base::hex_encode(kPeer)}, {"readUpToMs", 56}}});
  // Same kind and type URL as the accepted marker from the node; only the sender differs. Were it
  // let through, any contact could mark conversations as read here.
  cases.push_back(
      {"read marker forged by a peer",
       frame(mesh::GramKind::DirectMessage, kPeer, "quorvel.v1/read.marker", read_marker(kPeer, 57)),
       Json()});
  // The sender is allowed, but the bytes do not decode, so no event is made, not even one with
  // default fields.
  cases.push_back({"undecodable read marker",
                   frame(mesh::GramKind::DirectMessage, kNode, "quorvel.v1/read.marker", "\xFF"), Json()});
  // Fields are taken one by one: the numeric topic has the wrong type and becomes "", the missing
  // avatar becomes "" too, and the negative time is a valid integer and is kept.
  cases.push_back({"group update from the node",
                   frame(mesh::GramKind::DirectMessage, kNode, "quorvel.v1/group.updated",
                         R"({"groupId":"g","name":"n","topic":7,"updatedAt":-5})"),
                   Json{{"type", "group_updated"},
                        {"groupId", "g"},
                        {"name", "n"},
                        {"topic", ""},
                        {"avatar", ""},
                        {"updatedAt", -5}}});
  // The name holds a zero-width space and a zero-width joiner as raw characters, and a newline and
  // U+2800 (a blank Braille cell) as JSON escapes. The escaped two exist only after parsing, so
  // the name has to be cleaned once decoded; what remains is the three visible characters.
  cases.push_back({"group update whose name hides characters",
                   frame(mesh::GramKind::DirectMessage, kNode, "quorvel.v1/group.updated",
                         "{\"groupId\":\"g\",\"name\":\"\u200b\u672c\u5730\u200d\u7fa4\\n\\u2800\"}"),
                   Json{{"type", "group_updated"},
                        {"groupId", "g"},
                        {"name", "本地群"},
                        {"topic", ""},
                        {"avatar", ""},
                        {"updatedAt", 0}}});
  // Unlike a broken read marker, a broken group update from the node still produces its event,
  // with each field at its default.
  cases.push_back({"group update that is not JSON",
                   frame(mesh::GramKind::DirectMessage, kNode, "quorvel.v1/group.updated", "{"),
                   Json{{"type", "group_updated"},
                        {"groupId", ""},
                        {"name", ""},
                        {"topic", ""},
                        {"avatar", ""},
                        {"updatedAt", 0}}});
  // A time that is not an integer counts as absent: 1.5 gives 0, not a truncated 1.
  cases.push_back(
      {"group update with a fractional time",
       frame(mesh::GramKind::DirectMessage, kNode, "quorvel.v1/group.updated", R"({"updatedAt":1.5})"),
       Json{{"type", "group_updated"},
            {"groupId", ""},
            {"name", ""},
            {"topic", ""},
            {"avatar", ""},
            {"updatedAt", 0}}});
  cases.push_back({"group update forged by a peer",
                   frame(mesh::GramKind::GroupMessage, kPeer, "quorvel.v1/group.updated", R"({"name":"x"})"),
                   Json()});
  // Dropped altogether: it neither reaches the device channel nor falls through to the page as an
  // ordinary message.
  cases.push_back({"device event from a peer",
                   frame(mesh::GramKind::DirectMessage, kPeer, "quorvel.v1/device.event", R"({"e":1})"),
                   Json()});
  cases.push_back({"pairing frame other than a request",
                   frame(mesh::GramKind::DirectMessage, kPeer, "quorvel.v1/pair.offer", "{}"), Json()});
  cases.push_back({"stray RPC result", frame(mesh::GramKind::RpcResponse, kNode, "", ""), Json()});
  cases.push_back({"ping pushed by the node", frame(mesh::GramKind::Ping, kNode, "", ""), Json()});
  {
    // Kinds this client does not know are still messages: their payload goes on to the page.
    Json msg = {{"id", base::hex_encode(kPeer) + "-1700000000123-7"},
                {"from", base::hex_encode(kPeer)},
                {"to", base::hex_encode(kSelf)},
                {"group", false},
                {"channel", false},
                {"seq", "7"},
                {"typeUrl", "quorvel.v1/text"},
                {"body", "x"},
                {"ts", 1700000000123}};
    // The event has the shape of a direct message: group and channel are both false, and the id
    // uses the form with sender and time.
    cases.push_back({"frame of a reserved kind",
                     frame(mesh::GramKind::Reserved41, kPeer, "quorvel.v1/text", "x"),
                     Json{{"type", "message"}, {"msg", msg}}});
  }

  for (const Case& c : cases) {
    // Each case gets a pump and an emitter of its own, so nothing carries over from one case to
    // the next.
    const EventList events = pump_all({c.gram});
    if (c.expected.is_null()) {
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(events.empty()) << c.what << ": " << events.front().payload.dump();
      continue;
    }
    // ASSERT rather than EXPECT, since the lines after it read events[0].
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].channel, kCoreEvent) << c.what;
    EXPECT_EQ(events[0].payload.dump(), c.expected.dump()) << c.what;
  }
}

TEST(InboxPump, DeviceEventsFromTheNodeGoToTheirChannel) {
  // The first body is an object and is passed on unchanged; the second is valid JSON but an array,
  // and yields no event. One recorded event for two frames shows both.
  const EventList events =
      pump_all({frame(mesh::GramKind::DirectMessage, kNode, "quorvel.v1/device.event",
                      R"({"event":"renamed","name":"x"})"),
                frame(mesh::GramKind::DirectMessage, kNode, "quorvel.v1/device.event", "[1]")});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].channel, kDeviceEvent);
  EXPECT_EQ(events[0].payload.dump(), R"({"event":"renamed","name":"x"})");
}

// The pump holds its frames until the page is ready, and no longer than its limit.
TEST(InboxPump, StartGateHoldsFramesUntilImReady) {
  asio::io_context io;
  auto state = std::make_shared<ConnectionState>();
  auto events = std::make_shared<RecordingEmitter>(io.get_executor());
  auto [gate_sender, gate] = mesh_client::make_queue<Signal>(io.get_executor());
  auto [sender, receiver] = mesh_client::make_queue<mesh::Gram>(io.get_executor());
  (void)sender.push(frame(mesh::GramKind::DirectMessage, kPeer, "quorvel.v1/text", "queued"));
  asio::co_spawn(
      io,
      [&, gate_sender = std::move(gate_sender)]() mutable -> asio::awaitable<void> {
        // The gate's sending end is stored under the lock in the shared state, where im_ready
        // later finds it. This coroutine is spawned ahead of the pump and runs in the same poll().
        auto slot = co_await state->inbox_ready.lock();
        *slot = std::move(gate_sender);
      },
      asio::detached);
  PumpInputs inputs{
      AppHandle{events, nullptr, nullptr}, std::move(receiver), nullptr, kNode, kSelf, std::move(gate)};
  asio::co_spawn(io, connection_event_pump(std::move(inputs)), asio::detached);
  // poll() runs what is ready and returns without waiting for timers, so the pump is left waiting
  // at its gate. run() would sit here until the gate's limit passed and the frame came through
  // anyway.
  io.poll();
  EXPECT_TRUE(events->events().empty());

  asio::co_spawn(io, im_ready(*state), asio::detached);
  io.poll();
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].payload["msg"]["body"], "queued");

  // A second im_ready finds the gate gone and changes nothing.
  asio::co_spawn(io, im_ready(*state), asio::detached);
  // Ends the inbox so that the pump can finish and run() can return.
  sender.release();
  io.run();
  EXPECT_EQ(events->events().size(), 1u);
}

// With the real limit and a gate that never fires, the frames still flow.
TEST(InboxPump, StartGateGivesUpAfterItsLimit) {
  asio::io_context io;
  auto events = std::make_shared<RecordingEmitter>(io.get_executor());
  auto [gate_sender, gate] = mesh_client::make_queue<Signal>(io.get_executor());
  auto [sender, receiver] = mesh_client::make_queue<mesh::Gram>(io.get_executor());
  (void)sender.push(frame(mesh::GramKind::DirectMessage, kPeer, "quorvel.v1/text", "late"));
  sender.release();
  // Default Timings supply the application's own limit, so this test takes that long in real time.
  // gate_sender stays in scope until the end, which keeps the gate open but silent: only the limit
  // can let the frame through.
  const Timings real;
  PumpInputs inputs{AppHandle{events, nullptr, nullptr},
                    std::move(receiver),
                    nullptr,
                    kNode,
                    kSelf,
                    std::move(gate),
                    real.start_gate};
  asio::co_spawn(io, connection_event_pump(std::move(inputs)), asio::detached);
  io.run();
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].payload["msg"]["body"], "late");
}

// A seq the node gives a second, different post is told (the page keeps the first); the same post
// handed again, or another channel's post of that seq, is not.
TEST(ChannelSeqs, ASeqRepeatedForAnotherPostIsTold) {
  ChannelSeqs seqs;
  const mesh::Gram first = frame(mesh::GramKind::ChannelMessage, kPeer, "quorvel.v1/text", "一", 9);
  EXPECT_TRUE(seqs.note(first));
  EXPECT_TRUE(seqs.note(first)) << "the same post again";
  EXPECT_FALSE(seqs.note(frame(mesh::GramKind::ChannelMessage, kPeer, "quorvel.v1/text", "二", 9)));
  // The text equals the first post's, so the sender alone is enough to make it a different post.
  EXPECT_FALSE(seqs.note(frame(mesh::GramKind::ChannelMessage, kSelf, "quorvel.v1/text", "一", 9)))
      << "another sender";
  EXPECT_TRUE(seqs.note(frame(mesh::GramKind::ChannelMessage, kPeer, "quorvel.v1/text", "二", 10)));
  mesh::Gram elsewhere = frame(mesh::GramKind::ChannelMessage, kPeer, "quorvel.v1/text", "二", 9);
  // For a channel frame the receiver is the channel. The same sender, text and seq 9 were refused
  // above; only the changed receiver makes this one acceptable, so seqs are tracked per channel.
  elsewhere.set_receiver(bytes_of(kPeer));
  EXPECT_TRUE(seqs.note(elsewhere));
}

TEST(AddressChangeFilter, SignalsNewAddressesAtMostOncePerGap) {
  using std::chrono::seconds;
  // Each address also carries the same relay URL, so the cases differ only in their IPs and ports.
  auto address = [](std::vector<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>> ips) {
    p2p::NodeAddress out;
    for (auto& [ip, port] : ips) out.addrs.insert(p2p::SocketAddr::v4_addr(ip, port));
    out.addrs.insert(p2p::RelayUrl{"https://relay.example"});
    return out;
  };
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  AddressChangeFilter filter(seconds(25));
  // The first address only sets the baseline; there is nothing earlier for it to differ from.
  EXPECT_FALSE(filter.on_address(address({{{10, 0, 0, 1}, 5000}}), t0));
  EXPECT_FALSE(filter.on_address(address({{{10, 0, 0, 1}, 6000}}), t0 + seconds(1)));  // port only
  // A new IP with no earlier signal is told at once, and the 25 s gap starts here, at t0 + 2 s.
  EXPECT_TRUE(filter.on_address(address({{{10, 0, 0, 2}, 6000}}), t0 + seconds(2)));
  // Another new IP, but only 10 s after the last signal, so it is held back.
  EXPECT_FALSE(filter.on_address(address({{{10, 0, 0, 3}, 6000}}), t0 + seconds(12)));
  // 30 s after the last signal the gap is over, and the IP is new again.
  EXPECT_TRUE(filter.on_address(address({{{10, 0, 0, 4}, 6000}}), t0 + seconds(32)));
  EXPECT_FALSE(filter.on_address(address({{{10, 0, 0, 4}, 6000}}), t0 + seconds(90)));  // unchanged
}

}  // namespace
}  // namespace connection_test
