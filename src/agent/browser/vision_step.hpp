// One step of computer use: a screenshot, the page's description and the goal go to an
// OpenAI-compatible vision model as one non-streamed chat completion, and the model's reply text
// becomes one action.
//
// The request is a POST of compact JSON to the base URL (trailing "/" removed) plus
// "/chat/completions", with the API key as a bearer token and a whole-request limit of 90 s. No
// redirect is followed (a 3xx is an answer like any other status), so the key and the screenshot
// never reach another host; a reply body larger than 16 MiB is not read. Every failure is one
// Chinese text that ends the run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace net {
class HttpClient;
}

namespace agent {

using base::Json;

inline constexpr std::chrono::seconds kVisionRequestTimeout{90};
inline constexpr std::size_t kVisionReplyLimit = std::size_t{16} << 20;  // 16 MiB
inline constexpr std::uint64_t kVisionMaxTokens = 1200;

// What the model is told, word for word.
extern const std::string_view kVisionSystemPrompt;

struct VisionConfig {
  std::string base_url;
  std::string api_key;
  std::string model;

  bool operator==(const VisionConfig&) const = default;
};

// The endpoint and the HTTP client of one computer_use call.
struct VisionClient {
  VisionConfig config;
  std::shared_ptr<net::HttpClient> http;
  std::chrono::milliseconds timeout{kVisionRequestTimeout};
};

struct VisionClick {
  double x = 0;
  double y = 0;
};
struct VisionType {
  std::string text;
};
struct VisionKey {
  std::string key;
};
struct VisionScroll {
  double dy = 0;
};
struct VisionWait {
  std::uint64_t ms = 0;
};
struct VisionDone {
  std::string answer;
};
using VisionAction = std::variant<VisionClick, VisionType, VisionKey, VisionScroll, VisionWait, VisionDone>;

VisionClient vision_client_new(VisionConfig config, boost::asio::any_io_executor executor);

// "目标：…\n视口：WxH 像素。\n<context>\n已执行：a → b\n请给下一步 JSON 动作。"; "（无）" for no step.
std::string vision_user_text(std::string_view goal, const std::vector<std::string>& steps,
                             std::string_view context, std::uint32_t width, std::uint32_t height);

// The request body, members in the order they are sent.
Json vision_request_body(const VisionConfig& config, std::string_view screenshot, std::string_view goal,
                         const std::vector<std::string>& steps, std::string_view context, std::uint32_t width,
                         std::uint32_t height);

// The base URL without its trailing "/" characters, and "/chat/completions".
std::string vision_endpoint(std::string_view base_url);

// The reply text of a parsed reply: "content" of the first choice's message unless it is blank,
// else its "reasoning_content" when that is a string, else empty.
std::string vision_reply_text(const Json& reply);

// One exchange with the model and the action of its reply.
boost::asio::awaitable<base::Result<VisionAction>> vision_next_action(
    const VisionClient& client, std::string_view screenshot, std::string_view goal,
    const std::vector<std::string>& steps, std::string_view context, std::uint32_t width,
    std::uint32_t height);

// The first balanced {...} of the text (strings and escapes honoured), read as strict JSON.
base::Result<VisionAction> vision_parse_action(std::string_view text);

}  // namespace agent
