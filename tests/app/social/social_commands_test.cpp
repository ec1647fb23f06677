// The send rule of posts, read markers and presence words, and the channel commands, against
// the fake home node with its social state.
#include <gtest/gtest.h>

#include <atomic>

#include "app/connection/connect_command.hpp"
#include "app/connection/connection_rig.hpp"
#include "app/connection/send_to_command.hpp"
#include "app/connection/text_rules.hpp"
#include "app/social/channel_commands.hpp"
#include "app/social/node_queries.hpp"
#include "app/social/social_sends.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_home_node.hpp"
#include "fakes/fake_social_hub.hpp"

namespace connection_test {
namespace {

using namespace app::connection;
namespace social = app::social;

// Both parameters are references held by the coroutine, so await it in the same expression that
// makes the address, as the tests do.
asio::awaitable<base::Result<std::string>> connect_lan(Peer& peer, const p2p::NodeAddress& node) {
  co_return co_await connect(peer.state, peer.app, peer.lan_args(node));
}

// Dereferences the parse result unchecked: pass only a well-formed id of 64 hex digits.
p2p::NodeId id_of(const std::string& hex) { return *parse_entity_id(hex); }

// The roaming signal of a peer's state, counted.
struct RoamCount {
  std::optional<SignalReceiver> receiver;
  // Puts the sending end of a new queue into the peer's state and keeps the receiving end. Build
  // it before the commands under test, or their signals go uncounted.
  explicit RoamCount(Peer& peer, asio::any_io_executor executor) {
    auto [sender, r] = mesh_client::make_queue<Signal>(std::move(executor));
    peer.state->roam_signal.set(std::move(sender));
    receiver.emplace(std::move(r));
  }
  // Takes what is already queued without waiting, and empties the queue, so each call counts only
  // the signals since the one before.
  int drain() {
    int n = 0;
    while (receiver->try_next()) ++n;
    return n;
  }
};

// The calls of `method` that the node received, decoded as `Record`.
template <class Record>
std::vector<Record> calls_of(const fakes::FakeHomeNode& node, std::string_view method) {
  // The type is not checked against the method: the caller pairs them, such as ChannelPub with
  // channel.publish. The result keeps the order in which the node received the calls, which the
  // tests index into.
  std::vector<Record> out;
  for (const mesh::Command& c : node.received_commands()) {
    if (c.method() != method) continue;
    Record r;
    r.ParseFromString(c.params().value());
    out.push_back(std::move(r));
  }
  return out;
}

// The raw bytes of an id, as the wire records hold them, in contrast to the hex text that the
// commands take and answer.
std::string bytes_of(const p2p::NodeId& id) { return std::string(base::as_text(id)); }

// No node is started here, so each answer must come from the checks made before anything is sent.
TEST(SendRule, WithoutConnectionEachCommandAnswersAtOnce) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto a = make_peer(executor);
    RoamCount roam(*a, executor);
    const std::string id(64, 'a');
    const std::string unconnected = kNotConnectedText;
    EXPECT_EQ((co_await social::channel_publish(a->state, a->app, id, "x")).error().message, unconnected);
    EXPECT_EQ((co_await social::read_mark(a->state, a->app, id, 1)).error().message, unconnected);
    EXPECT_EQ((co_await social::presence_set(a->state, a->app, "online")).error().message, unconnected);
    EXPECT_EQ((co_await send_message(a->state, a->app, MessageSend::GroupRich, id, "{}")).error().message,
              unconnected);
    // The id is read before the connection is looked at.
    EXPECT_EQ((co_await social::channel_publish(a->state, a->app, std::string(63, 'a'), "x")).error().message,
              kEntityIdLengthText);
    // 63 digits and a g make the right length, so this gets past the length check and fails on the
    // digit.
    EXPECT_EQ((co_await social::read_mark(a->state, a->app, std::string(63, 'a') + "g", 1)).error().message,
              kEntityIdHexText);
    // Being refused for lack of a connection neither asks for roaming nor starts a reconnect,
    // which would have left events.
    EXPECT_EQ(roam.drain(), 0);
    EXPECT_TRUE(a->events->events().empty());
  });
}

