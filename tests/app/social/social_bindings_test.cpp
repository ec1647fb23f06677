// The conversation and channel commands through the command handler, against the fake home
// node with its social state: argument reading, answers as the page receives them.
#include <gtest/gtest.h>

#include "app/ipc/app_core.hpp"
#include "app/ipc/social_bindings.hpp"
#include "fakes/fake_social_hub.hpp"

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// Fixture that runs the node and the app core on one runtime. The test thread itself drives
// nothing: it blocks on futures and on call, while coroutines run on the runtime's threads.
class SocialBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node = asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(1)),
                          asio::use_future)
               .get();
    // The hub puts its answers on the running node, so it has to be installed before a test
    // connects and sends.
    hub = fakes::FakeSocialHub::install(*node, runtime.executor());
    auto registered = app::ipc::register_social_commands(a->dispatcher(), {a->services()});
    ASSERT_TRUE(registered) << registered.error().message;
  }

  // The order matters: disconnect while the node can still answer, stop the node while the runtime
  // can still run its coroutine, and only then stop and join the threads. The disconnect result is
  // dropped because the test's own checks are already done.
  void TearDown() override {
    (void)a->call("disconnect");
    asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    runtime.stop();
    runtime.join();
  }

  // Counts what reached the node, not what was called, so 0 after a refused command shows that it
  // was stopped on the app side.
  int calls_of(std::string_view method) const {
    int n = 0;
    for (const auto& c : node->received_commands()) n += c.method() == method;
    return n;
  }

  // Declared first because the initializer of a needs it, and because members are destroyed in
  // reverse order, so the runtime outlives everything built on it.
  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::shared_ptr<fakes::FakeSocialHub> hub;
  std::unique_ptr<ipc_test::AppCore> a = std::make_unique<ipc_test::AppCore>(runtime);
};

TEST_F(SocialBindingsTest, ArgumentsAreReadBeforeAnythingIsSent) {
  // With a connection up, a refusal below cannot be blamed on a missing one.
  ASSERT_TRUE(a->connect(node->address()).ok);
  struct Case {
    std::string command;
    Json args;
    std::string error;  // empty: only refused
  };
  // Each entry breaks one argument: a missing link, a post under text where body is read, a
  // negative and a fractional position, a text for group, a number for status.
  const std::vector<Case> cases = {
      {"invite_parse", Json::object(), ""},
      {"invite_parse", {{"link", ""}}, "邀请校验失败: bad key/signature bytes"},
      {"invite_parse", {{"link", "quorvel://invite/%E4%ZZ"}}, "邀请链接格式错误"},
      {"channel_publish", {{"channelId", std::string(64, 'a')}, {"text", "x"}}, ""},
      {"read_mark", {{"conv", a->user}, {"readUpToMs", -1}}, ""},
      {"read_mark", {{"conv", a->user}, {"readUpToMs", 1.5}}, ""},
      {"send_rich", {{"target", a->user}, {"body", "{}"}, {"group", "yes"}}, ""},
      {"presence_set", {{"status", 1}}, ""},
  };
  for (const Case& c : cases) {
    const ipc_test::Answer answer = a->call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error, c.error) << c.command << " " << c.args.dump();
    }
  }
  // The loop sent one bad publish, two bad markers and one bad status; any of them reaching the
  // node would raise these counts above 0.
  EXPECT_EQ(calls_of("channel.publish"), 0);
  EXPECT_EQ(calls_of("read.mark"), 0);
  EXPECT_EQ(calls_of("presence.set"), 0);
}

