/*
 * Streams a chat answer to the page, either from a model served here through its upstream or from
 * a peer over the mesh. llm_chat_stream files a cancel sender under the stream id, picks the road
 * and starts a detached task; the command's reply says little more than that the stream began. The
 * task reads pieces, emits the text so far after a non-empty delta, and ends in
 * StreamEvents::close. close withdraws the canceller before the closing event is held and emitted,
 * and llm_chat_cancel reaches a running task through the same mutex-guarded registry.
 */
#include "app/llm/chat_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "app/connection/held_messages.hpp"
#include "app/connection/text_rules.hpp"
#include "app/llm/model_secrets.hpp"
#include "app/llm/proxy_records.hpp"
#include "base/async.hpp"
#include "base/background.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "mesh_client/model_infer.hpp"
#include "mesh_client/rpc_call.hpp"
#include "net/chat_request.hpp"
#include "net/sse_lines.hpp"

namespace app::llm {

namespace chat_stream_detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Json;

constexpr base::Logger kLog{"quorvel_app_lib::llm_chat"};

// Folds A to Z and compares other bytes as they are, whatever the locale: "Ab3F" equals "aB3f",
// while texts of different length differ at once.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Works on a copy, so the caller can search the lowered text and still show the original. Bytes of
// multi-byte UTF-8 characters lie outside A to Z and pass unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text of choices[0].message.content of a chat completion, when it is one.
std::optional<std::string> completion_content(std::string_view bytes) {
  // The bytes come from an upstream or a peer, so the shape is tested at every level before it is
  // used; a wrong type gives nullopt instead of an exception.
  // {"choices":[{"message":{"content":"Hi"}}]} gives "Hi". An empty string counts as content and
  // replaces the collected text, while a null content gives nullopt and leaves that text alone.
  auto value = base::parse_json_text(bytes, base::decode_json_value);
  if (!value || !value->is_object()) return std::nullopt;
  const auto choices = value->find("choices");
  if (choices == value->end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

// The non-empty "delta" text of a piece.
std::optional<std::string> piece_delta(std::string_view bytes) {
  auto value = base::parse_json_text(bytes, base::decode_json_value);
  if (!value || !value->is_object()) return std::nullopt;
  const auto delta = value->find("delta");
  // Callers skip a nullopt, so a piece with an empty delta neither raises the piece count nor
  // sends an event.
  if (delta == value->end() || !delta->is_string() || delta->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return delta->get<std::string>();
}

// Withdraws the entry under `stream_id` when it is still `own`'s.
void withdraw(state::ChatCancellers& registry, const std::string& stream_id,
              const state::ChatCancelReceiver& own) {
  // Declared before the lock guard, so it is destroyed after the mutex is released: the sender's
  // destructor then runs outside the lock.
  std::optional<state::ChatCancelSender> taken;
  std::lock_guard lock(registry.lock);
  const auto it = registry.senders.find(stream_id);
  // The id alone is not enough, because a later stream may have taken over the entry under the
  // same id; feeds(own) tells whose sender it is.
  if (it != registry.senders.end() && it->second.feeds(own)) {
    taken.emplace(std::move(it->second));
    registry.senders.erase(it);
  }
}

// What a stream's events share.
struct StreamEvents {
  state::PageEmitter emit;
  std::string from;
  std::string to;
  std::string stream_id;
  // Weak, so a stream still running does not keep the registry alive; close skips the withdrawal
  // when the registry is gone.
  std::weak_ptr<state::ChatCancellers> cancellers;
  std::shared_ptr<connection::HeldMessages> held;  // holds the closing event until the page stored it
  // The answer collected so far. The tasks replace it with the final completion's content when
  // there is one.
  std::string text;
  // Number of the last piece sent; it grows by one per event, and the closing event takes the next
  // number.
  std::uint32_t pieces = 0;

  // Sends the whole text so far, not just the new part, so an event does not depend on the page
  // having seen the one before. Deltas "He" and "llo" go out as piece 1 "He" and piece 2 "Hello";
  // close then sends number 3.
  void piece(std::string_view delta) {
    text += delta;
    ++pieces;
    state::emit_agent_delta(emit, from, to, stream_id, state::AgentDelta{pieces, text, false});
  }

  // The stream's own canceller leaves the registry (a later stream under the same id keeps its
  // entry), then the closing event goes out: once the page has it, a cancel answers that nothing
  // was left to stop. It carries the whole answer and is held first (on the disk when kept there),
  // until the page's store has the answer: a page that dies or reloads before, or whose store
  // refuses the write, is handed it again.
  asio::awaitable<void> close(std::string closing, const state::ChatCancelReceiver& own) {
    if (const auto registry = cancellers.lock()) withdraw(*registry, stream_id, own);
    const state::AgentDelta last{pieces + 1, std::move(closing), true};
    const std::uint64_t ts = state::now_ms();
    // Built once, with one timestamp, so the held event and the emitted one are identical.
    const Json event = state::agent_delta_event(from, to, stream_id, last, ts);
    if (held) {
      const std::shared_ptr<connection::HeldMessages> hold = held;
      // A pointer to a local is enough: this coroutine's frame stays in place while run_blocking
      // is awaited, and the event is not changed meanwhile.
      const Json* held_event = &event;
      auto work = [hold, held_event] { return hold->hold(*held_event); };
      // Holding may write to the disk, so it goes to the workers when the hold has them; without
      // workers it runs right here. Either way it is finished before the emit below, and its
      // result does not stop the emit.
      if (auto workers = hold->workers()) {
        (void)co_await base::run_blocking(*workers, std::move(work));
      } else {
        (void)work();
      }
    }
    if (!emit) co_return;
    try {
      emit(state::kCoreEvent, event);
    } catch (const std::exception&) {
      // The caller learns nothing of a failed emit; the hold hands it to the page again.
    }
  }
};

// Everything is held by value because the task is detached and outlives the llm_chat_stream call
// that fills this in.
struct UpstreamTask {
  StreamEvents events;
  std::string model;
  std::string body;
  net::OpenAiUpstream upstream;
  state::ChatCancelReceiver cancel;
  std::chrono::milliseconds silence;
};

// Runs the upstream road: stream_infer produces items into a queue, and this loop consumes them
// until a final item, an error, the end of the queue or a cancel. All of these lead to the one
// close at the end, so the page gets a closing event on each path.
asio::awaitable<void> chat_stream_upstream_task(UpstreamTask task) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<std::string> failure;
  bool cancelled = false;
  {
    auto [sender, receiver] = base::make_queue<net::ChatStreamItem>(executor);
    base::spawn_detached(executor, "stream infer",
                         stream_infer(std::move(task.model), std::move(task.body), std::move(task.upstream),
                                      std::move(sender), task.silence));
    for (;;) {
      // Whichever finishes first wins, with index 0 for the cancel. What cancel.next() yields is
      // not looked at; its completion alone stops the stream.
      auto next = co_await (task.cancel.next() || receiver.next());
      if (next.index() == 0) {
        cancelled = true;
        break;
      }
      auto item = std::get<1>(std::move(next));
      // An empty item means that the queue has ended without a final item; the text collected so
      // far becomes the answer.
      if (!item) break;
      if (!item->error.empty()) {
        failure = std::move(item->error);
        break;
      }
      if (!item->done) {
        if (auto delta = piece_delta(item->bytes)) task.events.piece(*delta);
        continue;
      }
      // The final item carries the whole completion, which takes the place of the joined deltas.
      // When it cannot be read as one, the deltas stand.
      if (auto content = completion_content(item->bytes)) task.events.text = std::move(*content);
      break;
    }
    // Leaving the scope drops the receiver: the producer stops and drops its transfer.
  }
  std::string closing = task.events.text;
  // The empty text is tested first, so a failure or a cancel before the first delta closes with
  // kUpstreamEmptyText. After some text, a failure puts its reason in front, while a cancel closes
  // with the partial text unmarked.
  if (closing.empty()) {
    closing = kUpstreamEmptyText;
  } else if (failure && !cancelled) {
    closing = incomplete_answer_text(*failure, task.events.text);
  }
  co_await task.events.close(std::move(closing), task.cancel);
}

// Owned by the detached task, like UpstreamTask. `wait` bounds the whole answer, not the gap
// between two pieces.
struct PeerTask {
  StreamEvents events;
  mesh_client::ResultStream answers;
  state::ChatCancelReceiver cancel;
  std::chrono::milliseconds wait;
};

asio::awaitable<void> chat_stream_peer_task(PeerTask task) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor);
  // Set once, outside the loop. The timer is awaited again on each turn, but its expiry is a fixed
  // point in time, so arriving pieces do not extend it.
  deadline.expires_after(task.wait);
  std::optional<std::string> error;
  std::optional<std::string> cause;  // why the answers ended without a final one
  for (;;) {
    auto next = co_await (task.cancel.next() || mesh_client::next_result(task.answers) ||
                          deadline.async_wait(asio::use_awaitable));
    // Index 0 is the cancel, 1 an answer and 2 the deadline. A cancel sets neither `error` nor
    // `cause`, so the text so far closes the stream without a warning.
    if (next.index() == 0) break;
    if (next.index() == 2) {
      cause = "provider 超时未完成";
      break;
    }
    auto answer = std::get<1>(std::move(next));
    if (!answer) {
      cause = "provider 回答中断";
      break;
    }
    if (!answer->ok()) {
      std::string text = answer->error().empty() ? std::string(kPeerStreamErrorText) : answer->error();
      // The lowered copy serves the search alone; the words are built from the original text,
      // whose wording grant_refusal_words matches in its own case.
      const std::string lower = lower_ascii(text);
      if (lower.find("denied:") != std::string::npos || lower.find("grant") != std::string::npos ||
          lower.find("allow_audiences") != std::string::npos) {
        // The hint says what the refusal means; the gateway's own words follow it once.
        text = grant_refusal_words(text);
      } else {
        text = peer_failure_words(text);
      }
      error = std::move(text);
      break;
    }
    if (!answer->done()) {
      if (answer->has_result()) {
        if (auto delta = piece_delta(answer->result().value())) task.events.piece(*delta);
      }
      continue;
    }
    // A final answer without a readable completion keeps the text joined from the pieces.
    if (answer->has_result()) {
      if (auto content = completion_content(answer->result().value())) task.events.text = std::move(*content);
    }
    break;
  }
  std::string closing;
  // An error answer takes precedence and its message replaces the text streamed so far. A time-out
  // or a broken stream keeps that text behind its cause, unless nothing had arrived, in which case
  // kPeerEmptyText is shown.
  if (error) {
    closing = "⚠ " + *error;
  } else if (task.events.text.empty()) {
    closing = kPeerEmptyText;
  } else if (cause) {
    closing = incomplete_answer_text(*cause, task.events.text);
  } else {
    closing = task.events.text;
  }
  co_await task.events.close(std::move(closing), task.cancel);
}

// The peer road: settles model, grant and time-out, sends the call and starts the task.
asio::awaitable<base::Status> start_peer_chat(const ChatEnv& env, StreamEvents events, const Json& messages,
                                              state::ChatCancelReceiver cancel) {
  // This road needs a live connection, unlike the local one, so its absence fails the command
  // before anything is sent.
  auto client = co_await state::require_connection(env.state);
  if (!client) co_return base::fail("未连接节点: " + client.error().message);
  auto provider = connection::parse_entity_id(events.from);
  if (!provider) co_return base::fail(std::move(provider.error()));

  std::string model;
  std::optional<mesh::Grant> grant;
  std::uint32_t timeout_ms = kPeerDefaultTimeoutMs;
  {
    auto registry = co_await env.state.proxies->lock();
    const auto it = registry->find(events.from);
    // A proxy registered for this entity supplies its model, grant and time-out. Without one the
    // model stays empty and the default time-out holds.
    if (it != registry->end()) {
      auto config = co_await it->second.config->lock();
      model = config->model;
      grant = config->grant;
      timeout_ms = mesh_client::infer_timeout_ms(config->timeout);
      config.unlock();
    }
    // The saved grant is a fallback for when no proxy is registered or its config has no grant.
    // There may still be none afterwards, and the call then goes out without one.
    if (!grant) grant = load_saved_grant(env.data_dir, events.from);
  }

  std::string payload;
  {
    base::JsonWriter w(payload);
    w.begin_object();
    w.key("messages");
    w.value(messages);
    w.key("stream");
    w.boolean(true);
    // With no known model the key is left out of the payload rather than sent as an empty string.
    if (!model.empty()) {
      w.key("model");
      w.string(model);
    }
    w.end_object();
  }
  auto answers = co_await mesh_client::rpc_model_infer_stream(
      **client, *provider, base::to_bytes(payload), std::move(grant), std::chrono::milliseconds(timeout_ms));
  if (!answers) {
    std::string text = mesh_client::fmt_call_error(answers.error());
    // A model its provider stopped (or whose provider is away) is said in the chat at once, as the
    // model's answer: a failed send otherwise leaves the user's message without any answer.
    if (!unserved_model(text)) co_return base::fail(std::move(text));
    // The events are still owned here, so the closing event can go out without a task. Returning
    // success afterwards matters: the caller answers null instead of reporting a second failure,
    // and close has already withdrawn the canceller.
    co_await events.close("⚠ " + peer_failure_words(text), cancel);
    co_return base::Status{};
  }
  // The grace is added to the call's own time-out, so this deadline falls later: a 60000 ms
  // time-out waits 60000 ms plus kInferGrace. A set peer_wait replaces the whole sum.
  const auto wait = env.peer_wait.value_or(std::chrono::milliseconds(timeout_ms) + mesh_client::kInferGrace);
  base::spawn_detached(
      env.executor, "chat stream peer",
      chat_stream_peer_task(PeerTask{std::move(events), std::move(*answers), std::move(cancel), wait}));
  co_return base::Status{};
}

}  // namespace chat_stream_detail

