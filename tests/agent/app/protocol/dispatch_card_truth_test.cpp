// Through the application as the host builds it, the arguments' text as a model may write it: what an
// approval card shows is what the call then runs, whatever members, repeated keys, look-alike names,
// shapes or sizes the arguments bring; nothing of the kind ends the application.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/tool_call_turn.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_card_truth_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

struct Outcome {
  bool carded = false;
  std::string summary;  // the pending entry's summary, as the card shows it
  Json events;
};

// One turn in session `session` under on-request whose model asks for `tool` with the arguments'
// text `arguments`; a card, if one is shown, is answered with `approve`.
Outcome turn_text(DispatchRig& rig, const std::string& session, const std::string& tool,
                  const std::string& arguments, bool approve) {
  Outcome out;
  const auto read_card = [&] {
    const Json listed = DispatchRig::parse(
        rig.request(Json{{"cmd", "list_pending_approvals"}, {"session_id", session}}.dump()));
    const Json& pending_list = listed["data"]["pending"];
    if (pending_list.is_array() && !pending_list.empty()) out.summary = pending_list[0].value("summary", "");
  };
  const tool_call_turn::Outcome turn =
      tool_call_turn::turn_call_text(rig, session, "on-request", tool, arguments, approve, read_card);
  out.carded = turn.carded;
  out.events = turn.events;
  return out;
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DispatchToolPrechecks, TheCardNamesWhatTheCallRunsWhateverElseTheArgumentsCarry) {
  DispatchRig rig;
  const fs::path work = rig.root() / "work";
  fs::create_directories(work);
  const std::string padding = repeated("说明", 200);
  struct Case {
    const char* name;
    std::string arguments;
    std::string runs;  // the command the call runs; the card must show it
    const char* made;  // the file the approved call makes in the workspace
  };
  const Case cases[] = {
      {"a member the shell does not read before cmd", R"({"note":")" + padding + R"(","cmd":"touch made_a"})",
       "touch made_a", "made_a"},
      {"a look-alike name before cmd", R"({"сmd":")" + padding + R"(","cmd":"touch made_b"})", "touch made_b",
       "made_b"},
      {"a repeated cmd: the last one runs", R"({"cmd":"echo safe","cmd":"touch made_c"})", "touch made_c",
       "made_c"},
      {"a nested object of no use before cmd",
       R"({"opts":{"cmd":"echo safe","more":")" + padding + R"("},"cmd":"touch made_d"})", "touch made_d",
       "made_d"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = turn_text(rig, "t" + std::to_string(++n), "shell", c.arguments, true);
    ASSERT_TRUE(out.carded) << out.events.dump();
    EXPECT_NE(out.summary.find(c.runs), std::string::npos) << out.summary;
    std::optional<Json> asked;
    for (const Json& event : out.events)
      if (event.value("kind", "") == "approval_requested") asked = event;
    ASSERT_TRUE(asked.has_value()) << out.events.dump();
    EXPECT_EQ(asked->value("summary", ""), out.summary);
    EXPECT_TRUE(fs::exists(work / c.made)) << out.events.dump();
  }
}

// Members named like a script's object internals, or very many of them, before the command: the card
// still leads with the command, as the pending entry and the log's request show it.
TEST(DispatchToolPrechecks, ManyOrOddlyNamedMembersBeforeTheCommandLeaveItFirstOnTheCard) {
  DispatchRig rig;
  const fs::path work = rig.root() / "work";
  fs::create_directories(work);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "\"m" + std::to_string(i) + "\":\"" + std::to_string(i) + "\",";
  struct Case {
    const char* name;
    std::string arguments;
    const char* runs;
  };
  const Case cases[] = {
      {"__proto__ before cmd", R"({"__proto__":{"cmd":"echo safe"},"cmd":"touch made_p"})", "touch made_p"},
      {"constructor and a number-like name before cmd",
       R"({"constructor":")" + repeated("x", 400) + R"(","0":")" + repeated("y", 400) +
           R"(","cmd":"touch made_q"})",
       "touch made_q"},
      {"two thousand members before cmd", "{" + many + R"("cmd":"touch made_r"})", "touch made_r"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = turn_text(rig, "m" + std::to_string(++n), "shell", c.arguments, false);
    ASSERT_TRUE(out.carded) << out.events.dump().substr(0, 2000);
    EXPECT_TRUE(out.summary.starts_with(std::string(R"({"cmd":")") + c.runs)) << out.summary.substr(0, 400);
    std::optional<Json> asked;
    for (const Json& event : out.events)
      if (event.value("kind", "") == "approval_requested") asked = event;
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->value("summary", ""), out.summary);
  }
  EXPECT_FALSE(fs::exists(work / "made_p"));
}

TEST(DispatchToolPrechecks, ARunOfTheDetectedTestsNamesTheirCommandLineHoweverTheCommandIsLeftOut) {
  DispatchRig rig;
  const fs::path work = rig.root() / "work";
  fs::create_directories(work);
  test_support::write_file(work / "Cargo.toml", "[package]\n");
  struct Case {
    const char* name;
    std::string arguments;
  };
  const Case cases[] = {
      {"no arguments", "{}"},
      {"a time-out only", R"({"timeout_ms":5000})"},
      {"command given under another name", R"({"cmd":"make check"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = turn_text(rig, "r" + std::to_string(++n), "run_tests", c.arguments, false);
    ASSERT_TRUE(out.carded) << out.events.dump();
    EXPECT_NE(out.summary.find("cargo test"), std::string::npos) << out.summary;
  }
}

TEST(DispatchToolPrechecks, ArgumentsOfOddShapesAndSizesEndTheCallNotTheApplication) {
  DispatchRig rig;
  fs::create_directories(rig.root() / "work");
  std::string deep = "1";
  for (int i = 0; i < 120; ++i) deep = "[" + deep + "]";
  std::string too_deep = "1";
  for (int i = 0; i < 5000; ++i) too_deep = "[" + too_deep + "]";
  struct Case {
    const char* name;
    std::string arguments;
    bool carded;
  };
  const Case cases[] = {
      {"a list", R"(["touch x"])", false},
      {"a text", R"("touch x")", false},
      {"a number", "7", false},
      {"null", "null", false},
      {"cmd as a list", R"({"cmd":["touch","x"]})", false},
      {"a huge cmd", R"({"cmd":"echo )" + repeated("ab", 500000) + R"("})", true},
      {"a deep member", R"({"cmd":"echo hi","deep":)" + deep + "}", true},
      {"nesting past the reader's budget", R"({"cmd":"echo hi","deep":)" + too_deep + "}", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = turn_text(rig, "o" + std::to_string(++n), "shell", c.arguments, false);
    EXPECT_EQ(out.carded, c.carded) << out.events.dump().substr(0, 2000);
    if (out.carded) {
      EXPECT_LE(out.summary.size(), 241u * 4);
    }
  }
  EXPECT_FALSE(fs::exists(rig.root() / "work" / "x"));
}

}  // namespace
}  // namespace agent::app::dispatch_card_truth_test
