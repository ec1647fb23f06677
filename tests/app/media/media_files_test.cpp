// Assembling blobs sent in parts into the media cache and the downloads directory: the size limit,
// the need for a connection, answers from disk, file names, and exclusive saving.
#include <gtest/gtest.h>

#include "app/local_store/blob_cache.hpp"
#include "app/media/media_files.hpp"
#include "media_rig.hpp"

namespace media_test {
namespace {

// Parts put straight into the cache (no upload), each `size` bytes of its own value.
std::vector<std::string> cache_parts(const std::filesystem::path& data_dir, int count, std::size_t size) {
  std::vector<std::string> refs;
  for (int i = 0; i < count; ++i) {
    const std::string part(size, static_cast<char>('a' + i % 26));
    const std::string unique = part.substr(0, size - 1) + static_cast<char>(i);
    app::local_store::store_blob_cache(data_dir, hash_hex(unique), "video/mp4", base::as_bytes(unique));
    refs.push_back("b3:" + hash_hex(unique));
  }
  return refs;
}

TEST_F(MediaTest, PartsAssembleUpToFiftyMebibytes) {
  ASSERT_TRUE(connect().ok);
  std::vector<std::string> refs = cache_parts(data_dir(), 64, 819'200);  // 52 428 800 bytes
  const Answer whole = call("media_file", {{"references", refs}, {"homeNode", ""}, {"ext", "mp4"}});
  ASSERT_TRUE(whole.ok) << whole.error;
  EXPECT_EQ(std::filesystem::file_size(whole.value.get<std::string>()), 52'428'800U);

  const std::string one_more = "z";
  app::local_store::store_blob_cache(data_dir(), hash_hex(one_more), "", base::as_bytes(one_more));
  refs.push_back(hash_hex(one_more));
  EXPECT_EQ(call("media_file", {{"references", refs}, {"homeNode", ""}, {"ext", "mp4"}}).error,
            "文件超过 50MB");
  EXPECT_EQ(call("save_media", {{"references", refs}, {"homeNode", ""}, {"filename", "v.mp4"}}).error,
            "文件超过 50MB");
}

TEST_F(MediaTest, MediaFileAssemblesOnceAndAnswersFromDisk) {
  ASSERT_TRUE(connect().ok);
  const std::vector<std::string> refs = {put("first part,"), put("second part")};
  std::filesystem::remove(cache_file(hash_hex("second part")));  // fetched from the node
  const Answer made = call("media_file", {{"references", refs}, {"homeNode", ""}, {"ext", "m p!4"}});
  ASSERT_TRUE(made.ok) << made.error;
  const std::filesystem::path path = made.value.get<std::string>();
  EXPECT_EQ(path.parent_path(), data_dir() / "media-cache");
  EXPECT_EQ(path.extension(), ".mp4");
  EXPECT_EQ(path.stem().string().size(), 16U);
  EXPECT_EQ(read_file(path), "first part,second part");
  // Only the file itself is left in the cache: it was written under another name and renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  // The same references written otherwise name the same file, which answers without a connection.
  ASSERT_TRUE(call("disconnect").ok);
  std::vector<std::string> written_otherwise;
  for (const auto& r : refs) {
    std::string digits = r.substr(3);
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    written_otherwise.push_back(digits + "  ");
  }
  const Answer from_disk =
      call("media_file", {{"references", written_otherwise}, {"homeNode", ""}, {"ext", "m p!4"}});
  ASSERT_TRUE(from_disk.ok) << from_disk.error;
  EXPECT_EQ(from_disk.value, made.value);

  // Another extension or order is another file, which needs the node even with every part cached.
  EXPECT_EQ(call("media_file", {{"references", refs}, {"homeNode", ""}, {"ext", ""}}).error, "尚未连接");
  EXPECT_EQ(call("media_file", {{"references", {refs[1], refs[0]}}, {"homeNode", ""}, {"ext", "mp4"}}).error,
            "尚未连接");
  EXPECT_EQ(call("save_media", {{"references", {refs[0]}}, {"homeNode", ""}, {"filename", "a"}}).error,
            "尚未连接");
}

TEST(MediaFileName, ExtensionsAndReferenceForms) {
  using app::media::media_extension;
  EXPECT_EQ(media_extension("m p!4"), "mp4");
  EXPECT_EQ(media_extension(""), "bin");
  EXPECT_EQ(media_extension(".-/ "), "bin");
  EXPECT_EQ(media_extension("abcDEF1234"), "abcDEF12");
  EXPECT_EQ(media_extension("视频mov"), "mov");
  const std::string h = std::string(64, 'a');
  const std::string name = app::media::media_file_name({"b3:" + h, h}, "mp4");
  // BLAKE3 of the normalised references, not of the texts as sent.
  EXPECT_EQ(name, hash_hex(h + "," + h).substr(0, 16) + ".mp4");
  EXPECT_EQ(app::media::media_file_name({std::string(64, 'A') + " ", " " + h}, "mp4"), name);
}

TEST_F(MediaTest, SaveMediaPicksFreeSafeNames) {
  ASSERT_TRUE(connect().ok);
  const std::string ref = put("saved bytes");
  const auto save = [&](const std::string& filename) {
    const Answer a = call("save_media", {{"references", {ref}}, {"homeNode", ""}, {"filename", filename}});
    EXPECT_TRUE(a.ok) << a.error;
    return a.ok ? std::filesystem::path(a.value.get<std::string>()) : std::filesystem::path();
  };
  EXPECT_EQ(save("x.txt"), downloads() / "x.txt");
  EXPECT_EQ(save("x.txt"), downloads() / "x 2.txt");
  EXPECT_EQ(save("x.txt"), downloads() / "x 3.txt");
  EXPECT_EQ(save("../a:b"), downloads() / "_a_b");
  EXPECT_EQ(save(".."), downloads() / "文件");
  EXPECT_EQ(read_file(downloads() / "x 3.txt"), "saved bytes");
}

TEST(SaveNewFile, FailsWhenEveryNameIsTaken) {
  test_support::TempDir dir;
  std::ofstream(dir / "f.txt") << "";
  for (int i = 2; i <= 999; ++i) std::ofstream(dir / ("f " + std::to_string(i) + ".txt")) << "";
  auto last = app::media::save_new_file(dir.path(), "f.txt", base::as_bytes(std::string("new")));
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(*last, dir / "f.txt.new");
  auto none = app::media::save_new_file(dir.path(), "f.txt", base::as_bytes(std::string("new")));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "File exists (os error 17)");
  EXPECT_EQ(read_file(dir / "f.txt.new"), "new");
}

}  // namespace
}  // namespace media_test