// Wraps the gateway's text in the hint, a reason and the original. "denied: grant expired" gives
// the reason "你的 Grant 已过期"; a refusal not in the table keeps the general "对方拒绝了这次调用".
std::string grant_refusal_words(std::string_view text) {
  struct Known {
    std::string_view text;  // the gateway's refusal
    std::string_view words;
  };
  static constexpr Known kKnown[] = {
      {"denied: grant required", "对方要求出示 Grant，你还没有"},
      {"denied: grant expired", "你的 Grant 已过期"},
      {"denied: grant audience mismatch", "这份 Grant 不是签给你的公钥的"},
      {"denied: grant invalid", "Grant 无效"},
  };
  std::string_view words = "对方拒绝了这次调用";
  for (const Known& k : kKnown) {
    // Searches anywhere in the text, since the refusal may be wrapped in other words. The loop
    // does not stop at a match, so with several the last row wins.
    if (text.find(k.text) != std::string_view::npos) words = k.words;
  }
  return std::string(kGrantHintText) + "（原因：" + std::string(words) + "；原文：" + std::string(text) +
         "）";
}

// Adds plain words for known gateway failures and keeps the original in brackets; unknown text
// comes back unchanged. "quota: 100" becomes "模型今天的额度已用完（原文：quota: 100）".
std::string peer_failure_words(std::string_view text) {
  struct Known {
    std::string_view head;  // the gateway's text, or how it begins
    bool whole;             // the text is exactly `head`
    std::string_view words;
  };
  static constexpr Known kKnown[] = {
      {"quota: ", false, "模型今天的额度已用完"},
      {"busy: ", false, "模型正忙，所有上游调用都在使用中，请稍后重试"},
      {"upstream timed out", false, "模型的上游没有及时回答"},
      {"upstream answer ended early", true, "模型的上游回答中途断了"},
      {kPeerOfflineText, true, kUnservedModelText},
  };
  for (const Known& k : kKnown) {
    // The first matching row decides. A row marked whole needs equality: "upstream answer ended
    // early" matches, but the same text with more behind it does not.
    if (k.whole ? text == k.head : text.starts_with(k.head))
      return std::string(k.words) + "（原文：" + std::string(text) + "）";
  }
  return std::string(text);
}