// Walks one peer through the outcomes of a send in turn: healed by the retry, undelivered after
// both attempts, refused by the node, and a reconnect that fails. Later steps rely on the
// connection left by earlier ones.
TEST(SendRule, MissedDeadlineReconnectsAndRetriesOnce) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto hub = fakes::FakeSocialHub::install(*node, executor);
    auto a = make_peer(executor);
    RoamCount roam(*a, executor);
    P2P_REQUIRE(co_await connect_lan(*a, node->address()));

    // The first presence word gets no answer; the retry on the new connection does.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // fetch_add gives the count before the call, so the first call sees 0 and stays silent, and
    // the second sees 1 and is answered. The counter is shared and atomic because the handler
    // stays with the node and may run on another thread than the checks.
    node->on("presence.set", [calls](const mesh::Gram&, const mesh::Command&) {
      return calls->fetch_add(1) == 0 ? fakes::FakeReply::silent() : fakes::FakeReply::ok();
    });
    // The padding includes an ideographic space, U+3000, which has to be trimmed like an ordinary
    // blank.
    auto sent = co_await social::presence_set(a->state, a->app, " \u3000dnd ");
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
    EXPECT_EQ(calls->load(), 2);
    const auto words = node->received_commands();
    int dnd = 0;
    // Both attempts must carry the trimmed word, so the retry repeats the same request and not the
    // raw input.
    for (const auto& c : words) dnd += c.method() == "presence.set" && c.params().value() == "dnd";
    EXPECT_EQ(dnd, 2);
    EXPECT_GE(index_of_core(a->events->events(), "reconnected"), 0);
    // A retry that succeeds leaves nothing to signal; roaming is for sends that stay undelivered.
    EXPECT_EQ(roam.drain(), 0);

    // Both attempts miss their deadline: undelivered, and the roaming signal once.
    node->on("read.mark", [](const mesh::Gram&, const mesh::Command&) { return fakes::FakeReply::silent(); });
    auto marked = co_await social::read_mark(a->state, a->app, a->user, 7);
    P2P_REQUIRE(!marked);
    EXPECT_EQ(marked.error().message, kUndeliveredAfterReconnectText);
    // One signal for the whole command, not one for each missed deadline. Draining here also
    // resets the count for the last step.
    EXPECT_EQ(roam.drain(), 1);

    // A refusal on an open connection is answered as it is, without a reconnect.
    const auto before = a->events->events().size();
    auto refused = co_await social::channel_publish(a->state, a->app, std::string(64, 'e'), "x");
    P2P_REQUIRE(!refused);
    EXPECT_EQ(refused.error().message, "no such channel");
    EXPECT_LT(index_of_core(a->events->events(), "reconnecting", static_cast<int>(before)), 0);

    // The reconnect fails: its text, and the roaming signal once.
    node->on("read.mark", [](const mesh::Gram&, const mesh::Command&) { return fakes::FakeReply::silent(); });
    // Registering with the directory is part of connecting, so refusing it makes the reconnect
    // fail while the node itself is still reachable.
    node->on("directory.register", [](const mesh::Gram&, const mesh::Command&) {
      return fakes::FakeReply::refuse("目录暂不可用");
    });
    auto unhealed = co_await social::read_mark(a->state, a->app, a->user, 8);
    P2P_REQUIRE(!unhealed);
    // The caller gets the reason the reconnect failed, not the general undelivered text of the
    // earlier step.
    EXPECT_EQ(unhealed.error().message, "目录暂不可用");
    EXPECT_EQ(roam.drain(), 1);
    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

