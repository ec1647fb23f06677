// What a recorded chat request (FakeChatServer::bodies) gave the model as the user's last message:
// its text (the text parts joined) and the addresses of its images, in order; and which of the
// recorded requests is a turn's own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"

namespace fakes {

struct ChatUserMessage {
  std::string text;
  std::vector<std::string> images;
};

// Empty when the body holds no user message.
inline ChatUserMessage last_user_message(std::string_view body) {
  ChatUserMessage out;
  const auto request = base::parse_json_text(body, &base::decode_json_value);
  if (!request || !request->contains("messages") || !request->at("messages").is_array()) return out;
  const base::Json& messages = request->at("messages");
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->value("role", "") != "user") continue;
    const base::Json& content = it->at("content");
    if (content.is_string()) {
      out.text = content.get<std::string>();
      return out;
    }
    for (const base::Json& part : content) {
      if (part.value("type", "") == "text") out.text += part.value("text", "");
      if (part.value("type", "") == "image_url") out.images.push_back(part.at("image_url").value("url", ""));
    }
    return out;
  }
  return out;
}

// Whether a recorded request is a turn's: it offers the model tools. The session-title request that
// a session's first turn starts when it ends offers none.
inline bool offers_tools(std::string_view body) {
  const auto request = base::parse_json_text(body, &base::decode_json_value);
  return request && request->contains("tools") && request->at("tools").is_array() &&
         !request->at("tools").empty();
}

// The first turn's request among `bodies` from `from` on, however the background requests of the
// turns before (which may land at any time) fell between them; none when no turn asked the model.
inline std::optional<std::string> turn_request(const std::vector<std::string>& bodies, std::size_t from) {
  for (std::size_t i = from; i < bodies.size(); ++i)
    if (offers_tools(bodies[i])) return bodies[i];
  return std::nullopt;
}

}  // namespace fakes
