// Icons of desktop entries given as image files come back as PNG at the asked size; names the
// theme does not know and files that are no image give nothing. Needs no display.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/themed_icon.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace shell {
namespace {

// A 2 x 2 RGBA image.
const std::string kTinyPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x06"
    "\x00"
    "\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x84\x41\x08\x0c"
    "\x01"
    "\x45\xcc\x07\xf9\xca\x27\x19\xcf\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

TEST(ThemedIcon, ImageFilesAndUnknownNames) {
  test_support::TempDir dir;
  std::ofstream(dir / "icon.png", std::ios::binary) << kTinyPng;
  std::ofstream(dir / "text.png", std::ios::binary) << "not an image";
  const auto png = themed_icon_png((dir / "icon.png").string(), 16);
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  // The IHDR width and height: scaled to the asked size.
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x10\0\0\0\x10", 8));
  EXPECT_EQ(themed_icon_png((dir / "text.png").string()), std::nullopt);
  EXPECT_EQ(themed_icon_png((dir / "gone.png").string()), std::nullopt);
  EXPECT_EQ(themed_icon_png("no-such-icon-name-anywhere"), std::nullopt);
  EXPECT_EQ(themed_icon_png(""), std::nullopt);
}

// An entry's icon is another program's word: what stands at its path and is no image file of a
// sane size gives nothing at once, and never holds the thread that draws the window.
TEST(ThemedIcon, WhatIsNoImageFileGivesNothingAtOnce) {
  test_support::TempDir dir;
  for (const test_support::NotAFile kind : test_support::kNotAFileKinds) {
    SCOPED_TRACE(test_support::not_a_file_name(kind));
    const auto path = dir / "odd.png";
    std::filesystem::remove_all(path);
    ASSERT_TRUE(test_support::plant_not_a_file(path, kind));
    EXPECT_EQ(themed_icon_png(path.string()), std::nullopt);
  }
  // A file past the bound is not read at all, however it starts.
  {
    std::ofstream big(dir / "big.png", std::ios::binary);
    big << kTinyPng;
  }
  std::filesystem::resize_file(dir / "big.png", kIconFileLimit + 1);
  EXPECT_EQ(themed_icon_png((dir / "big.png").string()), std::nullopt);
}

}  // namespace
}  // namespace shell