// Needs the raw error text: once peer_failure_words has wrapped it, the comparison no longer
// holds.
bool unserved_model(std::string_view text) { return text == kPeerOfflineText; }

// Puts the warning and its cause before the partial answer, with a blank line between them. Both
// tasks call this with non-empty text; an empty answer has its own wording there.
std::string incomplete_answer_text(std::string_view cause, std::string_view text) {
  return "⚠ 回答不完整（" + std::string(cause) + "）\n\n" + std::string(text);
}

// Passes the list through net's reader and writes it back, so the result has the form that the
// reader understands, and an unreadable list fails with the reader's message.
base::Result<base::Json> chat_message_list(const base::Json& messages) {
  auto list = net::chat_messages_of(messages);
  if (!list) return base::fail(list.error().display());
  return net::chat_messages_value(*list);
}

// Scans the stored shares and returns the first whose entity id matches, ignoring ASCII case. An
// unreadable share is skipped, and a missing model directory gives nullopt, which sends
// llm_chat_stream down the peer road.
std::optional<ModelShare> find_model_share_by_entity(const DataDirFn& data_dir, std::string_view target) {
  auto dir = llm_model_dir(data_dir);
  if (!dir) return std::nullopt;
  for (const auto& local_id : list_model_ids(*dir)) {
    auto share = read_model_share(*dir, local_id);
    if (share && chat_stream_detail::same_ignoring_ascii_case(share->entity_id, target))
      return std::move(*share);
  }
  return std::nullopt;
}

