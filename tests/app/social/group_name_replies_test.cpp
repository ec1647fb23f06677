// The owner's group and channel names through the real command handlers against the fake home
// node: a name longer than the lists show and a Persian name with its zero-width non-joiner, each
// created, listed (the shown name cleaned, the node's name beside it), and written back with a new
// topic as the owner's editor writes it: the node still holds each name as it was. With
// TV_GROUP_NAME_REPLIES set, the answers are recorded there for the page's test of the editors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/ipc/app_core.hpp"
#include "app/ipc/social_bindings.hpp"
#include "base/text_filters.hpp"
#include "fakes/fake_social_hub.hpp"

namespace group_name_replies_test {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// 83 characters: the lists show the first 64.
const std::string kLongName = "一个名字很长的群" + std::string(75, 'x');
// "Mehr-e Khane" with U+200C between the word and its suffix, as Persian writes it.
constexpr const char* kPersianName = "مهر\u200cخانه";

class GroupNameReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    node = asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(1)),
                          asio::use_future)
               .get();
    hub = fakes::FakeSocialHub::install(*node, runtime.executor());
    auto registered = app::ipc::register_social_commands(a->dispatcher(), {a->services()});
    ASSERT_TRUE(registered) << registered.error().message;
  }

  void TearDown() override {
    (void)a->call("disconnect");
    asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    runtime.stop();
    runtime.join();
  }

  // The entry of `list` whose "id" is `id`.
  static Json entry(const Json& list, const std::string& id) {
    for (const Json& item : list)
      if (item.value("id", "") == id) return item;
    return Json();
  }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::shared_ptr<fakes::FakeSocialHub> hub;
  std::unique_ptr<ipc_test::AppCore> a = std::make_unique<ipc_test::AppCore>(runtime);
};

TEST_F(GroupNameReplies, TheOwnersNamesAreListedBesideTheShownOnesAndKeptWhenTheTopicChanges) {
  ASSERT_TRUE(a->connect(node->address()).ok);
  const ipc_test::Answer me = a->call("my_id");
  ASSERT_TRUE(me.ok) << me.error;
  Json groups_made = Json::array();
  Json channels_made = Json::array();
  for (const std::string& name : {kLongName, std::string(kPersianName)}) {
    const ipc_test::Answer group = a->call("group_create", {{"name", name}});
    ASSERT_TRUE(group.ok) << group.error;
    groups_made.push_back(group.value);
    const ipc_test::Answer channel =
        a->call("channel_create", {{"name", name}, {"topic", ""}, {"avatar", ""}});
    ASSERT_TRUE(channel.ok) << channel.error;
    channels_made.push_back(channel.value);
  }
  const ipc_test::Answer groups = a->call("group_list");
  ASSERT_TRUE(groups.ok) << groups.error;
  const ipc_test::Answer channels = a->call("channel_list");
  ASSERT_TRUE(channels.ok) << channels.error;
  const std::string names[] = {kLongName, kPersianName};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    for (const Json& listed : {entry(groups.value, groups_made[i].get<std::string>()),
                               entry(channels.value, channels_made[i].get<std::string>())}) {
      EXPECT_EQ(listed["name"], base::take_plain_line(names[i], base::kPlainNameChars)) << listed.dump();
      EXPECT_EQ(listed["nodeName"], names[i]) << listed.dump();
    }
  }
  EXPECT_EQ(entry(groups.value, groups_made[0].get<std::string>())["name"].get<std::string>().size(),
            std::string("一个名字很长的群").size() + 56);

  // A new topic written as the editors write it, with the node's name.
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string group_id = groups_made[i].get<std::string>();
    const ipc_test::Answer group_set =
        a->call("group_set_meta", {{"groupId", group_id},
                                   {"name", entry(groups.value, group_id)["nodeName"]},
                                   {"topic", "新的简介"},
                                   {"avatar", ""}});
    ASSERT_TRUE(group_set.ok) << group_set.error;
    const std::string channel_id = channels_made[i].get<std::string>();
    const ipc_test::Answer channel_set =
        a->call("channel_set_meta", {{"channelId", channel_id},
                                     {"name", entry(channels.value, channel_id)["nodeName"]},
                                     {"topic", "新的简介"},
                                     {"avatar", ""},
                                     {"cover", ""}});
    ASSERT_TRUE(channel_set.ok) << channel_set.error;
  }
  const ipc_test::Answer groups_after = a->call("group_list");
  ASSERT_TRUE(groups_after.ok) << groups_after.error;
  const ipc_test::Answer channels_after = a->call("channel_list");
  ASSERT_TRUE(channels_after.ok) << channels_after.error;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    const Json group = entry(groups_after.value, groups_made[i].get<std::string>());
    const Json channel = entry(channels_after.value, channels_made[i].get<std::string>());
    EXPECT_EQ(group["nodeName"], names[i]);
    EXPECT_EQ(group["topic"], "新的简介");
    EXPECT_EQ(channel["nodeName"], names[i]);
    EXPECT_EQ(channel["topic"], "新的简介");
  }

  if (const char* file = std::getenv("TV_GROUP_NAME_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"names", Json::array({kLongName, kPersianName})},
                {"groups", groups_made},
                {"channels", channels_made},
                {"my_id", me.value},
                {"group_list#before", groups.value},
                {"channel_list#before", channels.value},
                {"group_list#after", groups_after.value},
                {"channel_list#after", channels_after.value}}
               .dump(1)
        << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

}  // namespace
}  // namespace group_name_replies_test
