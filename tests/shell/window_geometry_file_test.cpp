// The kept window geometry is read at start: whatever stands in its place, the start goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "shell/window_geometry.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(WindowGeometryFile, AFifoInTheKeptPlaceNeitherHangsNorFeedsTheStart) {
  test_support::TempDir dir;
  const auto file = dir / std::string(shell::kWindowGeometryFile);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(shell::load_geometry(file).has_value());

  std::filesystem::remove(file);
  shell::save_geometry(file, shell::WindowGeometry{10, 20, 800, 600, true});
  const auto kept = shell::load_geometry(file);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->width, 800);
  EXPECT_TRUE(kept->maximized);
}

}  // namespace
