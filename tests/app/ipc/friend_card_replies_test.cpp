// A friend met by chatting, through the real command handlers, across a restart of the try-out
// while the friend is away: Bob (a name and an avatar of his own, not in any seeded directory)
// is listed by the home node's directory while he is connected and writes to Ann; Ann's page
// keeps the message and Bob's card; after the restart the node's directory no longer lists Bob
// (the stand-in node keeps names and devices, not who registered in its directory) and Ann's
// catalogue still holds the card. With TV_FRIEND_CARD_REPLIES set, the answers are recorded there
// for the page's test of the same road.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>

#include "app/ipc/directory_bindings.hpp"
#include "app/ipc/store_bindings.hpp"
#include "app/media/media_bindings.hpp"
#include "app_core.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_blob_store.hpp"
#include "fakes/fake_directory_hub.hpp"

namespace friend_card_replies_test {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

constexpr const char* kBobName = "鲍勃 Bob";
// A 1×1 PNG: Bob's avatar picture.
constexpr const char* kBobPictureB64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

class FriendCardReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    start_node();
    ann = core();
    bob = core();
  }

  void TearDown() override {
    for (auto* c : {ann.get(), bob.get()}) (void)c->call("disconnect");
    stop_node();
    runtime.stop();
    runtime.join();
  }

  std::unique_ptr<ipc_test::AppCore> core() {
    auto made = std::make_unique<ipc_test::AppCore>(runtime);
    EXPECT_TRUE(app::ipc::register_directory_commands(made->dispatcher(),
                                                      {made->state, {}, std::chrono::seconds(5)}));
    EXPECT_TRUE(app::ipc::register_store_commands(made->dispatcher(), made->services()));
    app::media::MediaServices media{{app::media::live_blob_node(made->state, std::chrono::seconds(5)),
                                     made->services().data_dir, runtime.blocking_executor()}};
    EXPECT_TRUE(app::media::register_media_commands(made->dispatcher(), media));
    return made;
  }

  // The try-out's node under the same key: its directory starts with nobody registered.
  void start_node() {
    node = boost::asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(3)),
                                 boost::asio::use_future)
               .get();
    directory = fakes::FakeDirectoryHub::install(*node);
    blobs = fakes::FakeBlobStore::install(*node);
  }
  void stop_node() { boost::asio::co_spawn(runtime.executor(), node->stop(), boost::asio::use_future).get(); }

  Answer connect(ipc_test::AppCore& c, const std::string& name) {
    const Answer own = c.call("connect", {{"user", c.user},
                                          {"mode", "lan"},
                                          {"node", p2p::node_address_to_json(node->address())},
                                          {"displayName", name},
                                          {"relayUrls", Json::array()}});
    if (own.ok) {
      EXPECT_TRUE(c.call("im_ready").ok);
    }
    return own;
  }

  static const Json* listed(const Json& list, const std::string& id) {
    for (const auto& e : list)
      if (e.value("id", "") == id) return &e;
    return nullptr;
  }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::shared_ptr<fakes::FakeDirectoryHub> directory;
  std::shared_ptr<fakes::FakeBlobStore> blobs;
  std::unique_ptr<ipc_test::AppCore> ann;
  std::unique_ptr<ipc_test::AppCore> bob;
};