TEST(SocialSends, PostsMarkersAndGroupFramesReachTheNode) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto hub = fakes::FakeSocialHub::install(*node, executor);
    auto a = make_peer(executor);
    auto b = make_peer(executor);
    P2P_REQUIRE(co_await connect_lan(*a, node->address()));
    P2P_REQUIRE(co_await connect_lan(*b, node->address()));
    // The subscriber has to be ready before the post goes out, as the test later waits for the
    // message event on its side.
    co_await im_ready(*b->state);

    // A blank name does not stop the channel from being made.
    auto channel = co_await social::channel_create(*a->state, "  ", "topic", "");
    P2P_REQUIRE(channel);
    // Blanks around an id are trimmed here as well, so a pasted id works.
    P2P_REQUIRE(co_await social::channel_sub(*b->state, "  " + *channel + " ", "频道"));
    P2P_REQUIRE(co_await social::channel_publish(a->state, a->app, *channel, ""));
    const auto pubs = calls_of<mesh::ChannelPub>(*node, "channel.publish");
    P2P_REQUIRE(pubs.size() == 1u);
    EXPECT_EQ(pubs[0].channel_id(), bytes_of(id_of(*channel)));
    // One tag byte, one length byte and 32 id bytes make 34. The empty body adds nothing, as
    // proto3 leaves default values off the wire.
    EXPECT_EQ(pubs[0].ByteSizeLong(), 34u);  // field 1 alone
    // The post reaches the subscriber as a channel message.
    EXPECT_TRUE(co_await b->events->wait_for([&](const EventList& events) {
      // Other events may arrive in between, so the whole list is searched, and msg is read only
      // once the type says message. The id is the channel id and the seq, so the first post ends
      // in :1.
      for (const Event& e : events) {
        if (e.payload.value("type", "") != "message") continue;
        const Json& msg = e.payload["msg"];
        if (msg["channel"] == true && msg["to"] == *channel && msg["id"] == *channel + ":1") return true;
      }
      return false;
    }));

    std::string upper = a->user;
    // The cast keeps toupper defined, as a negative char passed to it would not be.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper case digits, a leading blank and a trailing newline must all give the same id bytes as
    // the plain form, which the first marker is compared with below.
    P2P_REQUIRE(co_await social::read_mark(a->state, a->app, " " + upper + "\n", 0));
    P2P_REQUIRE(co_await social::read_mark(a->state, a->app, a->user, 1700000000000));
    const auto marks = calls_of<mesh::ReadMarker>(*node, "read.mark");
    P2P_REQUIRE(marks.size() == 2u);
    EXPECT_EQ(marks[0].conversation(), bytes_of(id_of(a->user)));
    // Again 34 bytes: tag, length and the 32 bytes of the conversation.
    EXPECT_EQ(marks[0].ByteSizeLong(), 34u);  // no position field for 0
    // The second marker replaced the position 0 of the first. The user marks their own id as the
    // conversation, so both arguments are the same.
    EXPECT_EQ(hub->read_mark_of(id_of(a->user), id_of(a->user)), 1700000000000u);

    // An empty status is a valid one and is sent, not refused; a word such as lunch shows that the
    // status is free text and not a fixed set.
    P2P_REQUIRE(co_await social::presence_set(a->state, a->app, ""));
    EXPECT_EQ(hub->presence_of(id_of(a->user)), "");
    P2P_REQUIRE(co_await social::presence_set(a->state, a->app, "lunch"));
    EXPECT_EQ(hub->presence_of(id_of(a->user)), "lunch");

    // Group text and rich group messages: kind 20, the node's receipt names the frame.
    const std::string group = std::string(64, '7');
    auto text_id = co_await send_message(a->state, a->app, MessageSend::GroupText, group, "hi");
    auto rich_id = co_await send_message(a->state, a->app, MessageSend::GroupRich, group, R"({"v":1})");
    P2P_REQUIRE(text_id && rich_id);
    const auto frames = hub->group_frames();
    P2P_REQUIRE(frames.size() == 2u);
    // The id the command answers is the id of the frame the node took, so a caller can match later
    // events to the send.
    EXPECT_EQ(frames[0].gram_id(), *text_id);
    EXPECT_EQ(frames[0].payload().type_url(), "quorvel.v1/text");
    EXPECT_EQ(frames[1].gram_id(), *rich_id);
    EXPECT_EQ(frames[1].payload().type_url(), "quorvel.v1/chat");
    // The rich body travels byte for byte; it is not parsed and written again.
    EXPECT_EQ(frames[1].payload().value(), R"({"v":1})");
    // Guards the comparisons above, which a missing id of 0 on both sides would also satisfy.
    EXPECT_NE(*text_id, 0u);
    co_await close_connection(*a->state);
    co_await close_connection(*b->state);
    co_await node->stop();
  });
}

