// The owner's channel with an avatar and a cover stored as blobs, through the real command handlers
// against a fake home node that keeps groups, channels and blobs: both pictures uploaded, the
// channel given them, listed with their blob references, and the references resolved from the
// cache as the page resolves them. With TV_CHANNEL_PICTURE_REPLIES set, the answers are recorded
// there for the page's test of the channel editor.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/ipc/social_bindings.hpp"
#include "app/ipc/store_bindings.hpp"
#include "app/media/media_bindings.hpp"
#include "app_core.hpp"
#include "fakes/fake_blob_store.hpp"
#include "fakes/fake_social_hub.hpp"

namespace channel_picture_replies_test {
namespace {

namespace asio = boost::asio;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;

// Two 1×1 PNGs, base64: the avatar and the cover.
constexpr const char* kAvatarB64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
// Its bytes differ from the avatar's, so the two references differ as well and a swap of the two
// fields would show in the assertions.
constexpr const char* kCoverB64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// One application core and one fake home node share a runtime. The social, store and media
// commands are added to the core's dispatcher here, so a test can upload, edit and list through
// the same handler.
class ChannelPictureReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node starts as a coroutine on the runtime's threads, and get() holds the test thread
    // until it is up, since the fakes are installed on it next.
    node = asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(23)),
                          asio::use_future)
               .get();
    hub = fakes::FakeSocialHub::install(*node, runtime.executor());
    blobs = fakes::FakeBlobStore::install(*node);
    ASSERT_TRUE(app::ipc::register_social_commands(a->dispatcher(), {a->services()}));
    ASSERT_TRUE(app::ipc::register_store_commands(a->dispatcher(), a->services()));
    // Built before the core has connected, so it is given the application state and not a
    // connection.
    app::media::MediaServices media{{app::media::live_blob_node(a->state, std::chrono::seconds(5)),
                                     a->services().data_dir, runtime.blocking_executor()}};
    ASSERT_TRUE(app::media::register_media_commands(a->dispatcher(), media));
  }

  // The order matters: the core disconnects while the node can still answer, the node stops while
  // the runtime can still run its coroutine, and only then is the runtime stopped and joined. The
  // disconnect answer is ignored because a test may have failed before connecting.
  void TearDown() override {
    (void)a->call("disconnect");
    asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    runtime.stop();
    runtime.join();
  }

  // Uploads one picture and returns its reference. A fatal assertion cannot be used in a function
  // that returns a value, so a failure gives an empty string, which the caller's check for the b3:
  // prefix turns into a stop.
  std::string put(const char* b64) {
    const Answer put = a->call("blob_put", {{"dataB64", b64}, {"mime", "image/png"}});
    EXPECT_TRUE(put.ok) << put.error;
    return put.ok ? put.value.get<std::string>() : std::string();
  }

  // Declared first because the core's initializer below already uses it, before SetUp runs.
  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::shared_ptr<fakes::FakeSocialHub> hub;
  std::shared_ptr<fakes::FakeBlobStore> blobs;
  std::unique_ptr<ipc_test::AppCore> a = std::make_unique<ipc_test::AppCore>(runtime);
};

TEST_F(ChannelPictureReplies, TheOwnersChannelIsListedWithItsPicturesReferences) {
  ASSERT_TRUE(a->connect(node->address()).ok);
  const Answer me = a->call("my_id");
  ASSERT_TRUE(me.ok) << me.error;
  const std::string avatar = put(kAvatarB64);
  const std::string cover = put(kCoverB64);
  ASSERT_TRUE(avatar.starts_with("b3:") && cover.starts_with("b3:")) << avatar << " " << cover;
  // The channel starts with an avatar only; the cover arrives with the channel_set_meta call that
  // follows, which repeats the name, topic and avatar unchanged.
  const Answer made =
      a->call("channel_create", {{"name", "带封面的频道"}, {"topic", "旧的简介"}, {"avatar", avatar}});
  ASSERT_TRUE(made.ok) << made.error;
  const std::string id = made.value.get<std::string>();
  const Answer set = a->call("channel_set_meta", {{"channelId", id},
                                                  {"name", "带封面的频道"},
                                                  {"topic", "旧的简介"},
                                                  {"avatar", avatar},
                                                  {"cover", cover}});
  ASSERT_TRUE(set.ok) << set.error;
  const Answer listed = a->call("channel_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  // Stays null if the list lacks the new id. Reading a member of a null value throws, so a missing
  // channel fails the test instead of comparing as empty.
  Json entry;
  for (const Json& item : listed.value)
    if (item.value("id", "") == id) entry = item;
  EXPECT_EQ(entry.value("avatar", ""), avatar) << entry.dump();
  EXPECT_EQ(entry.value("cover", ""), cover) << entry.dump();
  Json cached = Json::object();
  // Each reference is asked for alone, so its answer must be a list of exactly one text. An
  // uncached picture would give an empty text and fail the prefix check.
  for (const std::string& ref : {avatar, cover}) {
    const Answer answer = a->call("blob_cached", {{"references", Json::array({ref})}});
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_TRUE(answer.value.is_array() && answer.value.size() == 1) << answer.value.dump();
    EXPECT_TRUE(answer.value[0].get<std::string>().starts_with("data:image/png;base64,"))
        << answer.value.dump();
    cached[ref] = answer.value[0];
  }

  // Without the variable nothing is written and the test ends with the checks above.
  if (const char* file = std::getenv("TV_CHANNEL_PICTURE_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    // The ordered JSON type keeps the keys in the order written here, and the indent of one puts
    // each member on its own line, which keeps recordings easy to compare.
    out << Json{{"channel", id},
                {"avatar", avatar},
                {"cover", cover},
                {"my_id", me.value},
                {"channel_list", listed.value},
                {"blob_cached", cached}}
               .dump(1)
        << "\n";
    // A file that could not be opened leaves the stream in a failed state, so a wrong path fails
    // the test by name.
    ASSERT_TRUE(out.good()) << file;
  }
}

}  // namespace
}  // namespace channel_picture_replies_test
