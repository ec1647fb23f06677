// The capture commands refuse after their arguments are decoded; bad arguments get the dispatch's
// own texts.
#include <gtest/gtest.h>

#include "media_rig.hpp"

namespace media_test {
namespace {

TEST_F(MediaTest, CaptureCommandsRefuseAfterDecodingTheirArguments) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // Ids 0 and 4294967295 are the two ends of the u32 range, so both decode and reach the refusal.
  // -1 and 1.5 stop earlier with different texts, one for a whole number out of range and one for
  // the wrong kind of number. An argument the command does not know, such as extra, is ignored,
  // while a missing one is an error.
  const Case cases[] = {
      {"capture_screen", {{"hide", true}}, "当前系统还不能截图"},
      {"capture_screen", {{"hide", false}}, "当前系统还不能截图"},
      {"list_windows", {{"extra", 1}}, "当前系统还不能列出窗口"},
      {"capture_window", {{"id", 0}}, "当前系统还不能截取窗口"},
      {"capture_window", {{"id", 4294967295U}}, "当前系统还不能截取窗口"},
      {"capture_window",
       {{"id", -1}},
       "invalid args `id` for command `capture_window`: invalid value: integer `-1`, expected u32"},
      {"capture_window",
       {{"id", 1.5}},
       "invalid args `id` for command `capture_window`: invalid type: floating point `1.5`, expected u32"},
      {"capture_screen", Json::object(),
       "invalid args `hide` for command `capture_screen`: command capture_screen missing required key hide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(call(c.command, c.args).error, c.error);
  }
}

}  // namespace
}  // namespace media_test
