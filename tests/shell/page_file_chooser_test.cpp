// The title of the file chooser a page's file input opens, after what the input takes.
#include <gtest/gtest.h>

#include "shell/page_file_chooser.hpp"

namespace shell {
namespace {

TEST(PageFileChooser, TheTitleFollowsWhatTheInputTakes) {
  struct Case {
    std::vector<std::string_view> types;
    bool multiple;
    const char* title;
  };
  const Case cases[] = {
      {{"image/*"}, true, "选择图片（可多选）"},
      {{"image/png", "image/jpeg"}, false, "选择图片"},
      {{"video/mp4", "video/webm", "video/quicktime", ".mp4", ".webm", ".mov"}, false, "选择视频"},
      {{}, false, "选择文件"},
      {{}, true, "选择文件（可多选）"},
      {{"image/*", "application/pdf"}, false, "选择文件"},
      {{".zip"}, false, "选择文件"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_chooser_title(c.types, c.multiple), c.title) << c.title;
}

}  // namespace
}  // namespace shell
