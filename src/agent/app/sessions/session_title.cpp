/*
 * Names a chat session in two stages: a mechanical title taken from the user's first line or the
 * invoked skill, and later one asked of the chat model. The text helpers pass string views into
 * the caller's text and copy only for a result, so that text has to outlive them. The background
 * task builds a prompt, waits for the timed model call and cleans the answer before it takes the
 * session's lock; the re-read of the metadata, the save and the notice then happen under it. A
 * step that yields no usable title ends the task with the stored title untouched.
 */
#include "agent/app/sessions/session_title.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "agent/app/sessions/text_scans.hpp"
#include "agent/core/text_measure.hpp"
#include "base/async.hpp"
#include "base/unicode_case.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace session_title_detail {

// The closing space belongs to the prefix: the match is byte for byte, so a line without it is
// ordinary text.
constexpr std::string_view kMarkerPrefix = "[用户调用技能 ";
constexpr std::string_view kNameSeparator = "、";

// One leading quotation mark of the ten, or nothing.
bool strip_leading_quote(std::string_view& text) {
  if (text.empty()) return false;
  const auto [c, len] = base::utf8_detail::decode_at(text, 0);
  switch (c) {
    case U'"':
    case U'\'':
    case U'\u2018':
    case U'\u2019':
    case U'\u201C':
    case U'\u201D':
    case U'\u300C':
    case U'\u300D':
    case U'\u300E':
    case U'\u300F':
      text.remove_prefix(len);
      return len > 0;
    default:
      return false;
  }
}

// Each pass takes at most one leading mark and trims both ends again, so nested marks fall one by
// one: “「标题 loses “ in the first pass and 「 in the second. No pass lengthens the text, so a pass
// without change is sure to come.
std::string_view strip_quotes(std::string_view text) {
  for (;;) {
    const std::string_view before = text;
    if (strip_leading_quote(text)) text = base::trim_unicode_space(text);
    text = base::trim_unicode_space_end(trim_title_end(text));
    if (text == before) return text;
  }
}

bool remove_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text = base::trim_unicode_space(text.substr(prefix.size()));
  return true;
}

bool remove_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text = base::trim_unicode_space(text.substr(0, text.size() - suffix.size()));
  return true;
}

// "调用 … 技能" and "… 技能调用" wrappers removed until none is left.
std::string_view reduce_skill_wrapping(std::string_view text) {
  text = base::trim_unicode_space(text);
  for (;;) {
    bool changed = remove_prefix(text, "调用");
    // The call stands left of the || so that it runs even when an earlier removal has already set
    // the flag.
    changed = remove_suffix(text, "技能调用") || changed;
    changed = remove_suffix(text, "技能") || changed;
    if (!changed) return text;
  }
}

// Lower-cased, without spaces, hyphens and underscores.
std::string normalize_name(std::string_view text) {
  std::string out = base::lower_full(text);
  // Erasing single bytes is sound in UTF-8, where the bytes of a multi-byte character are never
  // ASCII. "Code-Review" and "code_review" both end as "codereview".
  std::erase_if(out, [](char c) { return c == ' ' || c == '-' || c == '_'; });
  return out;
}

std::optional<std::string_view> blank_to_none(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Takes its arguments by value: the coroutine's frame then owns the request and a share of the
// holder for as long as the call runs.
boost::asio::awaitable<void> call_into(std::shared_ptr<ChatModel> model, ModelRequest request,
                                       std::uint64_t limit,
                                       std::shared_ptr<std::optional<ModelOutcome>> out) {
  ModelOutcome outcome = co_await model->complete_with_max_tokens(request, limit);
  *out = std::move(outcome);
}

}  // namespace session_title_detail

std::optional<SkillMarker> parse_skill_invocation_marker(std::string_view line) {
  namespace d = session_title_detail;
  if (!line.starts_with(d::kMarkerPrefix)) return std::nullopt;
  const std::string_view after = line.substr(d::kMarkerPrefix.size());
  const std::size_t close = after.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view names = after.substr(0, close);
  // Without a separator find gives npos and substr keeps the whole list. "[用户调用技能 a、b] x" gives
  // the name "a" and the rest " x".
  return SkillMarker{std::string(names.substr(0, names.find(d::kNameSeparator))),
                     std::string(after.substr(close + 1))};
}

std::string_view first_text_line(std::string_view text) {
  text = base::trim_unicode_space(text);
  std::string_view line = text.substr(0, text.find('\n'));
  // The line is shorter than the text only when a line feed was found, so only a carriage return
  // in front of one is dropped here.
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return base::trim_unicode_space(line);
}

std::string mechanical_session_title(std::string_view text, std::optional<std::string_view> display) {
  namespace d = session_title_detail;
  const std::string_view line = first_text_line(text);
  std::string base(line);
  if (const auto marker = parse_skill_invocation_marker(line)) {
    const auto label = d::blank_to_none(display);
    base = label ? std::string(*label) : "/" + marker->name;
  }
  if (base.empty()) return std::string(kNewSessionTitle);
  if (count_chars(base) <= kTitleMaxChars) return base;
  // The ellipsis comes on top of the bound: 24 characters stay as they are, 25 become 24 and "…".
  return std::string(first_chars(base, kTitleMaxChars)) + "…";
}

