// The streamed-reply event: its members in order, the id made of sender, time stamp and seq, and
// the body as a JSON text inside a string.
#include "app/state/agent_delta.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// The dumped text is compared whole and ordered_json keeps insertion order, so moving a member in
// the event or in its body fails here even if the values stay right. The second seq, 4294967295,
// is the largest 32-bit value: it must appear unsigned in the id, in msg and in the body. Its
// empty text must still be written as a member.
TEST(AgentDelta, EventCarriesThePieceAsAMessage) {
  struct Case {
    app::state::AgentDelta delta;
    const char* expected;
  };
  const Case cases[] = {
      {{3, "部分回复", false},
       R"({"type":"message","msg":{"id":"A-1700000000123-3","from":"A","to":"B","group":false,)"
       R"("channel":false,"seq":3,"typeUrl":"quorvel.agent.delta.v1",)"
       R"("body":"{\"streamId\":\"s-1\",\"seq\":3,\"text\":\"部分回复\",\"done\":false}","ts":1700000000123}})"},
      {{4294967295U, "", true},
       R"({"type":"message","msg":{"id":"A-1700000000123-4294967295","from":"A","to":"B","group":false,)"
       R"("channel":false,"seq":4294967295,"typeUrl":"quorvel.agent.delta.v1",)"
       R"("body":"{\"streamId\":\"s-1\",\"seq\":4294967295,\"text\":\"\",\"done\":true}","ts":1700000000123}})"},
  };
  for (const auto& c : cases) {
    const Json event = app::state::agent_delta_event("A", "B", "s-1", c.delta, 1700000000123ULL);
    EXPECT_EQ(event.dump(), c.expected);
  }
}

TEST(AgentDelta, BodyParsesBackAndBadTextIsReplaced) {
  // The byte 0xff never occurs in UTF-8, and a plain dump() of such a string throws, so the body
  // has to be built with replacement. The literal is split because "\xffb" would be read as one
  // longer hex escape.
  const Json event = app::state::agent_delta_event("A", "B", "s",
                                                   {1,
                                                    "a\xff"
                                                    "b",
                                                    false},
                                                   5);
  // The body is a string that holds JSON, so it takes a second parse to reach its members.
  const Json body = Json::parse(event["msg"]["body"].get<std::string>());
  EXPECT_EQ(body["text"],
            "a\xEF\xBF\xBD"
            "b");
}

TEST(AgentDelta, EmitSendsOnTheCoreChannelWithTheClock) {
  std::vector<std::pair<std::string, Json>> sent;
  app::state::emit_agent_delta(
      [&sent](std::string_view name, const Json& payload) { sent.emplace_back(std::string(name), payload); },
      "A", "B", "s", {7, "x", true});
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].first, "core://event");
  const Json& msg = sent[0].second["msg"];
  // The clock is not passed in, so the stamp is read back from the message; the id must be built
  // from that same reading.
  const std::uint64_t ts = msg["ts"];
  // A stamp in seconds would be about a thousand times too small and fail this bound.
  EXPECT_GT(ts, 1600000000000ULL);
  EXPECT_EQ(msg["id"], "A-" + std::to_string(ts) + "-7");
  // No emitter, and an emitter that throws: the caller sees nothing.
  app::state::emit_agent_delta(nullptr, "A", "B", "s", {});
  // An exception that got out of the call would fail the test, so no expectation is needed.
  app::state::emit_agent_delta([](std::string_view, const Json&) { throw std::runtime_error("gone"); }, "A",
                               "B", "s", {});
}

}  // namespace
