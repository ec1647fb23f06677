/*
 * Asks a vision model for the next move on a web page and turns its free-form reply into one typed
 * action. vision_next_action drives the path: it builds the request body, has exchange collect the
 * status and the bytes, decodes them as JSON, checks the status, then passes the reply's text to
 * vision_parse_action. No state outlives a call except what the caller holds in VisionClient.
 * Failures travel back as a Result whose text names the stage that failed.
 */
#include "agent/browser/vision_step.hpp"

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/unicode_case.hpp"
#include "base/utf8.hpp"
#include "net/http_client.hpp"
#include "net/openai_stream.hpp"

namespace agent {

// The action names and their members here are the ones vision_parse_action accepts, so an action
// added, renamed or dropped has to change in both places.
const std::string_view kVisionSystemPrompt =
    "你是电脑操作助手。根据网页截图 + 可交互元素表，为达成用户目标决定**下一步单个动作**。"
    "坐标以截图左上角为原点、单位像素。**点击时优先用元素表里给的中心坐标**；元素表没有的才从图上估坐标。"
    "若上一步提示「无明显变化」，换个位置或判断是否已完成，别重复同一次点击。只输出一个 JSON，不要多余文字。"
    "可选动作：{\"action\":\"click\",\"x\":数,\"y\":数} 点击；{\"action\":\"type\",\"text\":\"...\"} "
    "在当前焦点输入；{\"action\":\"key\",\"key\":\"Enter\"} 按键；{\"action\":\"scroll\",\"dy\":数} "
    "滚动(正=向下)；{\"action\":\"wait\",\"ms\":数} 等待；{\"action\":\"done\",\"answer\":\"...\"} "
    "目标达成并给结论。";

namespace vision_step_detail {

// Shared by two cases, a reply without a balanced object and one whose object is not valid JSON,
// so a caller cannot tell them apart by the text.
constexpr const char* kNoAction = "回复中未找到 JSON 动作";

// The first balanced object from the first "{", or nothing when the text ends inside it.
std::optional<std::string_view> first_candidate(std::string_view text) {
  // Prose before the object is skipped, but the first "{" is final: for "{x} {"action":"done"}"
  // the candidate is "{x}", and the later object is not tried.
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Every byte that matters is ASCII, which never occurs inside a multi-byte UTF-8 sequence.
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    // Braces inside a string do not count, so in {"text":"}"} the quoted brace leaves the depth at
    // 1 and the last one closes the object.
    if (in_string) {
      // An escape covers exactly one byte. In "a\\" the second backslash is used up by the first,
      // so the quote after it ends the string; in "a\"" the quote is used up and the string goes
      // on.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // The scan starts on a "{", so depth is 1 after the first byte and cannot fall below 0. Both
      // braces belong to the result: start 3 and i 10 give 8 bytes.
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  // A reply cut off in mid-object, for instance by the token limit, ends here.
  return std::nullopt;
}

// The pointer leads into `object` and is good only while that value lives unchanged. A member
// holding JSON null still gives a non-null pointer, so callers test the type as well.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A member of the wrong type counts as absent: "text": 5 yields the fallback, with no conversion.
std::string text_or(const Json& object, const char* name, std::string fallback) {
  const Json* value = member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

// Integers and fractions both pass, but a quoted number such as "120" gives nothing.
std::optional<double> number(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> whole(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value) return std::nullopt;
  // The JSON library keeps unsigned and signed integers as separate kinds, so both are asked. 800
  // passes, while -5 and 800.0 give nothing.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

net::HttpClientRequest vision_post(const VisionClient& client, std::string body) {
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = vision_endpoint(client.config.base_url);
  // As the chat client: an empty key sends no authorisation header.
  if (!client.config.api_key.empty()) request.headers.add("Authorization", "Bearer " + client.config.api_key);
  request.headers.add("Content-Type", "application/json");
  request.body = std::move(body);
  request.timeout = client.timeout;
  // The whole-request limit bounds the connection too.
  request.connect_timeout = client.timeout;
  return request;
}

struct VisionReply {
  unsigned status = 0;
  std::string body;
};

// The head, then the body up to the limit; a failure names the step it happened in.
boost::asio::awaitable<base::Result<VisionReply>> exchange(const VisionClient& client, std::string body) {
  // `client` is held by reference across every wait below, so it must outlive this coroutine.
  net::HttpExchange exchange = client.http->open(vision_post(client, std::move(body)));
  VisionReply reply;
  for (;;) {
    // curl's whole-request limit ends every wait.
    auto event = co_await exchange.next(std::chrono::hours(1));
    if (!event) co_return base::fail("视觉请求失败：" + event.error().message);
    // A wait that brought no event is not a failure; the loop simply waits again.
    if (!*event) continue;
    // The first event is taken as the response head, so its status is read without a look at its
    // kind.
    reply.status = (*event)->status;
    break;
  }
  for (;;) {
    auto event = co_await exchange.next(std::chrono::hours(1));
    if (!event) co_return base::fail("视觉响应解析失败：" + event.error().message);
    if (!*event) continue;
    if ((*event)->kind == net::HttpEvent::Kind::End) co_return reply;
    // Checked before appending, so the buffer never grows past the limit: a body of exactly 16 MiB
    // is accepted, one byte more fails the whole exchange.
    if (reply.body.size() + (*event)->data.size() > kVisionReplyLimit)
      co_return base::fail("视觉响应解析失败：响应体超过 16 MiB 上限");
    reply.body += (*event)->data;
  }
}

}  // namespace vision_step_detail

namespace vsd = vision_step_detail;

// The HTTP client sits behind a shared pointer, so copies of the result use the same one. The 90 s
// limit is stored as 90000 ms.
VisionClient vision_client_new(VisionConfig config, boost::asio::any_io_executor executor) {
  return VisionClient{std::move(config), std::make_shared<net::HttpClient>(std::move(executor)),
                      std::chrono::milliseconds(kVisionRequestTimeout)};
}

std::string vision_user_text(std::string_view goal, const std::vector<std::string>& steps,
                             std::string_view context, std::uint32_t width, std::uint32_t height) {
  std::string text = "目标：";
  text += goal;
  // The size tells the model the range its pixel coordinates should fall in.
  text += "\n视口：" + std::to_string(width) + "x" + std::to_string(height) + " 像素。\n";
  text += context;
  text += "\n已执行：";
  if (steps.empty()) {
    text += "（无）";
  } else {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (i > 0) text += " → ";
      text += steps[i];
    }
  }
  text += "\n请给下一步 JSON 动作。";
  return text;
}

Json vision_request_body(const VisionConfig& config, std::string_view screenshot, std::string_view goal,
                         const std::vector<std::string>& steps, std::string_view context, std::uint32_t width,
                         std::uint32_t height) {
  Json system = Json::object();
  system["role"] = "system";
  system["content"] = std::string(kVisionSystemPrompt);
  Json text_part = Json::object();
  text_part["type"] = "text";
  text_part["text"] = vision_user_text(goal, steps, context, width, height);
  Json image_url = Json::object();
  // `screenshot` must already be the base64 text of a PNG; nothing here encodes or checks it.
  image_url["url"] = "data:image/png;base64," + std::string(screenshot);
  Json image_part = Json::object();
  image_part["type"] = "image_url";
  image_part["image_url"] = std::move(image_url);
  Json user = Json::object();
  user["role"] = "user";
  // Content is an array of parts because this message mixes text and an image; the system message
  // needs just a string.
  user["content"] = Json::array({std::move(text_part), std::move(image_part)});
  Json body = Json::object();
  body["model"] = config.model;
  // Temperature 0 keeps the choice of action as repeatable as the model allows.
  body["temperature"] = 0;
  body["max_tokens"] = kVisionMaxTokens;
  body["messages"] = Json::array({std::move(system), std::move(user)});
  return body;
}

std::string vision_endpoint(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

std::string vision_reply_text(const Json& reply) {
  const Json* choices = vsd::member(reply, "choices");
  // The emptiness test must come before the [0] below, which needs an existing element.
  if (!choices || !choices->is_array() || choices->empty()) return {};
  const Json* message = vsd::member((*choices)[0], "message");
  if (!message) return {};
  if (const Json* content = vsd::member(*message, "content"); content && content->is_string()) {
    const std::string& text = content->get_ref<const std::string&>();
    // Trimming only decides whether the text is blank; the text itself is returned untrimmed.
    if (!base::trim_unicode_space(text).empty()) return text;
  }
  // Reached when content is absent, null, not a string or blank, as with models that put their
  // output in the reasoning member.
  return vsd::text_or(*message, "reasoning_content", "");
}

// An Asio coroutine starts only when awaited, so the client and everything the views and
// references point to must live until the co_await completes.
boost::asio::awaitable<base::Result<VisionAction>> vision_next_action(
    const VisionClient& client, std::string_view screenshot, std::string_view goal,
    const std::vector<std::string>& steps, std::string_view context, std::uint32_t width,
    std::uint32_t height) {
  std::string body = base::write_json_value(
      vision_request_body(client.config, screenshot, goal, steps, context, width, height));
  auto reply = co_await vsd::exchange(client, std::move(body));
  if (!reply) co_return base::fail(std::move(reply.error()));
  // Decoding comes before the status check, because the HTTP error below quotes the decoded body.
  // An error status with a non-JSON body is therefore reported as a decoding failure.
  auto parsed = base::parse_json_text(reply->body, base::decode_json_value);
  if (!parsed)
    co_return base::fail("视觉响应解析失败：error decoding response body: " + parsed.error().display());
  if (reply->status < 200 || reply->status > 299)
    co_return base::fail("视觉 HTTP " + std::to_string(reply->status) + " " +
                         std::string(net::http_reason_phrase(reply->status)) + ": " +
                         base::write_json_value(*parsed));
  co_return vision_parse_action(vision_reply_text(*parsed));
}

base::Result<VisionAction> vision_parse_action(std::string_view text) {
  auto candidate = vsd::first_candidate(text);
  if (!candidate) return base::fail(vsd::kNoAction);
  auto parsed = base::parse_json_text(*candidate, base::decode_json_value);
  if (!parsed) return base::fail(vsd::kNoAction);
  const Json& object = *parsed;
  // Lower-casing lets "Click" match "click". A missing or non-string action becomes "" and ends in
  // the unknown-action failure at the bottom.
  const std::string action = base::lower_full(vsd::text_or(object, "action", ""));
  if (action == "click") {
    auto x = vsd::number(object, "x");
    auto y = vsd::number(object, "y");
    // There is no sensible default place to click, so one missing coordinate fails the step,
    // whereas the actions below fall back to a default.
    if (!x || !y) return base::fail("click 缺 x/y");
    return VisionClick{*x, *y};
  }
  if (action == "type") return VisionType{vsd::text_or(object, "text", "")};
  if (action == "key") return VisionKey{vsd::text_or(object, "key", "Enter")};
  // A missing or non-numeric dy scrolls 400 down, positive being down as the prompt says.
  if (action == "scroll") return VisionScroll{vsd::number(object, "dy").value_or(400.0)};
  // {"action":"wait","ms":1.5} waits 800, since a fraction is not a whole number; "ms":0 stays 0.
  if (action == "wait") return VisionWait{vsd::whole(object, "ms").value_or(800)};
  if (action == "done") return VisionDone{vsd::text_or(object, "answer", "")};
  return base::fail("未知动作：" + action);
}

}  // namespace agent
