// roster_list over the live connection against the fake home node: the request sent, the node's
// payload shaped into one object per entry, and the node's and the call's failures passed on.
#include "app/ipc/roster_bindings.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app_core.hpp"

namespace {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

// Wraps the text as a successful result marked as JSON without checking it, so a test can also
// hand in an empty or broken payload.
fakes::FakeReply payload_reply(std::string payload) {
  mesh::CommandResult result;
  result.set_ok(true);
  result.mutable_result()->set_type_url("application/json");
  result.mutable_result()->set_value(std::move(payload));
  return fakes::FakeReply::with_result(std::move(result));
}

// The node's handler and the test body share two fields: the test sets the reply before a call,
// and the handler records the params of each request it answers.
class RosterBindingsTest : public ipc_test::CoreOnNodeTest {
 protected:
  int node_key() const override { return 9; }

  // The base set-up comes first, because the node and core used below must exist before the
  // handler and the command are registered on them.
  void SetUp() override {
    CoreOnNodeTest::SetUp();
    node->on("roster.list", [this](const mesh::Gram&, const mesh::Command& command) {
      std::lock_guard lock(seen_lock);
      params.push_back(command.params());
      return reply;
    });
    // The short limit lets the case of a silent node end in a timeout after about half a second.
    ASSERT_TRUE(app::ipc::register_roster_commands(core->dispatcher(),
                                                   {core->state, std::chrono::milliseconds(500)}));
  }

  // The reply stays in force for every later request until the next script call.
  void script(fakes::FakeReply next) {
    std::lock_guard lock(seen_lock);
    reply = std::move(next);
  }

  // Hands out a copy taken under the lock, so the caller can inspect it while the handler may
  // still append.
  std::vector<mesh::Any> seen_params() {
    std::lock_guard lock(seen_lock);
    return params;
  }

  std::mutex seen_lock;  // guards reply and params
  fakes::FakeReply reply = payload_reply("[]");
  std::vector<mesh::Any> params;
};

TEST_F(RosterBindingsTest, AsksTheHomeNodeAndAnswersOneObjectPerEntry) {
  // Before connecting, the command fails and no request reaches the node, which is why exactly one
  // is counted further down.
  EXPECT_EQ(call("roster_list").error, "尚未连接");
  EXPECT_TRUE(seen_params().empty());
  ASSERT_TRUE(connect().ok);

  // The number is 2^64 - 1, which a signed 64-bit integer cannot hold and a double would round;
  // the empty object must come back as an entry too.
  const std::string entries =
      R"([{"id":"ab","kind":"person","name":"小明","handle":"x@y","n":18446744073709551615},{}])";
  script(payload_reply(entries));
  const Answer listed = call("roster_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value, Json::parse(entries));
  EXPECT_EQ(listed.value.dump(), entries);  // members and values unchanged, numbers included

  const auto sent_params = seen_params();
  ASSERT_EQ(sent_params.size(), 1U);
  EXPECT_EQ(sent_params[0].type_url(), "text/plain");
  EXPECT_EQ(sent_params[0].value(), "{}");
}

TEST_F(RosterBindingsTest, UnreadablePayloadsAnswerAnEmptyList) {
  ASSERT_TRUE(connect().ok);
  struct Case {
    const char* label;
    fakes::FakeReply reply;
  };
  // Each case is a success with an empty list, not an error. In the last one a single bad element
  // empties the whole list: the valid entry "ab" is not kept.
  const Case cases[] = {
      {"empty roster", payload_reply("[]")},
      {"empty payload", payload_reply("")},
      {"ok without result", fakes::FakeReply::ok()},
      {"not JSON", payload_reply("[{")},
      {"an object, not an array", payload_reply(R"({"id":"ab"})")},
      {"one element is no object", payload_reply(R"([{"id":"ab"},1])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    script(c.reply);
    const Answer a = call("roster_list");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, Json::array());
  }
}

TEST_F(RosterBindingsTest, FailuresOfTheNodeAndTheCallArePassedOn) {
  ASSERT_TRUE(connect().ok);
  struct Case {
    const char* label;
    fakes::FakeReply reply;
    std::string error;
  };
  // The node's own refusal text must arrive unchanged, while silence yields the call's timeout
  // error.
  const Case cases[] = {
      {"ok false", fakes::FakeReply::refuse("名单不可用"), "名单不可用"},
      {"no answer", fakes::FakeReply::silent(), "call timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    script(c.reply);
    const Answer a = call("roster_list");
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
  }
}

}  // namespace
