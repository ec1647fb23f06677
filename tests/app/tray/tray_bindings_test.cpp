// The tray commands through the dispatcher: argument errors, the missing-state answer
// before the tray exists, and the answers the page gets.
#include "app/tray/tray_bindings.hpp"

#include <gtest/gtest.h>

#include "app/ipc/recording_reply.hpp"
#include "base/runtime.hpp"
#include "tray_fakes.hpp"

namespace app::tray::tray_bindings_test {

// The fixture sends commands through a real dispatcher and takes each answer from the recorded
// replies. The slot starts empty and is filled midway through the test, so one run sees the same
// command first without and then with a tray.
class TrayBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(register_tray_commands(dispatcher, slot)); }

  // Invokes one command and answers its outcome.
  ipc_test::Answer call(std::string_view name, std::string_view args) {
    // A true result says only that the dispatcher took the command. A command that fails still
    // passes here, and its failure arrives in the reply.
    EXPECT_TRUE(dispatcher.invoke(name, args, replies.responder(std::string(name))));
    // The count is raised before the wait, so the second call waits for two replies and takes the
    // last. This pairs answers with calls only while calls run one at a time.
    return replies.wait_for(++count).back();
  }

  // The dispatcher is built from this runtime's executors, so the runtime has to be declared
  // first. Members are destroyed in reverse order, which also makes it outlive the dispatcher.
  base::Runtime runtime{base::Runtime::Options{1, 2}};
  ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
  TrayStateSlot slot;
  ipc_test::RecordingReplies replies;
  std::size_t count = 0;
};

TEST_F(TrayBindingsTest, AnswersAndArgumentErrors) {
  auto before = call("tray_prefs_get", "{}");
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.error,
            "state not managed for field `state` on command `tray_prefs_get`. You must call `.manage()` "
            "before using "
            "this command");

  // The slot is given a plain pointer into this rig, so the rig has to live through all later
  // calls.
  tray_test::TrayRig rig;
  slot.set(&rig.ctx);
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    nlohmann::ordered_json value;  // when ok
    const char* error_starts;      // when not
  };
  // The rows share one rig, and their effects add up for the checks after the loop.
  const Case cases[] = {
      {"tray_notify", R"({"title":"a","body":"b"})", true, true, ""},
      {"tray_notify", R"({"title":"a","body":"b","force":null})", true, true, ""},
      {"tray_notify", R"({"title":"a","body":"b","force":"yes"})", false, nullptr,
       "invalid args `force` for command `tray_notify`"},
      {"tray_notify", R"({"title":"a","force":true})", false, nullptr,
       "invalid args `body` for command `tray_notify`"},
      {"tray_sync", R"({"model":{"unread":"3"}})", false, nullptr,
       "invalid args `model` for command `tray_sync`: invalid type"},
      {"tray_sync", R"({"model":{"loggedIn":true}})", true, nullptr, ""},
      {"tray_prefs_set", R"({"patch":null})", true, nullptr, ""},
      {"tray_prefs_set", R"({"patch":{"sound":"x"}})", false, nullptr, "invalid type"},
      {"tray_test_notify", "{}", true, nullptr, ""},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.name, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.name << " " << c.args << ": " << answer.error;
    // The value answered by tray_prefs_set is not compared, so the nullptr in its accepted row is
    // only a filler.
    if (c.ok && std::string_view(c.name) != "tray_prefs_set") {
      EXPECT_EQ(answer.value, c.value) << c.name << c.args;
    }
    if (!c.ok) {
      EXPECT_TRUE(answer.error.starts_with(c.error_starts)) << c.args << ": " << answer.error;
    }
  }
  // The two rejected tray_notify rows fail on their arguments and must add nothing here.
  EXPECT_EQ(rig.notifier.shown.size(), 3u);  // two notifications and the test one
  EXPECT_TRUE(rig.tray.model_snapshot().loggedIn);
  // Thirteen members are expected, while serialize_prefs writes ten, so the answer holds more than
  // the stored record.
  EXPECT_EQ(call("tray_prefs_get", "{}").value.size(), 13u);
}

}  // namespace app::tray::tray_bindings_test