// Covers the channel commands that talk to the node directly. They take only the state, not the
// app, and do not go through the reconnect and retry of the sends.
TEST(ChannelCommands, ChecksInOrderAndSendsOnlyFilledFields) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto hub = fakes::FakeSocialHub::install(*node, executor);
    auto a = make_peer(executor);

    // Size limits come first, even while disconnected; then the connection; then the id.
    struct Case {
      std::string name;
      std::size_t avatar;
      // No value means that no cover is given at all, which differs from a cover of size 0.
      std::optional<std::size_t> cover;
      std::string channel_id;
      std::string error;
    };
    const std::string any_id(64, 'a');
    // The limits are inclusive: 131072 bytes for the avatar and 262144 for the cover pass, one
    // more fails. In the last case both sizes pass, and the bad id goes unnoticed because the
    // connection is looked at before it.
    const Case disconnected[] = {
        {"oversized avatar", 200000, std::nullopt, "bad", social::kAvatarTooLargeText},
        {"avatar wins over cover", 131073, 262145, any_id, social::kAvatarTooLargeText},
        {"oversized cover", 0, 262145, any_id, social::kCoverTooLargeText},
        {"limits exactly", 131072, 262144, "bad", kNotConnectedText},
    };
    for (const Case& c : disconnected) {
      // Only the sizes count, so the images are plain filler. The record is moved into the call
      // and therefore built anew for each case.
      social::ChannelMeta meta{c.channel_id, "n", "t", std::string(c.avatar, 'x'),
                               c.cover ? std::optional(std::string(*c.cover, 'y')) : std::nullopt};
      auto done = co_await social::channel_set_meta(*a->state, std::move(meta));
      P2P_REQUIRE(!done);
      EXPECT_EQ(done.error().message, c.error) << c.name;
    }
    // Creating a channel applies the same avatar limit, also ahead of the connection check.
    auto big = co_await social::channel_create(*a->state, "n", "t", std::string(131073, 'x'));
    EXPECT_EQ(big.error().message, social::kAvatarTooLargeText);
    EXPECT_EQ((co_await social::channel_list(*a->state)).error().message, kNotConnectedText);

    P2P_REQUIRE(co_await connect_lan(*a, node->address()));
    auto empty = co_await social::channel_list(*a->state);
    P2P_REQUIRE(empty);
    // No channels give an empty array, so the page can loop over the answer without a null check.
    EXPECT_EQ(empty->dump(), "[]");
    // An avatar of exactly the limit gets through to the node. The name and topic are trimmed,
    // which the checks on the first create call below show.
    auto first = co_await social::channel_create(*a->state, " 新频道 ", " ", std::string(131072, 'x'));
    auto second = co_await social::channel_create(*a->state, "二", "", "");
    P2P_REQUIRE(first && second);
    EXPECT_NE(*first, *second);
    const auto creates = calls_of<mesh::ChannelOp>(*node, "channel.create");
    P2P_REQUIRE(creates.size() == 2u);
    // The id is sent as 32 raw bytes and answered as hex, so it is encoded before the comparison.
    EXPECT_EQ(base::hex_encode(base::as_bytes(creates[0].channel_id())), *first);
    EXPECT_EQ(creates[0].name(), "新频道");
    EXPECT_EQ(creates[0].topic(), "");
    // The seed sent is the seed of the id.
    auto seed = crypto::SecretKey::from_bytes(base::as_bytes(creates[0].channel_key()));
    P2P_REQUIRE(seed);
    // A channel id is an Ed25519 public key: deriving the key pair again from the seed that was
    // sent must give the same id. A seed from another pair would leave the channel with a key that
    // does not match it.
    EXPECT_EQ(base::hex_encode(crypto::Ed25519KeyPair::from_seed(*seed).public_key()), *first);

    // Without a cover, and with a blank one: no cover field either way.
    social::ChannelMeta no_cover{" " + *first + " ", "名", "", "", std::nullopt};
    // A cover of a single blank counts as no cover after trimming.
    social::ChannelMeta blank_cover{*first, "名", "t", "", std::string(" ")};
    P2P_REQUIRE(co_await social::channel_set_meta(*a->state, std::move(no_cover)));
    P2P_REQUIRE(co_await social::channel_set_meta(*a->state, std::move(blank_cover)));
    const auto metas = calls_of<mesh::ChannelOp>(*node, "channel.set_meta");
    P2P_REQUIRE(metas.size() == 2u);
    for (const auto& op : metas) {
      EXPECT_EQ(op.cover(), "");
      EXPECT_EQ(op.avatar(), "");
    }
    // The id takes 34 bytes, the name a tag, a length and its text, which is 3 bytes in UTF-8: 39
    // in all. A topic, avatar or cover sent as an empty field would make it longer.
    EXPECT_EQ(metas[0].ByteSizeLong(), 34u + 2u + std::string("名").size());

    auto listed = co_await social::channel_list(*a->state);
    P2P_REQUIRE(listed && listed->size() == 2u);
    // The list keeps the order of creation. The name is the one from the two set_meta calls, not
    // the one given when the channel was made.
    EXPECT_EQ((*listed)[0]["id"], *first);
    EXPECT_EQ((*listed)[0]["name"], "名");
    EXPECT_EQ((*listed)[0]["owner"], a->user);
    EXPECT_EQ((*listed)[0]["homeNode"], base::hex_encode(node->node_id()));
    EXPECT_EQ((*listed)[0]["pubPolicy"], 1);

    // Sizes play no part here; these cases reuse the type for its id and error. They need the
    // connection, since a disconnected peer would get the not connected text instead.
    const Case bad_ids[] = {
        {"63 digits", 0, std::nullopt, std::string(63, 'a'), kEntityIdLengthText},
        {"65 digits", 0, std::nullopt, std::string(65, 'a'), kEntityIdLengthText},
        {"not hex", 0, std::nullopt, std::string(63, 'a') + "x", kEntityIdHexText},
    };
    for (const Case& c : bad_ids) {
      EXPECT_EQ((co_await social::channel_unsub(*a->state, c.channel_id)).error().message, c.error) << c.name;
      EXPECT_EQ((co_await social::channel_sub(*a->state, c.channel_id, "")).error().message, c.error)
          << c.name;
    }
    // Leaving works on a channel that the peer made itself, and takes it off the peer's list.
    P2P_REQUIRE(co_await social::channel_unsub(*a->state, *second));
    auto after = co_await social::channel_list(*a->state);
    P2P_REQUIRE(after);
    EXPECT_EQ(after->size(), 1u);

    // A call the node never answers ends with the call's time-out text.
    node->on("channel.sub",
             [](const mesh::Gram&, const mesh::Command&) { return fakes::FakeReply::silent(); });
    // The short limit replaces the default one to keep the test quick. The command reports the
    // time-out itself and does not reconnect, unlike a post or a read marker.
    auto slow = co_await social::channel_sub(*a->state, *second, "", std::chrono::milliseconds(300));
    P2P_REQUIRE(!slow);
    EXPECT_EQ(slow.error().message, "call timed out");
    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