// Takes its arguments by value because it is spawned detached. It reports through the queue, not a
// return value: a failure at any step becomes one item with an error, which
// chat_stream_upstream_task turns into the closing text.
boost::asio::awaitable<void> stream_infer(std::string model, std::string body, net::OpenAiUpstream upstream,
                                          base::QueueSender<net::ChatStreamItem> sender,
                                          std::chrono::milliseconds silence) {
  namespace d = chat_stream_detail;
  // The lambda runs at once and rewrites `model` and `body` in place, so its early returns all end
  // in one status. A model named in the body wins over the parameter, and the parameter fills in
  // when the body names none.
  auto status = [&]() -> base::Status {
    auto request = net::read_chat_request(body);
    if (!request) return base::fail(request.error().display());
    if (!request->model.empty()) model = std::move(request->model);
    auto filled = net::fill_request_model(body, model);
    if (!filled) return base::fail(std::move(filled.error()));
    body = std::move(*filled);
    return {};
  }();
  // The upstream is contacted only when the request was prepared; its own failure lands in the
  // same status and is reported below in the same way.
  if (status) {
    status = co_await net::chat_completions_stream(*upstream.http, upstream.base_url, upstream.api_key,
                                                   std::move(body), model, sender, silence);
  }
  if (!status) {
    d::kLog.warn("local model stream_infer: " + status.error().message);
    sender.push(net::ChatStreamItem{{}, false, status.error().message});
  }
}

