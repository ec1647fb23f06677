// The window's workbench commands through the dispatcher, against the host with a fake
// application: settings, status, the agent command with its shim, and streamed sends.
#include "app/agent_host/host_bindings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host_rig.hpp"

namespace {

using host_test::Json;

class HostCommandsTest : public host_test::HostCommandsRig {
 protected:
  // Starts the host through its command and returns the agent that start made, the newest in the
  // list. The check is EXPECT since ASSERT can't be used in a function that returns a value.
  std::shared_ptr<host_test::FakeAgent> start_agent() {
    const auto started = call("zel_start");
    EXPECT_TRUE(started.ok) << started.error;
    return agents.back();
  }
};

TEST_F(HostCommandsTest, SettingsRoundTripWithoutTouchingTheRunningWorkbench) {
  const auto stopped = call("zel_status");
  // The exact text pins the order of the keys too: an object that sorts them would put enabled
  // before running.
  EXPECT_EQ(stopped.value.dump(), R"({"running":false,"enabled":true})");
  const auto read = call("zel_cfg_get");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value.at("token"), "auto");
  EXPECT_EQ(read.value.begin().key(), "enabled");

  start_agent();
  // Taken while the host runs with the old settings, to compare after the save: port 8080 shows in
  // the settings read back but must not move the running URL.
  const std::string url = call("zel_status").value.at("url");
  const auto saved = call("zel_cfg_set", R"({"cfg":{"enabled":false,"port":8080}})");
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_TRUE(saved.value.is_null());
  const auto after = call("zel_status");
  EXPECT_EQ(after.value.at("enabled"), false);
  EXPECT_EQ(after.value.at("url"), url);
  EXPECT_EQ(call("zel_cfg_get").value.at("port"), 8080);

  // 65536 is one past the largest 16-bit port, 65535, so `cfg` is refused and the error names the
  // argument and the command.
  const auto bad = call("zel_cfg_set", R"({"cfg":{"port":65536}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error.starts_with("invalid args `cfg` for command `zel_cfg_set`: ")) << bad.error;
}

// The settings file holds the model's API key: saving it leaves it for the user alone, whatever
// the umask lets others read.
TEST_F(HostCommandsTest, SavedSettingsHoldingTheApiKeyAreTheUsersAlone) {
  std::filesystem::create_directories(app_dir());
  // The umask is the whole process's. With 022 a file made as 0666 would end up 0644, readable by
  // others, so the 0600 below must come from the save. It is put back before the first ASSERT can
  // leave the test.
  const mode_t old_mask = ::umask(022);
  const auto saved = call("zel_cfg_set", R"({"cfg":{"model":{"apiKey":"sk-secret"}}})");
  ::umask(old_mask);
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(
      std::filesystem::status(app_dir() / "zel-workbench.json").permissions() & std::filesystem::perms::mask,
      std::filesystem::perms(0600));
}

TEST_F(HostCommandsTest, AgentRequestsAndTheShim) {
  EXPECT_EQ(call("agent", R"({"payload":"{}"})").error, "工作台未启动");
  auto agent = start_agent();  // the default shim "auto" without portal log-in: on
  const std::string shim =
      R"({"ok":true,"data":{"user":{"user_id":"local","username":"local","nickname":"Tilvaron","roles":[],"must_change_password":false}}})";
  struct Case {
    std::string payload;
    bool shimmed;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"current_user"})", true},
      {R"({"cmd":"login","x":1})", true},
      {R"({"cmd":"auth_token"})", true},
      {R"({"cmd":"Login"})", false},
      {R"({"cmd":5})", false},
      {"not json", false},
      {R"(["current_user"])", false},
  };
  for (const Case& c : cases) {
    // The payload is JSON text inside a JSON string; dumping an object escapes it, so that even
    // text that isn't JSON makes valid arguments.
    const auto answer = call("agent", Json({{"payload", c.payload}}).dump());
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, c.shimmed ? shim : agent->reply) << c.payload;
  }
  // Of the seven payloads three are answered by the shim; the other four, Login with a capital, a
  // number as cmd, text that isn't JSON and an array, were noted by the agent.
  EXPECT_EQ(agent->requests.size(), 4U);

  // A throwing agent doesn't fail the command: it is answered as ok, with a value whose text
  // carries ok false and the cause.
  agent->throws = true;
  const auto failed = call("agent", R"({"payload":"{\"cmd\":\"list_sessions\"}"})");
  ASSERT_TRUE(failed.ok);
  EXPECT_EQ(failed.value, R"({"ok":false,"error":"task failed: dispatch blew up"})");
}