std::string skill_invocation_summary(std::string_view line, std::optional<std::string_view> display) {
  namespace d = session_title_detail;
  const auto marker = parse_skill_invocation_marker(line);
  if (!marker) return std::string(line);
  const auto label_text = d::blank_to_none(display);
  // "[用户调用技能 review] src" with the label "审查" becomes "调用技能 审查（review），参数：src"; without a label
  // the name stands alone.
  const std::string label = label_text ? std::string(*label_text) + "（" + marker->name + "）" : marker->name;
  const std::string_view rest = base::trim_unicode_space(marker->rest);
  if (rest.empty()) return "调用技能 " + label;
  return "调用技能 " + label + "，参数：" + std::string(rest);
}

std::optional<std::string> sanitize_generated_title(const std::optional<std::string>& answer,
                                                    const std::optional<InvokedSkill>& skill) {
  namespace d = session_title_detail;
  if (!answer) return std::nullopt;
  // Quotes go before the first line is picked, so an opening mark on a line of its own does not
  // become the title.
  const std::string_view stripped = d::strip_quotes(base::trim_unicode_space(*answer));
  const std::string candidate(first_chars(first_text_line(stripped), kTitleMaxChars));
  if (candidate.empty() || candidate.starts_with('/')) return std::nullopt;
  if (!skill) return candidate;
  const std::string reduced = d::normalize_name(d::reduce_skill_wrapping(candidate));
  // An answer of wrapper words alone, such as "调用技能", reduces to nothing; it repeats no name and
  // is kept as it was given.
  if (reduced.empty()) return candidate;
  if (reduced == d::normalize_name(skill->name)) return std::nullopt;
  std::optional<std::string_view> display;
  if (skill->display) display = *skill->display;
  if (const auto label = d::blank_to_none(display); label && reduced == d::normalize_name(*label))
    return std::nullopt;
  return candidate;
}

void publish_title_changed(const EventBus& bus, std::string session_id, std::string title) {
  BusEvent message;
  message.session_id = std::move(session_id);
  message.topic = std::string(kTitlesTopic);
  message.event.seq = 0;
  message.event.ts = std::chrono::system_clock::now();
  message.event.kind = EventKind::SessionTitleChanged{std::move(title)};
  bus.bus_send_event(std::move(message));
}

boost::asio::awaitable<std::optional<ModelOutcome>> title_model_call_with_timeout(
    std::shared_ptr<ChatModel> model, ModelRequest request, std::uint64_t limit,
    std::chrono::steady_clock::duration deadline) {
  // The answer lands in a holder that outlives the race, so one that is ready when the deadline
  // passes is still taken.
  auto answer = std::make_shared<std::optional<ModelOutcome>>();
  boost::asio::awaitable<void> call =
      session_title_detail::call_into(std::move(model), std::move(request), limit, answer);
  // The status is ignored because the holder alone decides: filled means an outcome, empty means
  // none came in time.
  const base::Status raced = co_await base::with_timeout(std::move(call), deadline);
  (void)raced;
  co_return std::move(*answer);
}

boost::asio::awaitable<void> generate_session_title(SessionTitleJob job) {
  namespace d = session_title_detail;
  std::string prompt(kTitlePrompt);
  prompt += job.user_text;
  if (job.reply) prompt += "\n\n助手回复：" + *job.reply;
  ModelRequest request;
  request.messages.push_back(RequestMessage::User{std::move(prompt), {}, {}, {}});
  std::optional<ModelOutcome> answer =
      co_await title_model_call_with_timeout(job.model, std::move(request), kTitleOutputLimit, job.deadline);
  if (!answer) {
    emit_diagnostic(job.diagnostic, "[title] " + job.session_id + " 起名超时（保留机械名）");
    co_return;
  }
  // Two layers are told apart: the outer optional is empty on a time-out, the inner result carries
  // the model's error.
  if (!*answer) {
    emit_diagnostic(job.diagnostic,
                    "[title] " + job.session_id + " 起名请求失败（保留机械名）：" + answer->error());
    co_return;
  }
  const std::optional<std::string> title = sanitize_generated_title((*answer)->text, job.skill);
  if (!title) co_return;

  // Taken only now, so a slow model call does not block other work on the session; it is kept
  // until the task returns.
  base::AsyncLock held = co_await job.session_lock->lock();
  const auto listed = job.store->list_sessions();
  if (!listed) co_return;
  // The listing is read after the call because the session may have been renamed or deleted
  // meanwhile; one no longer listed gets nothing written.
  const auto found = std::ranges::find(*listed, job.session_id, &SessionMeta::id);
  if (found == listed->end() || found->title_source == kTitleSourceManual) co_return;
  // The save replaces the metadata whole, so the change starts from a full copy of the stored
  // record.
  SessionMeta meta = *found;
  meta.title = *title;
  meta.title_source = std::string(kTitleSourceAuto);
  // A save held in memory counts as success too, and its title is announced.
  if (!job.store->save_meta_or_hold(meta)) co_return;
  // Still under the lock: a rename waiting for it announces its own title after this one.
  if (job.bus) publish_title_changed(*job.bus, job.session_id, *title);
}

}  // namespace agent::app
