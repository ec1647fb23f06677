#include "agent/app/models/demo_model.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "agent/app/sessions/text_scans.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace agent::app {

namespace demo_model_detail {

constexpr std::array<std::string_view, 5> kAddKeywords = {"加", "相加", "求和", "+", "add"};
constexpr std::array<std::string_view, 5> kClockKeywords = {"几点", "时间", "现在", "clock", "time"};

template <std::size_t N>
bool demo_keywords_match(std::string_view text, const std::array<std::string_view, N>& keywords) {
  return std::ranges::any_of(keywords,
                             [&](std::string_view k) { return text.find(k) != std::string_view::npos; });
}

ModelReply text_reply(std::string text) {
  ModelReply reply;
  reply.text = std::move(text);
  return reply;
}

ModelReply tool_result_reply(const Json& content) {
  const std::string text = base::write_json_value(content);
  auto value = base::parse_json_text(text, &base::decode_json_value);
  if (!value) return text_reply("工具返回：" + text);
  if (value->is_object()) {
    if (const auto sum = value->find("sum"); sum != value->end())
      return text_reply("✅ 计算结果：" + base::write_json_value(*sum) + "。");
    if (const auto now = value->find("now"); now != value->end() && now->is_string())
      return text_reply("✅ 现在是 " + now->get<std::string>() + "。");
  }
  return text_reply("✅ 完成。工具返回：" + text);
}

ModelReply add_call(std::string_view text) {
  const std::vector<double> numbers = extract_numbers(text);
  const double a = numbers.size() > 0 ? numbers[0] : 2.0;
  const double b = numbers.size() > 1 ? numbers[1] : 3.0;
  ModelReply reply = text_reply("我来算一下……");
  reply.tool_calls.push_back(tool_call_new("call-add", "add", Json{{"a", a}, {"b", b}}));
  return reply;
}

ModelReply clock_call() {
  ModelReply reply = text_reply("让我看看现在几点……");
  reply.tool_calls.push_back(tool_call_new("call-clock", "clock", Json::object()));
  return reply;
}

}  // namespace demo_model_detail

ModelReply demo_model_complete(const ModelRequest& request) {
  using namespace demo_model_detail;
  const RequestMessage::ToolReply* last_result = nullptr;
  const RequestMessage::User* last_user = nullptr;
  for (const auto& message : request.messages) {
    if (const auto* result = std::get_if<RequestMessage::ToolReply>(&message)) last_result = result;
    if (const auto* user = std::get_if<RequestMessage::User>(&message)) last_user = user;
  }
  if (last_result) return tool_result_reply(last_result->content);
  const std::string_view text = last_user ? std::string_view(last_user->text) : std::string_view();
  if (demo_keywords_match(text, kAddKeywords)) return add_call(text);
  if (demo_keywords_match(text, kClockKeywords)) return clock_call();
  return text_reply(
      "我是 Sorvanti 企业桌面智能体。你说的是「" + std::string(text) +
      "」。\n试试：「算 2 加 3」「现在几点」用内置工具演示。\n（真实大模型需在模型配置中自行接入，届时可"
      "自然对话。）");
}

boost::asio::awaitable<ModelOutcome> DemoModel::complete(const ModelRequest& request) {
  co_return demo_model_complete(request);
}

boost::asio::awaitable<ModelOutcome> DemoModel::complete_with_max_tokens(const ModelRequest& request,
                                                                         std::uint64_t) {
  co_return demo_model_complete(request);
}

boost::asio::awaitable<ModelOutcome> DemoModel::stream(const ModelRequest& request, StreamSink& sink) {
  ModelReply reply = demo_model_complete(request);
  if (reply.text && !reply.text->empty()) sink.text_delta(*reply.text);
  co_return reply;
}

}  // namespace agent::app