TEST_F(HostCommandsTest, AgentWithTheShimOffReachesTheApplication) {
  auto config = app::agent_host::default_workbench_config();
  config.shim = "off";
  save(config);
  auto agent = start_agent();
  EXPECT_EQ(call("agent", R"({"payload":"{\"cmd\":\"current_user\"}"})").value, agent->reply);
  EXPECT_EQ(agent->requests, std::vector<std::string>{R"({"cmd":"current_user"})"});
}

TEST_F(HostCommandsTest, SendStreamForwardsEveryValueBeforeItAnswers) {
  EXPECT_EQ(call("send_stream", R"({"sessionId":"s","text":"hi","channel":"c"})").error, "工作台未启动");
  EXPECT_TRUE(journal.wait_emitted(0).empty());
  auto agent = start_agent();

  const auto sent = call("send_stream", R"({"sessionId":"s","text":"hi","channel":"wb:s-1"})");
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_TRUE(sent.value.is_null());
  // Everything was emitted by the time the answer came.
  auto emitted = journal.wait_emitted(0);
  ASSERT_EQ(emitted.size(), 3U);
  for (const auto& [name, payload] : emitted) EXPECT_EQ(name, "wb:s-1");
  EXPECT_EQ(emitted[0].second.dump(), R"({"kind":"text_delta","text":"he"})");
  EXPECT_EQ(emitted[2].second.dump(), R"({"kind":"stream_done"})");

  // Absent and null lists alike; a nameless file is refused before any turn.
  EXPECT_TRUE(
      call("send_stream", R"({"sessionId":"s","text":"2","channel":"c","images":null,"files":null})").ok);
  const auto nameless =
      call("send_stream", R"({"sessionId":"s","text":"3","channel":"c","files":[{"data_base64":"QQ=="}]})");
  EXPECT_FALSE(nameless.ok);
  EXPECT_TRUE(nameless.error.starts_with("invalid args `files` for command `send_stream`: "))
      << nameless.error;
  EXPECT_TRUE(
      call(
          "send_stream",
          R"({"sessionId":"s","text":"4","channel":"c","images":[{"mime":"image/png","data_base64":"QQ=="}],"files":[{"name":"a.txt","path":"/p"}]})")
          .ok);
  {
    std::lock_guard held(agent->seen_lock);
    // The send with the nameless file isn't among them: texts hi, 2 and 4 were noted, so index 2
    // is the one with the image and the file.
    ASSERT_EQ(agent->sends.size(), 3U);
    EXPECT_TRUE(agent->sends[0].images.empty() && agent->sends[0].files.empty());
    EXPECT_TRUE(agent->sends[1].images.empty() && agent->sends[1].files.empty());
    EXPECT_EQ(agent->sends[2].images.at(0).mime, "image/png");
    EXPECT_EQ(agent->sends[2].files.at(0).path, "/p");
  }
}

TEST_F(HostCommandsTest, SendStreamFailuresAndChannelsTheWindowRefuses) {
  auto agent = start_agent();
  agent->send_error = "会话不存在";
  const auto failed = call("send_stream", R"({"sessionId":"s","text":"hi","channel":"c"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "会话不存在");
  // A failed send reports twice: as the command's error and as the last value on the channel,
  // after the two deltas.
  EXPECT_EQ(journal.wait_emitted(0).back().second.dump(),
            R"({"kind":"stream_error","message":"会话不存在"})");

  agent->send_error.reset();
  const std::size_t before = journal.wait_emitted(0).size();
  const auto spaced = call("send_stream", R"({"sessionId":"s","text":"hi","channel":"a b"})");
  ASSERT_TRUE(spaced.ok) << spaced.error;
  // A space isn't allowed in an event name, so the send itself succeeds while its three values are
  // dropped and the count stays.
  EXPECT_EQ(journal.wait_emitted(0).size(), before);

  agent->throws = true;
  const auto thrown = call("send_stream", R"({"sessionId":"s","text":"hi","channel":"c"})");
  // The fake throws after its deltas, so it pushes no closing value; the exception comes back as
  // the command's error, with `task failed: ` in front.
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.error, "task failed: send blew up");
}

TEST(HostCommandNames, EventNames) {
  for (const char* name : {"a", "wb:s-1/x_2", "Z9"})
    EXPECT_TRUE(app::agent_host::is_event_name(name)) << name;
  // Each breaks the rule by itself: empty, a space, a dot, a character outside ASCII.
  for (const char* name : {"", "a b", "a.b", "名"})
    EXPECT_FALSE(app::agent_host::is_event_name(name)) << name;
}

}  // namespace
