// The chat-completion request body, written exactly as it goes out.
#include "agent/model/request_body.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_writer.hpp"

namespace request_body_test {

using agent::Json;
using agent::RequestMessage;

// Compares as text rather than as a parsed value, so member order and the spelling of numbers are
// checked too.
std::string written(const agent::ModelProviderConfig& config, const agent::ModelRequest& request,
                    std::optional<std::uint64_t> cap = std::nullopt) {
  return base::write_json_value(agent::openai_build_request(config, request, cap));
}

TEST(RequestBody, GoldenBodyWithEveryKindOfMessageToolsAndExtraMembers) {
  agent::ModelProviderConfig config;
  config.model = "m";
  config.temperature = 0.7f;
  // Three outcomes for extra members: temperature replaces the configured 0.7 but keeps its place
  // before the tools, model is ignored so "m" stays, and the unknown reasoning_effort is appended
  // at the end.
  config.extra_body = Json::parse(R"({"temperature":0.1,"model":"other","reasoning_effort":"high"})");

  agent::ModelRequest request;
  request.system = "sys";
  RequestMessage::User user;
  user.text = "look";
  user.inline_images.push_back({"image/png", "AAAA"});
  request.messages.emplace_back(user);
  RequestMessage::Assistant assistant;
  // The arguments travel as JSON text inside a JSON string, so the quotes around b are escaped
  // twice: once within the arguments, then again in the body.
  assistant.tool_calls.push_back({"c1", "read", Json::parse(R"({"path":"a \"b\""})")});
  request.messages.emplace_back(assistant);
  request.messages.emplace_back(RequestMessage::ToolReply{Json::parse(R"({"ok":true})"), "c1"});
  // With no text set, the content list holds the image part alone, not an empty text part before
  // it.
  RequestMessage::User only_image;
  only_image.inline_images.push_back({"image/jpeg", "BBBB"});
  request.messages.emplace_back(only_image);
  agent::ToolSpec spec;
  spec.name = "read";
  spec.description = "Read a file";
  spec.parameters = Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
  request.tools.push_back(spec);

  // An assistant message whose text was never set is written with null content. The request has a
  // tool, so tool_choice follows the list.
  EXPECT_EQ(
      written(config, request),
      R"json({"model":"m","messages":[{"role":"system","content":"sys"},)json"
      R"json({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]},)json"
      R"json({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a \\\"b\\\"\"}"}}]},)json"
      R"json({"role":"tool","tool_call_id":"c1","content":"{\"ok\":true}"},)json"
      R"json({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BBBB"}}]}],)json"
      R"json("temperature":0.1,)json"
      R"json("tools":[{"type":"function","function":{"name":"read","description":"Read a file","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],)json"
      R"json("tool_choice":"auto","reasoning_effort":"high"})json");
}

TEST(RequestBody, TemperatureCapAndPlainMessages) {
  agent::ModelProviderConfig config;
  config.model = "m";
  config.temperature = 0.7f;
  config.extra_body = Json::array({1});  // not an object: adds nothing

  agent::ModelRequest request;
  // An empty system text yields no system message: the expected list starts with the user.
  request.system = "";
  // Without images the content is a plain string, here empty, not a list of parts.
  request.messages.emplace_back(RequestMessage::User{});
  RequestMessage::Assistant empty_text;
  // Text that is set but empty stays "", unlike the unset text of the test above, which becomes
  // null.
  empty_text.text = "";
  request.messages.emplace_back(empty_text);
  request.messages.emplace_back(RequestMessage::ToolReply{Json("ok"), "c1"});
  // A string result goes out as it is, without added quotes, while other values are written as
  // JSON, so null becomes the text "null".
  request.messages.emplace_back(RequestMessage::ToolReply{Json(nullptr), "c2"});

  // 0.7f has no exact binary form, and widening it to double shows as 0.699999988079071. The cap
  // of 4096 becomes max_tokens. Without tools, both tools and tool_choice are left out.
  EXPECT_EQ(
      written(config, request, 4096),
      R"json({"model":"m","messages":[{"role":"user","content":""},{"role":"assistant","content":""},)json"
      R"json({"role":"tool","tool_call_id":"c1","content":"ok"},{"role":"tool","tool_call_id":"c2","content":"null"}],)json"
      R"json("temperature":0.699999988079071,"max_tokens":4096})json");

  // JSON has no spelling for NaN or infinity, so both must come out as null to keep the body
  // parseable.
  config.temperature = std::numeric_limits<float>::quiet_NaN();
  config.extra_body = Json::object();
  EXPECT_EQ(written(config, agent::ModelRequest{}), R"({"model":"m","messages":[],"temperature":null})");
  config.temperature = std::numeric_limits<float>::infinity();
  EXPECT_EQ(written(config, agent::ModelRequest{}), R"({"model":"m","messages":[],"temperature":null})");
}

TEST(RequestBody, ToolEntriesKeepOrderAndDuplicates) {
  std::vector<agent::ToolSpec> specs(2);
  specs[0].name = specs[1].name = "same";
  // Keys are deliberately out of alphabetical order at both levels, z before y and b before a, so
  // a sorting writer would fail here. The first spec keeps its default parameters, written as
  // null.
  specs[1].parameters = Json::parse(R"({"z":{"b":1,"a":2},"y":[]})");
  EXPECT_EQ(
      base::write_json_value(agent::encode_tool_specs(specs)),
      R"([{"type":"function","function":{"name":"same","description":"","parameters":null}},)"
      R"({"type":"function","function":{"name":"same","description":"","parameters":{"z":{"b":1,"a":2},"y":[]}}}])");
  // Null input is still encoded as a string, "null", just as the empty object becomes "{}".
  const std::vector<agent::ToolCall> calls = {{"a", "x", Json::object()}, {"b", "y", Json(nullptr)}};
  EXPECT_EQ(base::write_json_value(agent::encode_tool_calls(calls)),
            R"([{"id":"a","type":"function","function":{"name":"x","arguments":"{}"}},)"
            R"({"id":"b","type":"function","function":{"name":"y","arguments":"null"}}])");
}

}  // namespace request_body_test
