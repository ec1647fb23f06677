// A core connected to a fake home node that keeps blobs, with the media commands registered and a
// home directory of its own (whose Downloads is the downloads directory).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "app/ipc/app_core.hpp"
#include "app/media/media_bindings.hpp"
#include "base/encoding.hpp"
#include "crypto/blake3.hpp"
#include "fakes/fake_blob_store.hpp"
#include "support/temp_dir.hpp"

namespace media_test {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

// A file that cannot be opened gives an empty string, the same as an empty file, so check for
// existence separately where that matters.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the bare digits: references put "b3:" in front of them, cache file names do not.
inline std::string hash_hex(std::string_view data) {
  return base::hex_encode(crypto::blake3_hash(base::as_bytes(data)));
}

inline std::string b64(std::string_view data) { return base::base64_encode(base::as_bytes(data)); }

// Sets HOME for the life of the object.
class HomeOverride {
 public:
  explicit HomeOverride(const std::filesystem::path& home) {
    // The old value is copied at once, because setenv may invalidate the pointer that getenv
    // returned. If HOME was not set, old_ stays empty and the destructor unsets it again.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // A copy would restore HOME a second time when it was destroyed.
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

class MediaTest : public ipc_test::CoreOnNodeTest {
 protected:
  int node_key() const override { return 19; }

  void SetUp() override {
    // The base class goes first, since the lines below use node and core.
    CoreOnNodeTest::SetUp();
    std::filesystem::create_directories(downloads());
    blobs = fakes::FakeBlobStore::install(*node);
    app::media::MediaServices services{{app::media::live_blob_node(core->state, std::chrono::seconds(3)),
                                        core->services().data_dir, runtime.blocking_executor()}};
    ASSERT_TRUE(app::media::register_media_commands(core->dispatcher(), services));
  }

  std::filesystem::path downloads() const { return home.path() / "Downloads"; }
  std::filesystem::path data_dir() const { return core->dir.path(); }
  std::filesystem::path cache_file(const std::string& hash) const {
    return data_dir() / "blobs" / (hash + ".uri");
  }

  // Uploads `data` and answers its reference.
  std::string put(std::string_view data, const std::string& mime = "application/octet-stream") {
    const Answer a = call("blob_put", {{"dataB64", b64(data)}, {"mime", mime}});
    // A failed upload is recorded without ending the test, and the caller gets an empty reference.
    EXPECT_TRUE(a.ok) << a.error;
    return a.ok ? a.value.get<std::string>() : std::string();
  }

  // Waits for the stop to finish, so the node is down before the next command is sent.
  void stop_node() { boost::asio::co_spawn(runtime.executor(), node->stop(), boost::asio::use_future).get(); }

  test_support::TempDir home;
  // Must stay declared after home: it reads home's path when constructed, and it is destroyed
  // first, so HOME is restored before the directory goes.
  HomeOverride home_env{home.path()};
  std::shared_ptr<fakes::FakeBlobStore> blobs;
};

}  // namespace media_test
