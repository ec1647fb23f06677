/*
 * Turns the JSON of a model's answer into a ModelReply or one line of failure text.
 * parse_completion_response lets an error member end the call, requires a first message, and then
 * reads text, tool calls, reasoning and usage, each of which may be absent. finalize_tool_call
 * handles one call whose id, name and argument text are already at hand. Both decode arguments
 * with the same helper, so a call whose arguments cannot be read is left out with a warning
 * instead of being run with a guess.
 */
#include "agent/model/completion_parse.hpp"

#include <cstdio>

#include "agent/core/call_ids.hpp"
#include "agent/model/model_errors.hpp"
#include "base/json_reader.hpp"

namespace agent {

namespace completion_parse_detail {

// A negative number, a fraction or a string counts as absent, so a malformed count never fails the
// reply.
std::optional<std::uint64_t> count_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

void warn_dropped(const std::string& name) {
  const std::string line = "[model] 工具 " + name + " 的参数不是合法 JSON（疑似截断），已丢弃\n";
  std::fputs(line.c_str(), stderr);
}

// The arguments' value, or why they cannot be read as the user reads it.
std::expected<Json, std::string> decode_arguments(const std::string& text) {
  auto value = base::parse_json_text(text, base::decode_json_value);
  if (!value) {
    // Too deep nesting is recognised by the reader's message and gets its own text, because such
    // arguments are not cut off.
    if (value.error().message == base::json_syntax::kRecursion)
      return std::unexpected(std::string("参数嵌套超过 127 层"));
    return std::unexpected(std::string("参数不是合法 JSON（疑似截断）"));
  }
  return std::move(*value);
}

}  // namespace completion_parse_detail

std::optional<ModelUsage> parse_usage(const Json& usage) {
  namespace d = completion_parse_detail;
  if (!usage.is_object()) return std::nullopt;
  const auto input = d::count_member(usage, "prompt_tokens");
  // The input count is the one required member: without it there is no usage at all, while a
  // missing output count becomes 0.
  if (!input) return std::nullopt;
  ModelUsage out;
  out.input = *input;
  out.output = d::count_member(usage, "completion_tokens").value_or(0);
  if (const auto details = usage.find("prompt_tokens_details");
      details != usage.end() && details->is_object()) {
    out.cached_input = d::count_member(*details, "cached_tokens");
  }
  // The flat member is used only when the nested one gave nothing. With 40 nested and 30 flat the
  // result is 40; a nested 0 is also a value and wins.
  if (!out.cached_input) out.cached_input = d::count_member(usage, "prompt_cache_hit_tokens");
  return out;
}

std::expected<ToolCall, DroppedToolCall> finalize_tool_call(std::string id, std::string name,
                                                            const std::string& arguments) {
  namespace d = completion_parse_detail;
  if (id.empty()) id = made_up_call_id();
  // An empty text means a call without arguments and is read as an empty object; parsed as it
  // stands it would be a syntax error.
  auto input = d::decode_arguments(arguments.empty() ? std::string("{}") : arguments);
  if (!input) {
    d::warn_dropped(name);
    return std::unexpected(DroppedToolCall{std::move(name), std::move(input.error())});
  }
  return ToolCall{std::move(id), std::move(name), std::move(*input)};
}

ModelOutcome parse_completion_response(const Json& body, std::string_view hidden) {
  namespace d = completion_parse_detail;
  if (body.is_object()) {
    // Looked at before choices, so a body that has both is a failure. The general text stays
    // unless the error is an object with a string message.
    if (const auto error = body.find("error"); error != body.end()) {
      std::string text = "上游模型错误";
      if (error->is_object()) {
        if (const auto message = error->find("message"); message != error->end() && message->is_string()) {
          text = message->get<std::string>();
        }
      }
      // hide_secret comes first, so that model_error_text and the user get only its result.
      return std::unexpected(model_error_text(hide_secret(text, hidden)));
    }
  }
  // Points into body and copies nothing, so it is valid only as long as the caller's body. It
  // stays null when any step of the path is missing or of the wrong type.
  const Json* message = nullptr;
  if (body.is_object()) {
    const auto choices = body.find("choices");
    if (choices != body.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      const auto& first = (*choices)[0];
      if (const auto it = first.find("message"); it != first.end()) message = &*it;
    }
  }
  if (message == nullptr) return std::unexpected(std::string("响应缺少 choices[0].message"));

  ModelReply reply;
  auto string_member = [&](const char* name) -> std::optional<std::string> {
    // Only the presence of the message was checked, so it may be null or a plain value; the reply
    // then has no text, calls or reasoning.
    if (!message->is_object()) return std::nullopt;
    const auto it = message->find(name);
    // An empty string is treated like a missing member, so callers need not tell an empty text
    // from none.
    if (it == message->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return std::nullopt;
    return it->get<std::string>();
  };
  reply.text = string_member("content");
  if (message->is_object()) {
    if (const auto calls = message->find("tool_calls"); calls != message->end() && calls->is_array()) {
      for (const auto& call : *calls) {
        std::string id;
        // An entry that is not an object gets end() here, and the test below repeats is_object()
        // before it touches the iterator.
        const auto id_it = call.is_object() ? call.find("id") : call.end();
        if (call.is_object() && id_it != call.end() && id_it->is_string()) {
          id = id_it->get<std::string>();
        } else {
          id = made_up_call_id();
        }
        std::string name;
        std::string arguments = "{}";
        if (call.is_object()) {
          if (const auto function = call.find("function"); function != call.end() && function->is_object()) {
            if (const auto n = function->find("name"); n != function->end() && n->is_string())
              name = n->get<std::string>();
            if (const auto a = function->find("arguments"); a != function->end() && a->is_string()) {
              arguments = a->get<std::string>();
            }
          }
        }
        auto input = d::decode_arguments(arguments);
        if (!input) {
          d::warn_dropped(name);
          if (!name.empty())
            reply.dropped_calls.push_back(DroppedToolCall{std::move(name), std::move(input.error())});
          // One unreadable call does not cost the others: of three calls with the second cut off,
          // the first and third stay in tool_calls in order and the second goes to dropped_calls
          // if it has a name.
          continue;
        }
        if (!name.empty())
          reply.tool_calls.push_back(ToolCall{std::move(id), std::move(name), std::move(*input)});
      }
    }
  }
  reply.reasoning = string_member("reasoning_content");
  if (const auto usage = body.find("usage"); usage != body.end()) reply.usage = parse_usage(*usage);
  return reply;
}

}  // namespace agent
