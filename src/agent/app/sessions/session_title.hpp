// Session titles. A session without a title gets a mechanical one at the end of its turn (the
// first line of the user's text, or the skill it invoked), and then a background naming task asks
// the chat model for a short Chinese title that replaces it, unless the user renamed the session
// meanwhile (title source "manual"). Character counts are Unicode scalar values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/app/sessions/diagnostic_sink.hpp"
#include "agent/app/sessions/event_bus.hpp"
#include "agent/app/sessions/session_store.hpp"
#include "agent/model/chat_model.hpp"
#include "base/async_mutex.hpp"

namespace agent::app {

inline constexpr std::size_t kTitleMaxChars = 24;
inline constexpr std::size_t kTitleExcerptChars = 500;
inline constexpr std::uint64_t kTitleOutputLimit = 512;
inline constexpr std::chrono::seconds kTitleDeadline{15};
inline constexpr std::string_view kNewSessionTitle = "新会话";
inline constexpr std::string_view kTitleSourceAuto = "auto";
inline constexpr std::string_view kTitleSourceManual = "manual";
// The topic of the title-changed notice on the event bus.
inline constexpr std::string_view kTitlesTopic = "titles";

// The fixed opening of the naming prompt (387 bytes); the user's text follows it.
inline constexpr std::string_view kTitlePrompt =
    "你是会话命名助手。根据下面的对话内容起一个简短的中文会话标题。\n"
    "要求：不超过16个字；不加引号、句号或任何修饰；保留关键名词（项目/模块/动作）。\n"
    "标题写用户要办的事，不要照抄技能名、命令名或「调用某技能」这类说法（技能名只是背景参考）。\n"
    "只输出标题本身。\n\n用户消息：";

// The marker line that slash-command expansion writes for skills: "[用户调用技能 " + names joined by
// "、" + "]" + rest. The first name (untrimmed, maybe empty) and the rest after "]" (untrimmed).
struct SkillMarker {
  std::string name;
  std::string rest;

  bool operator==(const SkillMarker&) const = default;
};

std::optional<SkillMarker> parse_skill_invocation_marker(std::string_view line);

// The primary skill of a marker line; `display` only when the registry's label is not blank.
struct InvokedSkill {
  std::string name;
  std::optional<std::string> display;
};

// The text trimmed, its first line (without a carriage return before the line feed), trimmed.
std::string_view first_text_line(std::string_view text);

// The first line; for a marker its display label, else "/" and the skill name. Empty gives
// "新会话"; beyond 24 characters the first 24 and "…".
std::string mechanical_session_title(std::string_view text, std::optional<std::string_view> display);

// A marker line as the naming prompt shows it: "调用技能 " + label (+ "，参数：" + rest); other
// lines unchanged.
std::string skill_invocation_summary(std::string_view line, std::optional<std::string_view> display);

// The model's answer as a title: quotes and closing full stops stripped, first line, at most 24
// characters; none when empty, when it starts with "/", or when it only repeats the invoked skill's
// name or label.
std::optional<std::string> sanitize_generated_title(const std::optional<std::string>& answer,
                                                    const std::optional<InvokedSkill>& skill);

// Sends {session_id, no parent, topic "titles", session_title_changed at seq 0, now} on the bus.
// The session's log does not take it.
void publish_title_changed(const EventBus& bus, std::string session_id, std::string title);

// The model's answer or its error; none when the deadline passed first. An answer that is ready
// when the deadline passes wins.
boost::asio::awaitable<std::optional<ModelOutcome>> title_model_call_with_timeout(
    std::shared_ptr<ChatModel> model, ModelRequest request, std::uint64_t limit,
    std::chrono::steady_clock::duration deadline);

struct SessionTitleJob {
  std::string session_id;
  std::string user_text;             // at most 500 characters
  std::optional<std::string> reply;  // at most 500 characters; none when empty
  std::optional<InvokedSkill> skill;
  std::shared_ptr<ChatModel> model;
  std::shared_ptr<base::AsyncMutex> session_lock;
  std::shared_ptr<SessionStore> store;
  std::optional<EventBus> bus;
  std::chrono::steady_clock::duration deadline = kTitleDeadline;
  // Where the time-out and failure lines go; standard error when empty.
  DiagnosticSink diagnostic;
};

// The naming task: the model call (before the session's lock is taken), then under the lock the
// title written with source "auto" unless the stored source is "manual", and its notice. Reports
// nothing to its starter; a time-out or a model error is one diagnostic line.
boost::asio::awaitable<void> generate_session_title(SessionTitleJob job);

}  // namespace agent::app
