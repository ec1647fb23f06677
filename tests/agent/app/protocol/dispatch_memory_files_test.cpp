// Through the application as the host builds it, the memory feature's files: memory.json in the
// array form switches memory as its object form does, and the extraction after a turn reads each
// user turn once in its transcript.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_memory_files_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

TEST(DispatchMemoryFiles, TheArrayFormOfTheMemorySwitchesIsReadInTheirOrder) {
  DispatchRig rig;
  struct Case {
    const char* text;
    bool enabled;
    bool extraction_enabled;
  };
  const Case cases[] = {
      {"[false]", false, true},
      {" [true, true, false]\n", true, false},
      {"[false,false,false]", false, false},
      {"[]", true, true},
      // Not the record: the defaults.
      {"[true,true,true,false]", true, true},
      {"[null]", true, true},
      {R"(["false"])", true, true},
      {"[false] [false]", true, true},
  };
  for (const Case& c : cases) {
    test_support::write_file(rig.root() / "config" / "memory.json", c.text);
    const Json reply = DispatchRig::parse(rig.request(R"({"cmd":"get_memory_config"})"));
    ASSERT_EQ(reply["ok"], true) << c.text << " → " << reply;
    EXPECT_EQ(reply["data"]["enabled"], c.enabled) << c.text;
    EXPECT_EQ(reply["data"]["extraction_enabled"], c.extraction_enabled) << c.text;
  }

  // Switched off in the array form, the turn's prompt carries no memory section; the empty array
  // leaves it on.
  (void)rig.request(R"({"cmd":"create_session","id":"s1"})");
  (void)rig.request(R"({"cmd":"set_session_title","session_id":"s1","title":"记忆开关"})");
  rig.chat->script({"好"});
  for (const Case& c : {cases[0], cases[3]}) {
    test_support::write_file(rig.root() / "config" / "memory.json", c.text);
    const std::size_t before = rig.chat->bodies().size();
    const Json sent = DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"hi"})"));
    ASSERT_EQ(sent["ok"], true) << sent;
    ASSERT_GT(rig.chat->bodies().size(), before);
    const bool memory_section = rig.chat->bodies()[before].find("该工作区暂无记忆") != std::string::npos;
    EXPECT_EQ(memory_section, c.enabled) << c.text;
  }
}

TEST(DispatchMemoryFiles, TheExtractionTranscriptHoldsEachUserTurnOnce) {
  DispatchRig rig;
  (void)rig.request(R"({"cmd":"create_session","id":"s1"})");
  (void)rig.request(R"({"cmd":"set_session_title","session_id":"s1","title":"记忆"})");
  rig.chat->script({"好的，记住了"});
  const std::string said = "以后请一直用中文回答我的问题";
  const Json sent =
      DispatchRig::parse(rig.request(Json{{"cmd", "send"}, {"session_id", "s1"}, {"text", said}}.dump()));
  ASSERT_EQ(sent["ok"], true) << sent;

  const std::filesystem::path log = rig.root() / "data" / "memories" / "extraction.log";
  ASSERT_TRUE(DispatchRig::until([&] { return test_support::read_file(log).ends_with("\n"); }))
      << "no extraction ran";
  ASSERT_EQ(rig.chat->bodies().size(), 2u);  // the turn, then the extraction
  const std::string extraction = rig.chat->bodies()[1];
  EXPECT_EQ(occurrences(extraction, "用户：" + said), 1u) << extraction.substr(0, 4000);
  EXPECT_EQ(occurrences(extraction, "助手：好的，记住了"), 1u);
}

}  // namespace
}  // namespace agent::app::dispatch_memory_files_test
