// A channel post whose first attempt got no answer: after the reconnect the publisher looks on the
// node for the post before it sends it again, so that a post the node kept is not kept twice and a
// text posted twice is never taken for one post sent again.
#include <gtest/gtest.h>

#include "app/connection/channel_posts.hpp"
#include "app/connection/connect_command.hpp"
#include "app/connection/connection_rig.hpp"
#include "app/connection/text_rules.hpp"
#include "app/social/channel_commands.hpp"
#include "app/social/node_queries.hpp"
#include "app/social/social_sends.hpp"
#include "fakes/fake_home_node.hpp"
#include "fakes/fake_social_hub.hpp"

namespace connection_test {
namespace {

using namespace app::connection;
namespace social = app::social;

// The calls of `method` the node received whose parameter, decoded as `Record`, `keep` takes.
template <class Record, class Keep>
std::vector<Record> calls_of(const fakes::FakeHomeNode& node, std::string_view method, Keep keep) {
  std::vector<Record> out;
  for (const mesh::Command& c : node.received_commands()) {
    if (c.method() != method) continue;
    Record r;
    if (r.ParseFromString(c.params().value()) && keep(r)) out.push_back(std::move(r));
  }
  return out;
}

std::size_t posts_saying(const fakes::FakeSocialHub& hub, const std::string& channel,
                         const std::string& body) {
  std::size_t n = 0;
  for (const mesh::ChannelMsg& msg : hub.channel_log(*parse_entity_id(channel))) n += msg.body() == body;
  return n;
}

TEST(PublishRetry, APostTheNodeKeptIsNotSentAgainAndALostOneIs) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto hub = fakes::FakeSocialHub::install(*node, executor);
    auto a = make_peer(executor);
    P2P_REQUIRE(co_await connect(a->state, a->app, a->lan_args(node->address())));

    struct Case {
      const char* name;
      std::vector<std::string> before;  // posted (and answered) first
      bool seq_known;                   // the channel's newest seq is known (its backfill was read)
      bool kept;                        // the node kept the unanswered first attempt
      std::size_t publishes;            // "channel.publish" calls of the body in all
      std::size_t posts;                // posts of the body the node holds at the end
    };
    const std::string body = "好";
    const Case cases[] = {
        {"kept, the newest seq known", {"早"}, true, true, 1, 1},
        {"kept, no seq known", {}, false, true, 1, 1},
        {"not kept, the newest seq known", {"早"}, true, false, 2, 1},
        {"not kept, no seq known", {}, false, false, 2, 1},
        // The text posted moments before is another post, not the first attempt.
        {"kept, the same text just posted", {body}, true, true, 2, 2},
        {"kept, the same text just posted, no seq known", {body}, false, true, 2, 2},
        {"not kept, the same text just posted, no seq known", {body}, false, false, 3, 2},
    };
    for (const Case& c : cases) {
      auto channel = co_await social::channel_create(*a->state, c.name, "", "");
      P2P_REQUIRE(channel);
      const std::string channel_bytes(base::as_text(*parse_entity_id(*channel)));
      // Unsubscribed, the publisher is not handed its own posts: it knows no seq of the channel.
      if (!c.seq_known) P2P_REQUIRE(co_await social::channel_unsub(*a->state, *channel));
      for (const std::string& text : c.before)
        P2P_REQUIRE(co_await social::channel_publish(a->state, a->app, *channel, text));
      if (c.seq_known) P2P_REQUIRE(co_await social::channel_backfill(*a->state, *channel, 0));
      const int before = static_cast<int>(a->events->events().size());

      hub->leave_publishes_unanswered(1, c.kept);
      auto sent = co_await social::channel_publish(a->state, a->app, *channel, body);
      EXPECT_TRUE(sent) << c.name << ": " << (sent ? "" : sent.error().message);
      const auto of_body = calls_of<mesh::ChannelPub>(
          *node, "channel.publish",
          [&](const mesh::ChannelPub& p) { return p.channel_id() == channel_bytes && p.body() == body; });
      EXPECT_EQ(of_body.size(), c.publishes) << c.name;
      EXPECT_EQ(posts_saying(*hub, *channel, body), c.posts) << c.name;
      EXPECT_GE(index_of_core(a->events->events(), "reconnected", before), 0) << c.name;
      // The look-up starts after the newest seq known before the first attempt.
      const auto looks = calls_of<mesh::ChannelBackfillReq>(
          *node, "channel.backfill",
          [&](const mesh::ChannelBackfillReq& r) { return r.channel_id() == channel_bytes; });
      P2P_REQUIRE(!looks.empty());
      EXPECT_EQ(looks.back().since_seq(), c.seq_known ? c.before.size() : 0u) << c.name;
    }

    // A look-up the node does not answer cannot tell: the post is sent again as before.
    auto channel = co_await social::channel_create(*a->state, "silent look-up", "", "");
    P2P_REQUIRE(channel);
    node->on("channel.backfill",
             [](const mesh::Gram&, const mesh::Command&) { return fakes::FakeReply::silent(); });
    hub->leave_publishes_unanswered(1, true);
    auto sent = co_await social::channel_publish(a->state, a->app, *channel, body);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
    EXPECT_EQ(posts_saying(*hub, *channel, body), 2u);
    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

TEST(PublishRetry, OtherPublishesAndOwnPostsOfTheSameTextAreCounted) {
  const p2p::NodeId one = p2p_test::test_key(2).public_key();
  const p2p::NodeId two = p2p_test::test_key(3).public_key();
  ChannelPosts posts;
  EXPECT_FALSE(posts.newest(one));
  posts.note_seq(one, 7);
  posts.note_seq(one, 3);
  EXPECT_EQ(posts.newest(one), 7u);
  EXPECT_FALSE(posts.newest(two));

  const std::int64_t t = 1'000'000;
  const auto mine = posts.begin(one, "好", t);
  const auto running = posts.begin(one, "好", t - 50'000);
  const auto ended_lately = posts.begin(one, "好", t - 9'000);
  posts.end(ended_lately, t - 5'000);
  const auto ended_long_ago = posts.begin(one, "好", t - 40'000);
  posts.end(ended_long_ago, t - 30'000);
  const auto other_text = posts.begin(one, "好的", t);
  const auto other_channel = posts.begin(two, "好", t);
  (void)running;
  (void)other_text;
  (void)other_channel;
  // Running, and ended at or after the time asked: 2; the one ended long before is not counted.
  EXPECT_EQ(posts.others_like(mine, t - 20'000), 2u);
  EXPECT_EQ(posts.others_like(mine, t - 5'000), 2u);
  EXPECT_EQ(posts.others_like(mine, t - 4'999), 1u);

  // Own posts seen stand for publishes already made: those at or below the seq asked and recent.
  posts.note_own(one, 8, "好", t - 6'000);
  posts.note_own(one, 8, "好", t - 6'000);  // the same post again
  posts.note_own(one, 9, "好的", t - 6'000);
  posts.note_own(one, 10, "好", t - 30'000);
  posts.note_own(two, 11, "好", t - 6'000);
  EXPECT_EQ(posts.newest(one), 10u);
  EXPECT_EQ(posts.own_seen(one, "好", 10, t - 20'000), 1u);
  EXPECT_EQ(posts.own_seen(one, "好", 10, t - 40'000), 2u);
  EXPECT_EQ(posts.own_seen(one, "好", 7, t - 40'000), 0u);
}

}  // namespace
}  // namespace connection_test