TEST(NodeQueries, BackfillAndPresence) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto hub = fakes::FakeSocialHub::install(*node, executor);
    auto a = make_peer(executor);
    // These queries look at the connection before the id, so even a bad id gets the not connected
    // text. A post does it the other way round.
    EXPECT_EQ((co_await social::channel_backfill(*a->state, "bad", 0)).error().message, kNotConnectedText);
    EXPECT_EQ((co_await social::presence_query(*a->state, std::vector<std::string>())).error().message,
              kNotConnectedText);
    P2P_REQUIRE(co_await connect_lan(*a, node->address()));

    auto channel = co_await social::channel_create(*a->state, "c", "", "");
    P2P_REQUIRE(channel);
    P2P_REQUIRE(co_await social::channel_publish(a->state, a->app, *channel, "one"));
    P2P_REQUIRE(co_await social::channel_publish(a->state, a->app, *channel, "two"));
    auto all = co_await social::channel_backfill(*a->state, " " + *channel + " ", 0);
    P2P_REQUIRE(all && all->size() == 2u);
    // Posts come back oldest first, and seq is a text, so 2 is compared in quotes.
    EXPECT_EQ((*all)[1]["body"], "two");
    EXPECT_EQ((*all)[1]["seq"], "2");
    EXPECT_EQ((*all)[1]["from"], a->user);
    // Asking from seq 1 leaves out the post with seq 1 and gives only the second one.
    auto later = co_await social::channel_backfill(*a->state, *channel, 1);
    P2P_REQUIRE(later && later->size() == 1u);
    const auto reqs = calls_of<mesh::ChannelBackfillReq>(*node, "channel.backfill");
    P2P_REQUIRE(reqs.size() == 2u);
    // Position 0 is the proto3 default and stays off the wire, which leaves the 34 bytes of the
    // channel id.
    EXPECT_EQ(reqs[0].ByteSizeLong(), 34u);  // no field 2 for 0
    EXPECT_EQ(reqs[1].since_seq(), 1u);
    EXPECT_EQ((co_await social::channel_backfill(*a->state, std::string(65, 'a'), 0)).error().message,
              kEntityIdLengthText);

    P2P_REQUIRE(co_await social::presence_set(a->state, a->app, "busy"));
    std::string upper = a->user;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Three texts are asked for and two answered: x is no id and is dropped, the upper case id is
    // accepted, and the id that never connected counts as offline.
    std::vector<std::string> asked = {"x", upper, std::string(64, 'b')};
    auto seen = co_await social::presence_query(*a->state, std::move(asked));
    P2P_REQUIRE(seen);
    EXPECT_EQ(seen->size(), 2u);
    // The key in the answer is the lower case form, although the id was asked for in upper case.
    EXPECT_EQ((*seen)[a->user], "busy");
    EXPECT_EQ((*seen)[std::string(64, 'b')], "offline");
    std::vector<std::string> bad = {"x"};
    auto none = co_await social::presence_query(*a->state, std::move(bad));
    P2P_REQUIRE(none);
    // With no valid id left, the query is still sent, with an empty list. back() is the latest
    // command the node received, so nothing else may be sent between the query and this check.
    EXPECT_EQ(node->received_commands().back().params().value(), R"({"ids":[]})");

    // Answers that are not an object of texts give {}.
    struct Case {
      std::string answer;
      std::string json;
    };
    // One value that is not a text voids the whole answer, and so does text after the object,
    // while blanks after it are allowed. The expected form is dumped again, so those blanks are
    // gone.
    const std::vector<Case> cases = {{R"({"a":1})", "{}"},
                                     {R"({"a":"online"}  )", R"({"a":"online"})"},
                                     {"[1]", "{}"},
                                     {R"({"a":"x"} tail)", "{}"},
                                     {"", "{}"}};
    for (const Case& c : cases) {
      // Each round replaces the handler of the one before. The answer is copied into it, so it
      // does not depend on the loop variable.
      node->on("presence.query", [answer = c.answer](const mesh::Gram&, const mesh::Command&) {
        mesh::CommandResult result;
        result.set_ok(true);
        // The empty case sends no result field at all, which has to read as {} too. The reply is
        // marked ok in each case, so poor content is not reported as an error.
        if (!answer.empty()) {
          result.mutable_result()->set_type_url("text/plain");
          result.mutable_result()->set_value(answer);
        }
        return fakes::FakeReply::with_result(result);
      });
      auto answered = co_await social::presence_query(*a->state, std::vector<std::string>());
      P2P_REQUIRE(answered);
      EXPECT_EQ(answered->dump(), c.json) << c.answer;
    }
    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

}  // namespace
}  // namespace connection_test
