// A picture for a friend who is away, through the real command handlers, across a restart of the
// try-out's node over its records folder (as tv_fake_node starts and stops): Bob uploads it and
// sends it while Alice is away, the node keeps the message and hands it over at her log-in, then
// stops and starts again; Alice's download of the picture after the restart answers its bytes.
// The node's blob store is bounded: an upload past the bound is refused with the node's cause,
// and what it holds stays, also across a restart. A kept file replaced in the records folder by a
// link, a FIFO or other bytes is no blob of the restarted node: it is not followed, waited on or
// served. With TV_HELD_PICTURE_REPLIES set, the answers
// Alice's page is given are recorded there for the page's test of its download button.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "app/ipc/store_bindings.hpp"
#include "app/media/media_bindings.hpp"
#include "app_core.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_blob_store.hpp"
#include "fakes/fake_device_registry.hpp"
#include "fakes/fake_directory_hub.hpp"
#include "fakes/fake_node_state.hpp"

namespace held_picture_test {

namespace asio = boost::asio;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;

// A 1×1 PNG.
constexpr const char* kPictureB64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

class HeldPicture : public ::testing::Test {
 protected:
  void SetUp() override {
    start_node();
    bob = core();
    alice = core();
  }

  void TearDown() override {
    for (auto* c : {bob.get(), alice.get()}) (void)c->call("disconnect");
    if (node) asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    runtime.stop();
    runtime.join();
  }

  std::unique_ptr<ipc_test::AppCore> core() {
    auto made = std::make_unique<ipc_test::AppCore>(runtime);
    EXPECT_TRUE(app::ipc::register_store_commands(made->dispatcher(), made->services()));
    app::media::MediaServices media{{app::media::live_blob_node(made->state, std::chrono::seconds(5)),
                                     made->services().data_dir, runtime.blocking_executor()}};
    EXPECT_TRUE(app::media::register_media_commands(made->dispatcher(), media));
    return made;
  }

  // As tv_fake_node --hold-away --state starts over its records folder.
  void start_node(std::uint64_t blob_bound = fakes::kBlobStoreBytes) {
    node = asio::co_spawn(runtime.executor(),
                          fakes::FakeHomeNode::start(fakes::fake_node_key(records.path())), asio::use_future)
               .get();
    registry = fakes::FakeDeviceRegistry::install(*node);
    directory = fakes::FakeDirectoryHub::install(*node);
    blobs = fakes::FakeBlobStore::install(*node, records.path() / "blobs", blob_bound);
    fakes::restore_node_state(*registry, *directory, fakes::read_node_state(records.path()));
    node->hold_for_away([weak = std::weak_ptr<fakes::FakeDeviceRegistry>(registry)](const p2p::NodeId& id) {
      const auto known = weak.lock();
      return known && !known->devices(id).empty();
    });
  }

  // As tv_fake_node stops and is started again: its records kept, then the node gone.
  void restart_node(std::uint64_t blob_bound = fakes::kBlobStoreBytes) {
    for (auto* c : {bob.get(), alice.get()}) (void)c->call("disconnect");
    ASSERT_TRUE(fakes::keep_node_state(records.path(), *registry, *directory));
    asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    blobs.reset();
    node.reset();
    start_node(blob_bound);
  }

  void log_in(ipc_test::AppCore& c) {
    const Answer connected = c.connect(node->address());
    ASSERT_TRUE(connected.ok) << connected.error;
    ASSERT_TRUE(c.call("im_ready").ok);
  }

  static p2p::NodeId id_of(const std::string& hex) {
    p2p::NodeId id{};
    const auto bytes = base::hex_decode(hex);
    if (bytes && bytes->size() == id.size()) std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
  }

  // The record Bob's composer sends for a picture uploaded as `up` ({ref, home}).
  static Json picture_record(const Json& up, std::size_t size) {
    return Json{{"v", 1},
                {"kind", "image"},
                {"text", ""},
                {"mime", "image/png"},
                {"name", "held.png"},
                {"size", size},
                {"w", 1},
                {"h", 1},
                {"dur", 0},
                {"parts", Json::array({up["ref"]})},
                {"home", up["home"]},
                {"thumb", ""}};
  }

