// How the window's page is painted: the choice from the environment and the graphics device.
#include "shell/paint_mode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace shell {
namespace {

// The rows fix an order: "on" and "off" decide first, whatever the software value of their row.
// Unset, empty and "auto" leave the choice open; then a software value of "1" gives Direct even
// with a render node, while unset, empty and "0" let the node decide. "ON" without a node gives
// Direct where "on" gives Composited, so case matters.
TEST(PaintMode, TheSettingWinsAndAutoCompositesOnlyOnAGraphicsDevice) {
  struct Case {
    const char* asked;
    const char* software_gl;
    bool render_node;
    PaintMode want;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, PaintMode::Composited}, {nullptr, nullptr, false, PaintMode::Direct},
      {nullptr, "1", true, PaintMode::Direct},         {nullptr, "0", true, PaintMode::Composited},
      {nullptr, "", true, PaintMode::Composited},      {"auto", nullptr, false, PaintMode::Direct},
      {"", nullptr, true, PaintMode::Composited},      {"on", nullptr, false, PaintMode::Composited},
      {"on", "1", false, PaintMode::Composited},       {"off", nullptr, true, PaintMode::Direct},
      {"ON", nullptr, false, PaintMode::Direct},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_paint_mode(c.asked, c.software_gl, c.render_node), c.want)
        << "asked " << (c.asked ? c.asked : "(unset)") << ", software "
        << (c.software_gl ? c.software_gl : "(unset)") << ", render node " << c.render_node;
  }
}

TEST(PaintMode, OnlyARenderNodeCountsAsAGraphicsDevice) {
  const std::filesystem::path dri = std::filesystem::path(testing::TempDir()) / "tv-paint-mode-dri";
  // The path is the same on each run, so leftovers of an interrupted one would break the check for
  // a missing folder.
  std::filesystem::remove_all(dri);
  EXPECT_FALSE(render_node_available(dri)) << "no folder";
  std::filesystem::create_directories(dri);
  std::ofstream(dri / "card0").put('\n');
  EXPECT_FALSE(render_node_available(dri)) << "a display card without a render node";
  // A regular file is enough here: the answer rests on the entry's name, not on it being a device.
  std::ofstream(dri / "renderD128").put('\n');
  EXPECT_TRUE(render_node_available(dri));
  std::filesystem::remove_all(dri);
}

}  // namespace
}  // namespace shell