// Checks the target and the messages, registers the canceller, then takes the local road if a
// stored share has this entity id and the peer road otherwise. A null reply means the stream was
// handled; the answer itself arrives through page events. Failures before that point are returned
// and leave no canceller behind.
boost::asio::awaitable<base::Result<base::Json>> llm_chat_stream(ChatEnv env, std::string target,
                                                                 base::Json messages, std::string stream_id) {
  namespace d = chat_stream_detail;
  const std::string from(net::trim_unicode_space(target));
  if (auto id = connection::parse_entity_id(from); !id) co_return base::fail(std::move(id.error()));
  // The check stops at emptiness: null, [] and {} are refused here, and the shape of the messages
  // is not examined.
  if (messages.empty()) co_return base::fail("messages 为空");
  std::string to;
  // No connection is not an error at this point: `to` stays empty and a local model can still
  // answer. start_peer_chat makes the connection a requirement.
  if (auto client = co_await state::require_connection(env.state)) to = base::hex_encode((*client)->self_id);

  const base::Json& list = messages;
  // One push is all this queue has to carry, because llm_chat_cancel takes the sender out of the
  // registry before using it.
  auto [cancel_sender, cancel] = base::make_queue<bool>(env.executor, 1);
  const auto registry = env.state.chat_cancellers;
  {
    // Holds the sender of an earlier stream with the same id and, being declared before the guard,
    // destroys it after the mutex is released.
    std::optional<state::ChatCancelSender> replaced;
    std::lock_guard lock(registry->lock);
    if (auto it = registry->senders.find(stream_id); it != registry->senders.end()) {
      replaced.emplace(std::move(it->second));
      // The newer stream takes over the entry. When the older one closes, withdraw sees that this
      // sender does not feed its receiver and leaves it in place.
      it->second = std::move(cancel_sender);
    } else {
      registry->senders.emplace(stream_id, std::move(cancel_sender));
    }
  }
  d::StreamEvents events{env.emit, from, to, stream_id, registry, env.state.connection->held_messages, {}, 0};

  auto share = find_model_share_by_entity(env.data_dir, from);
  if (!share) {
    auto started = co_await d::start_peer_chat(env, std::move(events), list, std::move(cancel));
    if (!started) {
      // The receiver went with the failed start: withdraw whatever is still ours.
      std::optional<state::ChatCancelSender> taken;
      std::lock_guard lock(registry->lock);
      // withdraw cannot be used here, since `cancel` was moved into start_peer_chat. A sender
      // without a receiver is taken as this stream's; a later stream under the same id still has
      // its receiver and keeps its entry.
      if (auto it = registry->senders.find(stream_id);
          it != registry->senders.end() && it->second.receiver_gone()) {
        taken.emplace(std::move(it->second));
        registry->senders.erase(it);
      }
      co_return base::fail(std::move(started.error()));
    }
    co_return base::Json(nullptr);
  }

  // Opening the upstream key needs an unlocked vault, so a locked one fails the command before any
  // task starts.
  auto key = [&]() -> base::Result<std::string> {
    auto vault_key = state::unlocked_vault_key(env.state);
    if (!vault_key) return base::fail(std::move(vault_key.error()));
    auto dir = llm_model_dir(env.data_dir);
    if (!dir) return base::fail(std::move(dir.error()));
    return load_model_api_key(*dir, *vault_key, share->local_id);
  }();
  if (!key) {
    // No task exists yet to close the stream, so the entry must be removed here, or a cancel would
    // still find a sender for a stream that never began.
    d::withdraw(*registry, stream_id, cancel);
    co_return base::fail(std::move(key.error()));
  }
  std::string body;
  {
    base::JsonWriter w(body);
    w.begin_object();
    w.key("model");
    w.string(share->model);
    w.key("messages");
    w.value(list);
    w.key("stream");
    w.boolean(true);
    w.end_object();
  }
  auto upstream = net::new_openai_upstream(env.executor, share->base_url, *key);
  // From here the task owns the events, the body, the upstream and the cancel receiver, so this
  // call may finish while the answer is still streaming.
  base::spawn_detached(env.executor, "chat stream upstream",
                       d::chat_stream_upstream_task(
                           d::UpstreamTask{std::move(events), share->model, std::move(body),
                                           std::move(upstream), std::move(cancel), env.upstream_silence}));
  co_return base::Json(nullptr);
}

// Answers whether there was a stream left to stop. Taking the sender out first makes a second
// cancel of the same id answer false, as does one that comes after close has withdrawn the entry.
boost::asio::awaitable<base::Result<base::Json>> llm_chat_cancel(const ChatEnv& env, std::string stream_id) {
  std::optional<state::ChatCancelSender> taken;
  {
    std::lock_guard lock(env.state.chat_cancellers->lock);
    auto& senders = env.state.chat_cancellers->senders;
    const auto it = senders.find(stream_id);
    if (it == senders.end()) co_return base::Json(false);
    taken.emplace(std::move(it->second));
    senders.erase(it);
  }
  // The push happens after the mutex is released. True means that the signal was queued, not that
  // the stream has closed: the task still sends its closing event afterwards.
  co_return base::Json(taken->push(true) == base::PushOutcome::Queued);
}

}  // namespace app::llm