  test_support::TempDir records;
  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::shared_ptr<fakes::FakeDeviceRegistry> registry;
  std::shared_ptr<fakes::FakeDirectoryHub> directory;
  std::shared_ptr<fakes::FakeBlobStore> blobs;
  std::unique_ptr<ipc_test::AppCore> bob;
  std::unique_ptr<ipc_test::AppCore> alice;
};

TEST_F(HeldPicture, APictureHandedOverBeforeTheNodeRestartedDownloadsAfterIt) {
  log_in(*alice);
  ASSERT_TRUE(alice->call("disconnect").ok);  // away
  log_in(*bob);
  const auto png = base::base64_decode(kPictureB64);
  ASSERT_TRUE(png);
  const Answer up = bob->call("blob_put_ref", {{"dataB64", kPictureB64}, {"mime", "image/png"}});
  ASSERT_TRUE(up.ok) << up.error;
  const std::string body = picture_record(up.value, png->size()).dump();
  const Answer sent =
      bob->call("send_rich", {{"target", alice->user}, {"body", body}, {"group", false}, {"localId", "l1"}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(node->held_for(id_of(alice->user)), 1u) << "kept for Alice, who is away";

  log_in(*alice);
  const Json message = alice->wait_core(
      [&](const Json& e) { return e.value("type", "") == "message" && e["msg"].value("body", "") == body; });
  ASSERT_FALSE(message.is_null()) << "handed over at her log-in";
  const std::string reference = up.value["ref"];
  const std::string home = up.value["home"];

  restart_node();
  log_in(*alice);
  EXPECT_EQ(blobs->size(), 1u) << "the restarted node serves the blob it kept";
  const Answer looked = alice->call("blob_cached", {{"references", Json::array({reference})}});
  ASSERT_TRUE(looked.ok) << looked.error;
  const Answer got = alice->call("blob_get", {{"reference", reference}, {"homeNode", home}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, std::string("data:image/png;base64,") + kPictureB64);
  // A blob the node never held is still not found, with the node's own words.
  const std::string never = "b3:" + std::string(64, 'a');
  const Answer gone = alice->call("blob_get", {{"reference", never}, {"homeNode", home}});
  ASSERT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, fakes::kBlobNotFoundText);

  if (const char* file = std::getenv("TV_HELD_PICTURE_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"user", alice->user},
                {"message", message},
                {"blob_cached#missing", looked.value},
                {"blob_get#kept", got.value},
                {"blob_get#gone", gone.error}}
               .dump(1)
        << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

// Past its bound the node refuses an upload with its cause; what it holds stays and is served,
// the same blob put again is taken, and a restart counts what it kept.
TEST_F(HeldPicture, AnUploadPastTheStoresBoundIsRefusedAndWhatItHoldsStays) {
  const std::string first(600, 'x');
  const std::string second(600, 'y');
  restart_node(1000);
  log_in(*bob);
  const auto put = [&](const std::string& data) {
    return bob->call("blob_put_ref", {{"dataB64", base::base64_encode(base::as_bytes(data))},
                                      {"mime", "application/octet-stream"}});
  };
  const Answer kept = put(first);
  ASSERT_TRUE(kept.ok) << kept.error;
  const Answer full = put(second);
  ASSERT_FALSE(full.ok);
  EXPECT_EQ(full.error, fakes::kBlobStoreFullText);
  EXPECT_TRUE(put(first).ok) << "held already: taken again";
  EXPECT_EQ(blobs->bytes(), first.size());

  restart_node(1000);
  log_in(*alice);
  const Answer got =
      alice->call("blob_get", {{"reference", kept.value["ref"]}, {"homeNode", kept.value["home"]}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, "data:application/octet-stream;base64," + base::base64_encode(base::as_bytes(first)));
  log_in(*bob);
  EXPECT_EQ(put(second).error, fakes::kBlobStoreFullText) << "the restarted node counts what it kept";
}

// The records folder is the node's input: a kept blob's file replaced by a link (to a file
// outside that holds the very blob), a FIFO or damaged bytes is no blob after a restart; the node
// neither follows the link nor waits for a writer, answers the others' download as not found, and
// still serves the blob left alone.
TEST_F(HeldPicture, AKeptFileReplacedInTheRecordsFolderIsNoBlob) {
  log_in(*bob);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file)> plant;
  };
  const std::filesystem::path outside = records.path() / "outside";
  std::filesystem::create_directories(outside);
  const Case cases[] = {
      {"a link to the same blob outside the folder",
       [&](const std::filesystem::path& file) {
         const std::filesystem::path away = outside / file.filename();
         std::filesystem::rename(file, away);
         std::filesystem::create_symlink(away, file);
       }},
      {"a FIFO",
       [](const std::filesystem::path& file) {
         std::filesystem::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
      {"damaged bytes",
       [](const std::filesystem::path& file) {
         std::ofstream out(file, std::ios::binary | std::ios::app);
         out << "damage";
       }},
  };
  std::vector<Json> ups;
  for (const Case& c : cases) {
    const std::string data = std::string("blob of ") + c.name;
    const Answer up = bob->call("blob_put_ref", {{"dataB64", base::base64_encode(base::as_bytes(data))},
                                                 {"mime", "application/octet-stream"}});
    ASSERT_TRUE(up.ok) << c.name << ": " << up.error;
    ups.push_back(up.value);
  }
  const std::string left = "left alone";
  const Answer untouched = bob->call("blob_put_ref", {{"dataB64", base::base64_encode(base::as_bytes(left))},
                                                      {"mime", "application/octet-stream"}});
  ASSERT_TRUE(untouched.ok) << untouched.error;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string reference = ups[i]["ref"];
    ASSERT_TRUE(reference.starts_with("b3:")) << reference;
    const std::filesystem::path file = records.path() / "blobs" / (reference.substr(3) + ".blob");
    ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
    cases[i].plant(file);
  }

  restart_node();
  log_in(*alice);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Answer got = alice->call("blob_get", {{"reference", ups[i]["ref"]}, {"homeNode", ups[i]["home"]}});
    EXPECT_FALSE(got.ok) << got.value;
    EXPECT_EQ(got.error, fakes::kBlobNotFoundText);
  }
  const Answer got =
      alice->call("blob_get", {{"reference", untouched.value["ref"]}, {"homeNode", untouched.value["home"]}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, "data:application/octet-stream;base64," + base::base64_encode(base::as_bytes(left)));
}

}  // namespace held_picture_test
