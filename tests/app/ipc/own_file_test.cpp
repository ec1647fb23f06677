// A file sent from this machine, through the real command handlers against the try-out's node:
// its upload leaves its bytes in this machine's cache, so the cache check of its bubble answers
// them at once, and its send to someone the node keeps nothing for is refused as away. With
// TV_OWN_FILE_REPLIES set, the answers the sender's page is given are recorded there for the
// page's test of the bubble drawn for an own file.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/ipc/store_bindings.hpp"
#include "app/media/media_bindings.hpp"
#include "app_core.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_blob_store.hpp"

namespace own_file_test {

namespace asio = boost::asio;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;

class OwnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    node = asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(3)),
                          asio::use_future)
               .get();
    blobs = fakes::FakeBlobStore::install(*node);
    bob = std::make_unique<ipc_test::AppCore>(runtime);
    ASSERT_TRUE(app::ipc::register_store_commands(bob->dispatcher(), bob->services()));
    app::media::MediaServices media{{app::media::live_blob_node(bob->state, std::chrono::seconds(5)),
                                     bob->services().data_dir, runtime.blocking_executor()}};
    ASSERT_TRUE(app::media::register_media_commands(bob->dispatcher(), media));
  }

  void TearDown() override {
    if (bob) (void)bob->call("disconnect");
    if (node) asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    runtime.stop();
    runtime.join();
  }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::shared_ptr<fakes::FakeBlobStore> blobs;
  std::unique_ptr<ipc_test::AppCore> bob;
};

TEST_F(OwnFile, AFileSentFromHereIsInItsCacheAndItsSendToSomeoneAwayIsRefused) {
  const Answer connected = bob->connect(node->address());
  ASSERT_TRUE(connected.ok) << connected.error;
  ASSERT_TRUE(bob->call("im_ready").ok);
  // The composer's upload of a 3 000-byte file, in one part.
  const std::string bytes(3000, '\0');
  const std::string data = base::base64_encode(base::as_bytes(bytes));
  const Answer up = bob->call("blob_put_ref", {{"dataB64", data}, {"mime", "application/octet-stream"}});
  ASSERT_TRUE(up.ok) << up.error;
  const std::string reference = up.value.value("ref", "");
  ASSERT_TRUE(reference.starts_with("b3:")) << up.value;

  const Answer cached = bob->call("blob_cached", {{"references", Json::array({reference})}});
  ASSERT_TRUE(cached.ok) << cached.error;
  EXPECT_EQ(cached.value, Json::array({"data:application/octet-stream;base64," + data}))
      << "held here from the upload on: no download needed";

  const Json record = {{"v", 1},
                       {"kind", "file"},
                       {"text", ""},
                       {"mime", "application/octet-stream"},
                       {"name", "report.bin"},
                       {"size", 3000},
                       {"w", 0},
                       {"h", 0},
                       {"dur", 0},
                       {"parts", Json::array({reference})},
                       {"home", up.value["home"]},
                       {"thumb", ""}};
  const Answer away = bob->call(
      "send_rich",
      {{"target", std::string(64, 'c')}, {"body", record.dump()}, {"group", false}, {"localId", "l1"}});
  ASSERT_FALSE(away.ok) << away.value;
  EXPECT_EQ(away.error, "peer offline");

  if (const char* file = std::getenv("TV_OWN_FILE_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"user", bob->user},
                {"blob_put_ref", up.value},
                {"blob_cached#sent", cached.value},
                {"send_rich#away", away.error}}
               .dump(1)
        << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

}  // namespace own_file_test
