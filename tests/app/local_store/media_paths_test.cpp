/*
 * Checks how a file gets its name and place on disk: a name is cleaned, numbered when it is taken,
 * tested for lying inside a directory, and the cache and downloads directories are picked. The
 * tests that need files make them in a TempDir of their own, so they share nothing on disk. The
 * last one also changes HOME, which belongs to the whole process, and has to put it back.
 */
#include "app/local_store/media_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/local_store/temp_dir.hpp"

namespace app::local_store {
namespace {

TEST(SanitizeFileName, Cases) {
  struct Case {
    std::string in, out;
  };
  // In the first case the separators and the colon become underscores, giving ".._a_b_c.txt", and
  // then the leading dots go. Dots at the end stay after other text, but a name with nothing left
  // falls back to "文件".
  const std::vector<Case> cases = {
      {"../a/b:c.txt", "_a_b_c.txt"},
      {"\tname", "_name"},  // control characters are replaced before the trim
      {" . . ", "文件"},
      {"...", "文件"},
      {"", "文件"},
      {"a\\b", "a_b"},
      {"x\x7fy", "x_y"},
      {"x\xc2\x85y", "x_y"},  // U+0085, a C1 control
      {"trailing.", "trailing."},
      {".hidden.txt", "hidden.txt"},
      {"照片 1.jpg", "照片 1.jpg"},
      {"\xe3\x80\x80"
       "wide\xe3\x80\x80",
       "wide"},  // ideographic space trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
  EXPECT_EQ(sanitize_file_name(std::string(200, 'a')), std::string(120, 'a'));
  // 120 characters of Chinese would be 360 bytes, more than a file name holds: whole characters
  // up to kMaxFileNameBytes stay.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "名";
  // The character takes three bytes in UTF-8, so dividing and multiplying by 3 rounds the limit
  // down to whole characters: 200 would give 198.
  EXPECT_EQ(sanitize_file_name(long_name), long_name.substr(0, kMaxFileNameBytes / 3 * 3));
}

TEST(UniqueFilePath, NumbersTakenNames) {
  local_store_test::TempDir tmp;
  const auto& d = tmp.path();
  EXPECT_EQ(unique_file_path(d, "photo.jpg"), d / "photo.jpg");
  std::ofstream(d / "photo.jpg") << "x";
  EXPECT_EQ(unique_file_path(d, "photo.jpg"), d / "photo 2.jpg");
  std::ofstream(d / "photo 2.jpg") << "x";
  EXPECT_EQ(unique_file_path(d, "photo.jpg"), d / "photo 3.jpg");
  std::ofstream(d / "notes") << "x";
  EXPECT_EQ(unique_file_path(d, "notes"), d / "notes 2");
  std::ofstream(d / ".bashrc") << "x";
  // A leading dot starts no extension, so the number goes at the end.
  EXPECT_EQ(unique_file_path(d, ".bashrc"), d / ".bashrc 2");
  // The link's target does not exist, so a check that follows links would take the name for free.
  std::filesystem::create_symlink(d / "nowhere", d / "dangling");
  EXPECT_EQ(unique_file_path(d, "dangling"), d / "dangling 2");
}

TEST(PathIsWithin, ComponentWise) {
  local_store_test::TempDir tmp;
  const auto& d = tmp.path();
  std::filesystem::create_directories(d / "media" / "sub");
  // Shares the leading text "media", which a plain string prefix test would accept.
  std::filesystem::create_directories(d / "media-other");
  std::ofstream(d / "media" / "sub" / "f") << "x";
  std::ofstream(d / "media-other" / "f") << "x";
  std::filesystem::create_symlink(d / "media-other" / "f", d / "media" / "link");
  EXPECT_TRUE(path_is_within(d / "media", d / "media" / "sub" / "f"));
  EXPECT_TRUE(path_is_within(d / "media", d / "media"));
  EXPECT_TRUE(path_is_within(d / "media", d / "media" / "sub" / ".." / "sub" / "f"));
  EXPECT_FALSE(path_is_within(d / "media", d / "media-other" / "f"));
  EXPECT_FALSE(path_is_within(d / "media", d / "media" / ".." / "media-other" / "f"));
  EXPECT_FALSE(path_is_within(d / "media", d / "media" / "link"));  // links are followed
  EXPECT_FALSE(path_is_within(d / "media", d / "media" / "missing"));
  EXPECT_FALSE(path_is_within(d / "missing", d / "media"));
}

TEST(MediaDirs, CacheDirIsCreatedAndDownloadsFallsBack) {
  local_store_test::TempDir tmp;
  auto cache = media_cache_dir(tmp.path());
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, tmp.path() / "media-cache");
  EXPECT_TRUE(std::filesystem::is_directory(*cache));

  const char* old_home = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards old_home is only
  // compared with null.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(downloads_dir(), std::filesystem::temp_directory_path());
  std::filesystem::create_directories(tmp.path() / "Downloads");
  EXPECT_EQ(downloads_dir(), tmp.path() / "Downloads");
  // An unset HOME is not the same as an empty one. The checks above are EXPECT, so a failed one
  // still reaches this.
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace app::local_store