TEST_F(SocialBindingsTest, AnswersAsThePageReadsThem) {
  ASSERT_TRUE(a->connect(node->address()).ok);
  const ipc_test::Answer created =
      a->call("channel_create", {{"name", "频道"}, {"topic", ""}, {"avatar", ""}});
  ASSERT_TRUE(created.ok) << created.error;
  ASSERT_TRUE(created.value.is_string());
  const std::string id = created.value.get<std::string>();
  // A channel id is 32 bytes written as hex, hence 64 digits.
  EXPECT_EQ(id.size(), 64u);

  const ipc_test::Answer listed = a->call("channel_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["id"], id);

  // Commands with nothing to report answer null. That this post really landed is shown by the
  // backfill further down.
  EXPECT_TRUE(a->call("channel_publish", {{"channelId", id}, {"body", "**x**"}}).value.is_null());
  EXPECT_TRUE(a->call("read_mark", {{"conv", id}, {"readUpToMs", 5}}).value.is_null());
  // Before it sets a status, a connected identity is online; one that is not connected is offline.
  const std::string away(64, '4');
  const ipc_test::Answer unset = a->call("presence_query", {{"ids", Json::array({a->user, away})}});
  ASSERT_TRUE(unset.ok) << unset.error;
  // value() with a default turns a missing id into a failed comparison, where operator[] on a
  // const object would need the key to exist.
  EXPECT_EQ(unset.value.value(a->user, ""), "online");
  EXPECT_EQ(unset.value.value(away, ""), "offline");
  // The blanks around the word must be gone by the last presence query, which expects plain
  // online.
  EXPECT_TRUE(a->call("presence_set", {{"status", " online "}}).value.is_null());
  EXPECT_TRUE(a->call("channel_sub", {{"channelId", id}, {"name", ""}}).value.is_null());
  EXPECT_TRUE(a->call("channel_set_meta",
                      {{"channelId", id}, {"name", "新"}, {"topic", ""}, {"avatar", ""}, {"cover", nullptr}})
                  .value.is_null());

  const ipc_test::Answer history = a->call("channel_backfill", {{"channelId", id}, {"sinceSeq", 0}});
  ASSERT_TRUE(history.ok) << history.error;
  ASSERT_EQ(history.value.size(), 1u);
  EXPECT_EQ(history.value[0]["body"], "**x**");
  EXPECT_EQ(history.value[0]["seq"], "1");
  // The page sends the seq as the decimal text it keeps.
  const ipc_test::Answer after = a->call("channel_backfill", {{"channelId", id}, {"sinceSeq", "1"}});
  ASSERT_TRUE(after.ok) << after.error;
  // sinceSeq is exclusive: the only post has seq 1, so asking from 1 leaves nothing, and the
  // answer is an empty array, not null.
  EXPECT_EQ(after.value, Json::array());

  const ipc_test::Answer presence = a->call("presence_query", {{"ids", Json::array({a->user, "x"})}});
  ASSERT_TRUE(presence.ok) << presence.error;
  // The text x is no entity id, so it is left out of the answer instead of failing the query or
  // showing as offline.
  EXPECT_EQ(presence.value, Json({{a->user, "online"}}));

  // Group sends answer the frame id as a decimal text.
  const ipc_test::Answer group = a->call("send_group", {{"groupId", std::string(64, '7')}, {"text", "hi"}});
  ASSERT_TRUE(group.ok) << group.error;
  ASSERT_TRUE(group.value.is_string());
  // Checked apart from the comparison below, which would also hold if both sides were 0.
  EXPECT_NE(group.value, "0");
  EXPECT_EQ(group.value, std::to_string(hub->group_frames().at(0).gram_id()));
}

// A group's and a channel's names come from their owners: the lists give them without what shows
// nothing, so that one cannot read as another, and a name that is nothing else as no name.
TEST_F(SocialBindingsTest, GroupAndChannelNamesLoseWhatShowsNothing) {
  const std::string owner(64, '5');
  // The first group and the channel mix visible text with a zero width space, a byte order mark, a
  // word joiner and a tag character. The second group's name is only a Hangul filler and a Braille
  // blank, which look empty but are not whitespace to a plain trim.
  hub->seed(
      {{"groups",
        {{{"id", std::string(64, 'a')},
          {"name", "本地\u200b试用群\ufeff"},
          {"owner", owner},
          {"everyone", true}},
         {{"id", std::string(64, 'b')}, {"name", "\u3164\u2800"}, {"owner", owner}, {"everyone", true}}}},
       {"channels",
        {{{"id", std::string(64, 'c')},
          {"name", "本地\u2060频道\U000E0041"},
          {"owner", owner},
          {"everyone", true}}}}});
  ASSERT_TRUE(a->connect(node->address()).ok);
  const ipc_test::Answer groups = a->call("group_list");
  ASSERT_TRUE(groups.ok) << groups.error;
  ASSERT_EQ(groups.value.size(), 2u) << groups.value.dump();
  EXPECT_EQ(groups.value[0]["name"], "本地试用群");
  // The entry stays in the list with an empty name; it is not dropped, so the count above is still
  // 2.
  EXPECT_EQ(groups.value[1]["name"], "");
  const ipc_test::Answer channels = a->call("channel_list");
  ASSERT_TRUE(channels.ok) << channels.error;
  ASSERT_EQ(channels.value.size(), 1u) << channels.value.dump();
  EXPECT_EQ(channels.value[0]["name"], "本地频道");
}

}  // namespace