TEST_F(FriendCardReplies, AFriendMetByChattingIsGoneFromTheDirectoryAfterARestartButNotFromTheCatalogue) {
  const Answer first_open = ann->call("chat_open", {{"user", ann->user}});
  const Answer first_catalogue = ann->call("catalog_load", {{"user", ann->user}});
  ASSERT_TRUE(first_open.ok && first_catalogue.ok);
  ASSERT_TRUE(connect(*ann, "安").ok);
  ASSERT_TRUE(connect(*bob, kBobName).ok);
  const Answer picture = bob->call("blob_put", {{"dataB64", kBobPictureB64}, {"mime", "image/png"}});
  ASSERT_TRUE(picture.ok) << picture.error;
  const std::string avatar = picture.value.get<std::string>();
  const Answer profiled = bob->call("update_profile", {{"displayName", kBobName},
                                                       {"bio", ""},
                                                       {"statusText", ""},
                                                       {"links", Json::array()},
                                                       {"locale", ""},
                                                       {"status", ""},
                                                       {"avatar", avatar}});
  ASSERT_TRUE(profiled.ok) << profiled.error;

  const Answer online = ann->call("directory_query", {{"kindPrefix", ""}});
  ASSERT_TRUE(online.ok) << online.error;
  const Json* listed_bob = listed(online.value, bob->user);
  ASSERT_NE(listed_bob, nullptr) << online.value;
  EXPECT_EQ(listed_bob->value("name", ""), kBobName);
  EXPECT_EQ(listed_bob->value("avatar", ""), avatar);
  // Ann's page draws Bob's face: not cached yet, fetched from Bob's home node.
  const Answer uncached = ann->call("blob_cached", {{"references", Json::array({avatar})}});
  const Answer fetched =
      ann->call("blob_get", {{"reference", avatar}, {"homeNode", listed_bob->value("homeNode", "")}});
  ASSERT_TRUE(uncached.ok && fetched.ok) << uncached.error << fetched.error;
  ASSERT_TRUE(fetched.value.get<std::string>().starts_with("data:image/png;base64,")) << fetched.value;

  const Answer sent = bob->call("send_to", {{"target", ann->user}, {"text", "你好，我是 Bob"}});
  ASSERT_TRUE(sent.ok) << sent.error;
  ASSERT_TRUE(bob->call("send_to", {{"target", ann->user}, {"text", "晚点再聊"}}).ok);
  const auto from_bob = [&](const std::string& body) {
    return ann->wait_core([&](const Json& e) {
      return e.value("type", "") == "message" && e.contains("msg") &&
             e["msg"].value("from", "") == bob->user && e["msg"].value("body", "") == body;
    });
  };
  const Json message = from_bob("你好，我是 Bob");
  const Json later = from_bob("晚点再聊");
  ASSERT_FALSE(message.is_null());
  ASSERT_FALSE(later.is_null());

  // What Ann's page keeps: the message in the conversation, Bob's card as the directory gave it.
  const Answer appended =
      ann->call("chat_append", {{"user", ann->user}, {"conv", bob->user}, {"msg", message["msg"].dump()}});
  ASSERT_TRUE(appended.ok) << appended.error;
  const Json card = {{"id", bob->user}, {"name", kBobName}, {"avatar", avatar}, {"kind", "person"}};
  ASSERT_TRUE(ann->call("catalog_save",
                        {{"user", ann->user}, {"kind", "cards"}, {"data", Json::array({card}).dump()}})
                  .ok);

  // The try-out starts again; Bob's installation does not.
  for (auto* c : {ann.get(), bob.get()}) ASSERT_TRUE(c->call("disconnect").ok);
  stop_node();
  start_node();
  ASSERT_TRUE(connect(*ann, "安").ok);
  const Answer offline = ann->call("directory_query", {{"kindPrefix", ""}});
  ASSERT_TRUE(offline.ok) << offline.error;
  EXPECT_EQ(listed(offline.value, bob->user), nullptr) << offline.value;
  const Answer catalogue = ann->call("catalog_load", {{"user", ann->user}});
  ASSERT_TRUE(catalogue.ok) << catalogue.error;
  EXPECT_NE(catalogue.value.get<std::string>().find(kBobName), std::string::npos) << catalogue.value;
  const Answer opened = ann->call("chat_open", {{"user", ann->user}});
  ASSERT_TRUE(opened.ok) << opened.error;
  const Answer cached = ann->call("blob_cached", {{"references", Json::array({avatar})}});
  ASSERT_TRUE(cached.ok) << cached.error;
  EXPECT_EQ(cached.value, Json::array({fetched.value})) << "the face stays in the blob cache";

  if (const char* file = std::getenv("TV_FRIEND_CARD_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"ann", ann->user},
                {"bob", bob->user},
                {"chat_open#first", first_open.value},
                {"catalog_load#first", first_catalogue.value},
                {"directory_query#online", online.value},
                {"blob_cached#online", uncached.value},
                {"blob_get#online", fetched.value},
                {"core_event#message", message},
                {"core_event#later", later},
                {"chat_append", appended.value},
                {"directory_query#after_restart", offline.value},
                {"catalog_load#after_restart", catalogue.value},
                {"chat_open#after_restart", opened.value},
                {"blob_cached#after_restart", cached.value}}
               .dump(1)
        << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

}  // namespace friend_card_replies_test
