/*
 * Builds the JSON body of a chat-completion call from the provider settings and one request, and
 * forms the URL it is posted to. openai_build_request visits each message, and the message_json
 * overload for its variant writes it; assistant messages hand their calls on to encode_tool_calls.
 * No state is kept between calls. The order of writes matters: the members of extra_body go in
 * last, so they replace what is already there unless kOwnMembers names them.
 */
#include "agent/model/request_body.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "agent/core/text_measure.hpp"
#include "base/json_writer.hpp"

namespace agent {

namespace request_body_detail {

Json message_json(const RequestMessage::User& user) {
  Json out = Json::object();
  out["role"] = "user";
  // Content is a plain string without images and an array of parts with them. An empty text is
  // left out of the array but still goes out as "" in the string form.
  if (user.inline_images.empty()) {
    out["content"] = user.text;
    return out;
  }
  Json parts = Json::array();
  if (!user.text.empty()) parts.push_back(Json{{"type", "text"}, {"text", user.text}});
  for (const auto& image : user.inline_images) {
    Json url = Json::object();
    // The data is pasted in as it is, so it must already be base64 text: mime image/png with data
    // QUJD gives data:image/png;base64,QUJD.
    url["url"] = "data:" + image.mime + ";base64," + image.data;
    parts.push_back(Json{{"type", "image_url"}, {"image_url", std::move(url)}});
  }
  out["content"] = std::move(parts);
  return out;
}

Json message_json(const RequestMessage::Assistant& assistant) {
  Json out = Json::object();
  out["role"] = "assistant";
  // The member is written even without text, as null, for a turn that holds just tool calls.
  out["content"] = assistant.text ? Json(*assistant.text) : Json(nullptr);
  if (!assistant.tool_calls.empty()) out["tool_calls"] = encode_tool_calls(assistant.tool_calls);
  return out;
}

Json message_json(const RequestMessage::ToolReply& reply) {
  Json out = Json::object();
  out["role"] = "tool";
  out["tool_call_id"] = reply.call_id;
  out["content"] = output_text(reply.content);
  return out;
}

// temperature is not in this list, so extra_body can replace it, for instance with null.
constexpr std::array<std::string_view, 5> kOwnMembers = {"model", "messages", "tools", "tool_choice",
                                                         "max_tokens"};

}  // namespace request_body_detail

Json encode_tool_specs(const std::vector<ToolSpec>& specs) {
  Json out = Json::array();
  for (const auto& spec : specs) {
    Json function = Json::object();
    function["name"] = spec.name;
    function["description"] = spec.description;
    function["parameters"] = spec.parameters;
    Json entry = Json::object();
    entry["type"] = "function";
    entry["function"] = std::move(function);
    out.push_back(std::move(entry));
  }
  return out;
}

Json encode_tool_calls(const std::vector<ToolCall>& calls) {
  Json out = Json::array();
  for (const auto& call : calls) {
    Json function = Json::object();
    function["name"] = call.name;
    // The arguments travel as a string that holds JSON, not as a nested object: the input {"a":1}
    // becomes "{\"a\":1}".
    function["arguments"] = base::write_json_value(call.input);
    Json entry = Json::object();
    entry["id"] = call.id;
    entry["type"] = "function";
    entry["function"] = std::move(function);
    out.push_back(std::move(entry));
  }
  return out;
}

Json openai_build_request(const ModelProviderConfig& config, const ModelRequest& request,
                          std::optional<std::uint64_t> max_tokens) {
  namespace d = request_body_detail;
  Json messages = Json::array();
  if (request.system && !request.system->empty()) {
    Json system = Json::object();
    system["role"] = "system";
    system["content"] = *request.system;
    messages.push_back(std::move(system));
  }
  for (const auto& message : request.messages) {
    messages.push_back(std::visit([](const auto& m) { return d::message_json(m); }, message));
  }
  Json body = Json::object();
  body["model"] = config.model;
  body["messages"] = std::move(messages);
  // The single-precision setting widened, so 0.7 goes out as the double nearest to 0.7f.
  const double temperature = static_cast<double>(config.temperature);
  // JSON has no form for NaN or infinity, so such a setting is sent as null.
  body["temperature"] = std::isfinite(temperature) ? Json(temperature) : Json(nullptr);
  if (max_tokens) body["max_tokens"] = *max_tokens;
  if (!request.tools.empty()) {
    body["tools"] = encode_tool_specs(request.tools);
    body["tool_choice"] = "auto";
  }
  // The names are checked against the list, not against the body, so a max_tokens in extra_body is
  // skipped even when no cap was passed.
  if (config.extra_body.is_object()) {
    for (const auto& [name, value] : config.extra_body.items()) {
      bool own = false;
      for (const auto member : d::kOwnMembers) own = own || member == name;
      if (!own) body[name] = value;
    }
  }
  return body;
}

std::string chat_completions_url(const ModelProviderConfig& config) {
  return config.base_url + "/chat/completions";
}

}  // namespace agent
