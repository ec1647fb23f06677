// The offline demo model's script: the add and clock calls chosen from the last user text, the
// answers built from the last tool result, the introduction, and the one-delta stream.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/app/models/demo_model.hpp"
#include "base/json_writer.hpp"

namespace agent::app::demo_test {
namespace {

// A conversation of one user message, the smallest request that makes the script look at the text.
ModelRequest user_says(std::string text) {
  ModelRequest request;
  request.messages.push_back(RequestMessage::User{std::move(text), {}, {}, {}});
  return request;
}

// Ends in a tool reply while the user text still asks for a sum, so an answer without a new call
// shows that the result takes precedence. The id stays "call-add" even for clock results: the
// script goes by the members of the content.
ModelRequest after_result(Json content) {
  ModelRequest request = user_says("算 2 加 3");
  request.messages.push_back(RequestMessage::Assistant{std::nullopt, {}});
  request.messages.push_back(RequestMessage::ToolReply{std::move(content), "call-add"});
  return request;
}

// The expected text quotes the user's words unchanged; a request without messages puts an empty
// string between the brackets.
std::string introduction(std::string_view text) {
  return "我是 Sorvanti 企业桌面智能体。你说的是「" + std::string(text) +
         "」。\n试试：「算 2 加 "
         "3」「现在几点」用内置工具演示。\n（真实大模型需在模型配置中自行接入，届时可自然对话。）";
}

TEST(DemoModel, ScriptAsATable) {
  struct Case {
    ModelRequest request;
    std::string text;
    std::optional<ToolCall> call;
  };
  // Takes doubles, so the expected arguments are floating-point numbers even when a row names
  // whole ones.
  const auto add = [](double a, double b) { return ToolCall{"call-add", "add", Json{{"a", a}, {"b", b}}}; };
  const ToolCall clock{"call-clock", "clock", Json::object()};
  const std::string adding = "我来算一下……";
  const std::string looking = "让我看看现在几点……";
  // Missing numbers are filled by position: "加" gives 2 and 3, "7 加" gives 7 and 3. Further
  // numbers are ignored, a minus sign is not read, and "1.2.3" counts as no number, so 4 becomes
  // the first argument and 3 fills the second. Adding wins over the clock in "现在 加". The word
  // "TIME" misses because case counts. Among results, "sum" is looked at before "now", and a "now"
  // that is not a string falls back to the raw JSON.
  std::vector<Case> cases{
      {user_says("算 2 加 3"), adding, add(2, 3)},
      {user_says("加"), adding, add(2, 3)},
      {user_says("7 加"), adding, add(7, 3)},
      {user_says("1 + 2 + 3"), adding, add(1, 2)},
      {user_says("-3 加 4"), adding, add(3, 4)},
      {user_says("1.2.3 加 4"), adding, add(4, 3)},
      {user_says("现在 加"), adding, add(2, 3)},
      {user_says("what time is it"), looking, clock},
      {user_says("现在几点"), looking, clock},
      {user_says("TIME"), introduction("TIME"), std::nullopt},
      {user_says("Clock"), introduction("Clock"), std::nullopt},
      {ModelRequest{}, introduction(""), std::nullopt},
      {after_result(Json{{"sum", 5.0}}), "✅ 计算结果：5.0。", std::nullopt},
      {after_result(Json{{"sum", "五"}}), "✅ 计算结果：\"五\"。", std::nullopt},
      {after_result(Json{{"now", "10:30"}}), "✅ 现在是 10:30。", std::nullopt},
      {after_result(Json{{"now", 5}}), "✅ 完成。工具返回：{\"now\":5}", std::nullopt},
      {after_result(Json{{"now", "10:30"}, {"sum", 1}}), "✅ 计算结果：1。", std::nullopt},
  };
  // A later greeting is still answered from the last tool result.
  ModelRequest greeting = after_result(Json{{"sum", 5.0}});
  greeting.messages.push_back(RequestMessage::User{"你好", {}, {}, {}});
  cases.push_back({greeting, "✅ 计算结果：5.0。", std::nullopt});

  // Both arguments go out as floating-point numbers.
  EXPECT_EQ(base::write_json_value(demo_model_complete(user_says("算 2 加 3")).tool_calls.at(0).input),
            R"({"a":2.0,"b":3.0})");

  boost::asio::io_context io;
  DemoModel model;
  for (const auto& c : cases) {
    const ModelReply reply = demo_model_complete(c.request);
    EXPECT_EQ(reply.text, c.text);
    // A row without a call expects an empty list, not merely a list that is ignored.
    EXPECT_EQ(reply.tool_calls, c.call ? std::vector<ToolCall>{*c.call} : std::vector<ToolCall>{}) << c.text;
    EXPECT_FALSE(reply.usage);
    EXPECT_FALSE(reply.reasoning);
    if (c.call) {
      // Compared as text too, so that a 2.0 written as 2 would be noticed.
      EXPECT_EQ(base::write_json_value(reply.tool_calls[0].input), base::write_json_value(c.call->input));
    }
    // Only queues the call; it runs inside io.run() below, and the future is read after that. The
    // limit of 1 does not shorten the reply.
    auto limited =
        boost::asio::co_spawn(io, model.complete_with_max_tokens(c.request, 1), boost::asio::use_future);
    io.run();
    // run() leaves the context stopped once the work is done, and without this the next round's
    // run() would return at once with its call never started.
    io.restart();
    EXPECT_EQ(limited.get(), ModelOutcome(reply));
  }
}

// Records the text pieces and counts the other notifications together, so a single zero shows that
// none of them came.
struct Deltas final : StreamSink {
  // Copies the text, because the view need not stay valid after the call returns.
  void text_delta(std::string_view text) override { texts.emplace_back(text); }
  void text_reset() override { ++resets; }
  void reasoning_delta(std::string_view) override { ++resets; }
  void reasoning_reset() override { ++resets; }
  void stream_retry(std::uint64_t, std::uint64_t) override { ++resets; }
  bool is_cancelled() override { return false; }
  std::vector<std::string> texts;
  int resets = 0;
};

TEST(DemoModel, StreamHandsTheWholeTextOnceAndAnswersAsComplete) {
  boost::asio::io_context io;
  DemoModel model;
  // The first request is answered with a tool call and the second with plain text; both must
  // stream in the same way.
  for (const auto& request : {user_says("算 2 加 3"), user_says("hello")}) {
    Deltas sink;
    auto streamed = boost::asio::co_spawn(io, model.stream(request, sink), boost::asio::use_future);
    io.run();
    io.restart();
    const ModelReply expected = demo_model_complete(request);
    EXPECT_EQ(streamed.get(), ModelOutcome(expected));
    // One element equal to the full text: it is neither split into pieces nor sent twice.
    EXPECT_EQ(sink.texts, std::vector<std::string>{*expected.text});
    EXPECT_EQ(sink.resets, 0);
  }
}

}  // namespace
}  // namespace agent::app::demo_test
