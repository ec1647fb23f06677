/*
 * Runs the blob cache against real files in a temporary directory. A blob goes in under the hex
 * BLAKE3 hash of its bytes and is kept as a data URI in blobs/<hash>.uri; it comes back as that
 * URI, as decoded bytes, or in a batch of references. Most cases store through the cache and read
 * back, while the damage case writes the file itself so that the readers meet content the cache
 * would not have produced.
 */
#include "app/local_store/blob_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/local_store/temp_dir.hpp"
#include "base/encoding.hpp"
#include "crypto/blake3.hpp"

namespace app::local_store {
namespace {

std::string hash_of(std::string_view data) {
  return base::hex_encode(crypto::blake3_hash(base::as_bytes(data)));
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class BlobCacheTest : public ::testing::Test {
 protected:
  const std::filesystem::path& dir() const { return tmp_.path(); }
  // Bypasses the cache, so the path here must match its own layout; otherwise every refusal would
  // be a mere miss. The temporary stream closes at the end of the statement, so the text is on
  // disk before the next read.
  void put_file(const std::string& hash, const std::string& text) {
    std::filesystem::create_directories(dir() / "blobs");
    std::ofstream(dir() / "blobs" / (hash + ".uri")) << text;
  }
  local_store_test::TempDir tmp_;
};

TEST_F(BlobCacheTest, StoredBlobIsFoundByEveryFormOfItsReference) {
  const std::string data = "picture bytes";
  const std::string h = hash_of(data);
  // The padded type must come out trimmed, as the expected URI shows.
  store_blob_cache(dir(), h, " image/png ", base::as_bytes(data));
  const std::string uri = "data:image/png;base64," + base::base64_encode(base::as_bytes(data));
  for (const std::string& ref :
       std::vector<std::string>{"b3:" + h, h, "  " + h + "\t", "b3: " + h, "b3:" + upper(h), upper(h)})
    EXPECT_EQ(blob_cache_path(dir(), ref), uri) << ref;
  // Blanks may surround a bare hash or follow the prefix, but not precede it, and the prefix
  // itself is case-sensitive. The rest have 63, 65 or 3 characters, or a digit outside hex.
  for (const std::string& ref : std::vector<std::string>{" b3:" + h, "B3:" + h, h.substr(1), h + "0",
                                                         "b3:" + h.substr(0, 63) + "g", "abc"})
    EXPECT_EQ(blob_cache_path(dir(), ref), std::nullopt) << ref;
  EXPECT_EQ(cached_blob_bytes(dir(), h), base::to_bytes(data));
  // A writer that names the blob in capitals still fills the one lower-case file.
  store_blob_cache(dir(), upper(h), "", base::as_bytes(data));
  // An empty type falls back to application/octet-stream, and the second store replaces the first.
  EXPECT_EQ(blob_cache_path(dir(), h),
            "data:application/octet-stream;base64," + base::base64_encode(base::as_bytes(data)));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir() / "blobs"), {}), 1);
}

TEST_F(BlobCacheTest, EmptyBlobAndMiss) {
  const std::string h = hash_of("");
  // A miss is nullopt, whereas a stored empty blob is a URI with nothing after its comma.
  EXPECT_EQ(blob_cache_path(dir(), h), std::nullopt);
  store_blob_cache(dir(), h, "text/plain", {});
  EXPECT_EQ(blob_cache_path(dir(), h), "data:text/plain;base64,");
  EXPECT_EQ(cached_blob_bytes(dir(), h), base::Bytes{});
}

TEST_F(BlobCacheTest, DamagedOrForeignFilesAreRefused) {
  const std::string data = "the real content";
  const std::string h = hash_of(data);
  const std::string good_b64 = base::base64_encode(base::as_bytes(data));
  // The truncated entry is still valid base64: 24 characters cut to 20 decode to 15 of the 16
  // bytes, so only the hash comparison can reject it.
  const std::vector<std::string> bad = {
      "data:text/plain;base64," + base::base64_encode(base::as_bytes("the fake content")),  // wrong bytes
      "data:text/plain;base64," + good_b64.substr(0, good_b64.size() - 4),                  // truncated
      "data:text/plain;base64,!!!!",                                                        // not base64
      "data:text/plain;base64",                                                             // no comma
      "text/plain;base64," + good_b64,                                                      // no "data:"
      "",
  };
  for (const auto& text : bad) {
    put_file(h, text);
    EXPECT_EQ(blob_cache_path(dir(), h), std::nullopt) << text;
    EXPECT_EQ(cached_blob_bytes(dir(), h), std::nullopt) << text;
  }
  // The same path with intact content is accepted, which shows that the refusals came from the
  // content.
  put_file(h, "data:text/plain;base64," + good_b64);
  EXPECT_TRUE(blob_cache_path(dir(), h));
}

TEST_F(BlobCacheTest, BadHashIsNeverWritten) {
  store_blob_cache(dir(), "../../escape", "x", base::as_bytes("x"));
  store_blob_cache(dir(), std::string(63, 'a'), "x", base::as_bytes("x"));
  // An empty directory is allowed; the existence test comes first because directory_iterator
  // throws on a missing path.
  EXPECT_FALSE(std::filesystem::exists(dir() / "blobs") &&
               std::filesystem::directory_iterator(dir() / "blobs") != std::filesystem::directory_iterator());
  EXPECT_FALSE(std::filesystem::exists(dir().parent_path().parent_path() / "escape.uri"));
}

TEST_F(BlobCacheTest, CachedCommandAnswersOneTextPerReference) {
  const std::string h = hash_of("a");
  store_blob_cache(dir(), h, "image/png", base::as_bytes("a"));
  EXPECT_EQ(blob_cached(dir(), {}), nlohmann::ordered_json::array());
  // Answers keep the order and repeats of the references; a miss and a malformed reference both
  // give "", where the lookup gives nullopt.
  auto answer = blob_cached(dir(), {"b3:" + h, hash_of("b"), h, "abc"});
  const std::string uri = *blob_cache_path(dir(), h);
  EXPECT_EQ(answer, nlohmann::ordered_json({uri, "", uri, ""}));
  auto lookup = blob_cached_lookup(dir(), {"abc", h});
  EXPECT_EQ(lookup[0], std::nullopt);
  EXPECT_EQ(lookup[1], uri);
}

}  // namespace
}  // namespace app::local_store
