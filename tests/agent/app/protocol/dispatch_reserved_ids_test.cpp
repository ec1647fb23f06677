// Through the application as the host builds it, the names a request may not choose: a session of
// the messaging side's (an id beginning "im-"), a session id past the bound or holding characters
// that hide or turn it, and a memory entry of another project than the current workspace's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/tool_call_turn.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_reserved_ids_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// The error message of a refused request, empty when it succeeded.
std::string refusal(DispatchRig& rig, const Json& request) {
  const Json reply = DispatchRig::parse(rig.request(request.dump()));
  if (reply.value("ok", false)) return {};
  return reply["error"].value("message", "?");
}

TEST(DispatchReservedIds, ARequestMakesNoSessionOfTheMessagingSideNorAnIdThatHidesOrOverflows) {
  DispatchRig rig;
  const fs::path sessions = rig.root() / "data" / "sessions";
  const std::string long_id(300, 'a');
  struct Case {
    const char* name;
    Json request;
    std::string id;     // the session that must not come to exist
    const char* words;  // what the refusal says
  };
  const Case cases[] = {
      {"a new im- session", Json{{"cmd", "create_session"}, {"id", "im-team-x"}}, "im-team-x", "im- 开头"},
      {"the assistant made with a persona before it is opened",
       Json{{"cmd", "create_session"}, {"id", "im-assistant"}, {"persona", "expert:x"}}, "im-assistant",
       "im- 开头"},
      {"a send to a new im- session", Json{{"cmd", "send"}, {"session_id", "im-new"}, {"text", "hi"}},
       "im-new", "im- 开头"},
      {"a 300-character id", Json{{"cmd", "create_session"}, {"id", long_id}}, long_id, "会话 id 过长"},
      {"a send to a 300-character id", Json{{"cmd", "send"}, {"session_id", long_id}, {"text", "hi"}},
       long_id, "会话 id 过长"},
      {"an id holding a direction override", Json{{"cmd", "create_session"}, {"id", "abc\u202Etxt.exe"}},
       "abc\u202Etxt.exe", "<U+202E>"},
      {"an id holding a line break", Json{{"cmd", "create_session"}, {"id", "a\nb"}}, "a\nb", "控制字符"},
      {"an id holding a zero-width space", Json{{"cmd", "send"}, {"session_id", "a\u200Bb"}, {"text", "hi"}},
       "a\u200Bb", "<U+200B>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string said = refusal(rig, c.request);
    EXPECT_NE(said.find(c.words), std::string::npos) << said;
    EXPECT_EQ(said.find("os error"), std::string::npos) << said;
    std::error_code ec;  // a name past the system's bound is no file
    EXPECT_FALSE(fs::exists(sessions / c.id, ec));
  }
  const Json listed = rig.data(R"({"cmd":"list_sessions"})");
  EXPECT_EQ(listed.dump().find("im-"), std::string::npos) << listed.dump();

  // The messaging side's own road keeps working: the assistant opened, then talked to.
  EXPECT_EQ(rig.data(R"({"cmd":"open_assistant_session"})")["session_id"], "im-assistant");
  rig.chat->script({"在"});
  EXPECT_EQ(refusal(rig, Json{{"cmd", "send"}, {"session_id", "im-assistant"}, {"text", "你好"}}), "");
  EXPECT_TRUE(fs::exists(sessions / "im-assistant" / "log.jsonl"));
  // A session stored before under such an id stays the user's: talked to, then deleted.
  const std::string stored = "old\u202Eid";
  test_support::write_file(sessions / stored / "log.jsonl", "");
  rig.chat->script({"好"});
  EXPECT_EQ(refusal(rig, Json{{"cmd", "send"}, {"session_id", stored}, {"text", "你好"}}), "");
  EXPECT_EQ(refusal(rig, Json{{"cmd", "delete_session"}, {"session_id", stored}}), "");
  EXPECT_FALSE(fs::exists(sessions / stored));
  // An id at the bound is an id.
  const std::string at_bound(kSessionIdMaxBytes, 'b');
  EXPECT_EQ(refusal(rig, Json{{"cmd", "create_session"}, {"id", at_bound}}), "");
  EXPECT_NE(refusal(rig, Json{{"cmd", "create_session"}, {"id", at_bound + "b"}}).find("会话 id 过长"),
            std::string::npos);
}

// The memory gate lets the model write the current workspace's entries without a card; an entry
// under another project's key is a write into the application's data like any other.
TEST(DispatchReservedIds, OnlyTheCurrentProjectsMemoryIsWrittenWithoutACard) {
  DispatchRig rig;
  fs::create_directories(rig.root() / "work");
  const fs::path projects = rig.root() / "data" / "memories" / "projects";
  const std::string entry =
      "---\nname: 偏好\ndescription: 用中文\nmetadata:\n  node_type: memory\n  type: "
      "user\n---\n\n用中文回答\n";
  int n = 0;
  const auto write = [&](const std::string& policy, const fs::path& path) {
    return tool_call_turn::turn_call(rig, "m" + std::to_string(++n), policy, "fs_write",
                                     Json{{"path", path.string()}, {"content", entry}});
  };

  const fs::path own = projects / "default" / "memory" / "prefers-chinese.md";
  const tool_call_turn::Outcome written = write("on-request", own);
  EXPECT_FALSE(written.carded) << written.events.dump().substr(0, 2000);
  EXPECT_EQ(test_support::read_file(own), entry);

  struct Case {
    const char* name;
    fs::path path;
  };
  const Case others[] = {
      {"another project's key", projects / "other" / "memory" / "prefers-chinese.md"},
      {"another key reached through ..",
       projects / "default" / "memory" / ".." / ".." / "other" / "memory" / "spelt-round.md"},
  };
  for (const Case& c : others) {
    for (const char* policy : {"on-request", "never", "auto"}) {
      SCOPED_TRACE(std::string(c.name) + " under " + policy);
      const tool_call_turn::Outcome out = write(policy, c.path);
      EXPECT_EQ(out.carded, std::string(policy) == "on-request") << out.events.dump().substr(0, 2000);
      EXPECT_TRUE(out.result.contains("error")) << out.result.dump();
    }
  }
  EXPECT_FALSE(fs::exists(projects / "other"));
}

// A session keeps the workspace it was made in after the user selects another: its turns run
// there, and the project whose entries it writes without a card is that workspace's, not the one
// selected since.
TEST(DispatchReservedIds, TheProjectWhoseMemoryATurnWritesIsItsSessionsWorkspace) {
  DispatchRig rig;
  fs::create_directories(rig.root() / "work");
  const fs::path projects = rig.root() / "data" / "memories" / "projects";
  const std::string entry =
      "---\nname: 偏好\ndescription: 用中文\nmetadata:\n  node_type: memory\n  type: "
      "user\n---\n\n用中文回答\n";
  for (const char* id : {"kept-1", "kept-2"})
    ASSERT_EQ(DispatchRig::parse(rig.request(Json{{"cmd", "create_session"}, {"id", id}}.dump()))["ok"],
              true);
  const fs::path other = rig.dir.path() / "other-work";
  fs::create_directories(other);
  const Json added =
      rig.data(Json{{"cmd", "add_local_workspace"}, {"path", other.string()}, {"name", "other"}}.dump());
  const std::string selected = added["current"].value("id", "");
  ASSERT_FALSE(selected.empty()) << added.dump();
  ASSERT_NE(selected, "default");

  const fs::path own = projects / "default" / "memory" / "prefers-chinese.md";
  const tool_call_turn::Outcome kept = tool_call_turn::turn_call(
      rig, "kept-1", "on-request", "fs_write", Json{{"path", own.string()}, {"content", entry}});
  EXPECT_FALSE(kept.carded) << kept.events.dump().substr(0, 2000);
  EXPECT_EQ(test_support::read_file(own), entry);

  const fs::path selected_entry = projects / selected / "memory" / "prefers-chinese.md";
  const tool_call_turn::Outcome crossed = tool_call_turn::turn_call(
      rig, "kept-2", "on-request", "fs_write", Json{{"path", selected_entry.string()}, {"content", entry}});
  EXPECT_TRUE(crossed.carded) << crossed.events.dump().substr(0, 2000);
  EXPECT_FALSE(fs::exists(selected_entry));
}

}  // namespace
}  // namespace agent::app::dispatch_reserved_ids_test
