// Uploads and downloads of single blobs against the fake home node: the reference and the cache
// file an upload leaves, answers from the cache without the node, the holding node, and the hash
// checks that keep a lying node's bytes out of the cache.
#include <gtest/gtest.h>

#include "media_rig.hpp"

namespace media_test {
namespace {

// The cache file is named by the hash of the raw bytes but holds the whole data URI, and that
// stored text is what blob_get answers later.
TEST_F(MediaTest, UploadCachesTheBlobAndServesItWithoutTheNode) {
  ASSERT_TRUE(connect().ok);
  const std::string data = "hello, blob";
  // The type is sent with blanks around it and has to be trimmed before it is cached, as the data
  // URI below has none.
  const std::string ref = put(data, "  text/plain ");
  EXPECT_EQ(ref, "b3:" + hash_hex(data));
  const std::string uri = "data:text/plain;base64," + b64(data);
  EXPECT_EQ(read_file(cache_file(hash_hex(data))), uri);

  // A blank type is cached as octet-stream.
  const std::string other = "second";
  put(other, " ");
  EXPECT_EQ(read_file(cache_file(hash_hex(other))), "data:application/octet-stream;base64," + b64(other));

  stop_node();
  // The reference as the page may write it: upper-case digits without the prefix, white space after.
  std::string upper = hash_hex(data);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both spellings must lead to the one cache file, since with the node stopped nothing else can
  // answer.
  for (const std::string& reference : {ref, upper + " \n"}) {
    const Answer a = call("blob_get", {{"reference", reference}, {"homeNode", ""}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, uri);
  }
}

TEST_F(MediaTest, DownloadFetchesCachesAndAnswersTheDataUri) {
  ASSERT_TRUE(connect().ok);
  const std::string data(5000, 'x');
  const std::string ref = put(data, "image/png");
  // The upload left the blob in the cache. Unless it is removed, the next call is answered from
  // disk and the node is not asked.
  std::filesystem::remove(cache_file(hash_hex(data)));

  const std::string home = base::hex_encode(node->node_id());
  const Answer a = call("blob_get", {{"reference", ref}, {"homeNode", home}});
  ASSERT_TRUE(a.ok) << a.error;
  // The call names no type and the cache file that recorded it is gone, so image/png has to come
  // back from the node.
  EXPECT_EQ(a.value, "data:image/png;base64," + b64(data));
  EXPECT_EQ(read_file(cache_file(hash_hex(data))), a.value.get<std::string>());

  // A cache file that is no data URI counts as absent and is fetched again.
  std::ofstream(cache_file(hash_hex(data))) << "garbage";
  // A homeNode that is no key does not fail the call, even though the damaged cache file means the
  // node has to be asked.
  const Answer again = call("blob_get", {{"reference", ref}, {"homeNode", "not a key"}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(read_file(cache_file(hash_hex(data))), again.value.get<std::string>());
}

TEST_F(MediaTest, PutRefNamesTheHoldingNodeInOrder) {
  ASSERT_TRUE(connect().ok);
  const Answer a = call("blob_put_ref", {{"dataB64", b64("part")}, {"mime", "video/mp4"}});
  ASSERT_TRUE(a.ok) << a.error;
  // Comparing dumped text pins the order of the members, ref before home, as well as their values.
  EXPECT_EQ(a.value.dump(),
            Json({{"ref", "b3:" + hash_hex("part")}, {"home", base::hex_encode(node->node_id())}}).dump());

  // A node that names no holder gives an empty home, not an error.
  blobs->name_no_holder(true);
  const Answer none = call("blob_put_ref", {{"dataB64", b64("part")}, {"mime", "video/mp4"}});
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value.dump(), Json({{"ref", "b3:" + hash_hex("part")}, {"home", ""}}).dump());
}

TEST_F(MediaTest, BytesThatDoNotMatchTheirHashAreRefusedAndNotCached) {
  ASSERT_TRUE(connect().ok);
  const std::string stored = "stored honestly";
  const std::string ref = put(stored);
  std::filesystem::remove(cache_file(hash_hex(stored)));

  // The honest upload has to come before this switch, which makes the node answer with bytes that
  // do not match the hash asked for.
  blobs->answer_other_bytes(true);
  const Answer upload = call("blob_put", {{"dataB64", b64("lied about")}, {"mime", "image/png"}});
  EXPECT_EQ(upload.error, "内容与哈希不符");
  // Looked up under two names, the hash of the text sent and that of the same text with "!" added,
  // so neither form may have been stored.
  EXPECT_FALSE(std::filesystem::exists(cache_file(hash_hex("lied about"))));
  EXPECT_FALSE(std::filesystem::exists(cache_file(hash_hex("lied about!"))));

  // With the cache file removed, each of these three commands has to fetch the blob and meets the
  // same check.
  EXPECT_EQ(call("blob_get", {{"reference", ref}, {"homeNode", ""}}).error, "内容与哈希不符");
  EXPECT_EQ(call("media_file", {{"references", {ref}}, {"homeNode", ""}, {"ext", "png"}}).error,
            "内容与哈希不符");
  EXPECT_EQ(call("save_media", {{"references", {ref}}, {"homeNode", ""}, {"filename", "a.png"}}).error,
            "内容与哈希不符");
  EXPECT_FALSE(std::filesystem::exists(cache_file(hash_hex(stored))));
  // save_media has to fail before it creates anything, so not even an empty file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(downloads()));
}

TEST_F(MediaTest, FailuresAnswerTheirTexts) {
  // Well formed, but the hash of nothing stored here, so it gets past the reference checks and
  // fails at the connection or at the node.
  const std::string hash = std::string(64, 'a');
  EXPECT_EQ(call("blob_put", {{"dataB64", b64("x")}, {"mime", ""}}).error, "尚未连接");
  EXPECT_EQ(call("blob_get", {{"reference", "b3:" + hash}, {"homeNode", ""}}).error, "尚未连接");
  ASSERT_TRUE(connect().ok);
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // "YQ==" and "YR==" differ only in bits that the single decoded byte does not use: Q is 010000
  // and R is 010001, and just the first two bits count. The spare bits must be zero, so the second
  // is refused, as is "YQ" without its padding. In the references, a blank before "b3:" gets the
  // length text, while 63 digits and a "g" make 64 characters and so get as far as the digit
  // check.
  const Case cases[] = {
      {"blob_put", {{"dataB64", "abc"}, {"mime", ""}}, "非法 base64: base64 文本无效"},
      {"blob_put", {{"dataB64", "YQ=="}, {"mime", ""}}, ""},  // canonical padding, accepted
      {"blob_put", {{"dataB64", "YR=="}, {"mime", ""}}, "非法 base64: base64 文本无效"},
      {"blob_put", {{"dataB64", "YQ"}, {"mime", ""}}, "非法 base64: base64 文本无效"},
      {"blob_get", {{"reference", " b3:" + hash}, {"homeNode", ""}}, "需要 64 位十六进制的公钥/EntityId"},
      {"blob_get", {{"reference", "b3:" + hash.substr(1) + "g"}, {"homeNode", ""}}, "非法十六进制"},
      {"blob_get", {{"reference", "b3:" + hash}, {"homeNode", ""}}, fakes::kBlobNotFoundText},
      {"media_file", {{"references", Json::array()}, {"homeNode", ""}, {"ext", "mp4"}}, "没有可读取的内容"},
      {"save_media",
       {{"references", Json::array()}, {"homeNode", ""}, {"filename", "a"}},
       "没有可读取的内容"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const Answer a = call(c.command, c.args);
    // An empty text in a case stands for success.
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << a.error;
    } else {
      EXPECT_EQ(a.error, c.error);
    }
  }
}

}  // namespace
}  // namespace media_test
