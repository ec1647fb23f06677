/*
 * Sends a message under one rule: an attempt with a deadline, then at most one reconnect and one
 * retry. The attempt is a function of the client, so the rule can run it again on the new
 * connection without knowing what it sends. Direct messages keep their built frame in a shared
 * slot that outlives each attempt; group messages are built on each attempt. After a successful
 * direct send, that kept frame is handed to the unanswered sends, which repeat it until the
 * receipt comes.
 */
#include "app/connection/send_to_command.hpp"

#include "app/connection/message_sends.hpp"
#include "app/connection/reconnect.hpp"
#include "app/connection/text_rules.hpp"
#include "base/async.hpp"
#include "base/background.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace app::connection {

namespace send_to_command_detail {

// Takes the client and the body by value, so that the coroutine owns them while the sends below
// work on a reference to the client and a view of the body.
boost::asio::awaitable<base::Result<std::uint64_t>> send_frame(
    std::shared_ptr<mesh_client::MeshClient> client, MessageSend what, p2p::NodeId to, std::string body) {
  switch (what) {
    case MessageSend::Text:
      co_return co_await send_text_gram(*client, to, body);
    case MessageSend::GroupText:
      co_return co_await send_group_gram(*client, to, body);
    case MessageSend::Rich:
      co_return co_await send_media_gram(*client, to, base::as_bytes(body), false);
    case MessageSend::GroupRich:
      co_return co_await send_media_gram(*client, to, base::as_bytes(body), true);
  }
  co_return base::fail("unknown send");
}

// What one attempt ended with; kept apart from the deadline's own outcome.
struct AttemptOutcome {
  base::Result<std::uint64_t> answer;
};

boost::asio::awaitable<AttemptOutcome> run_attempt(const SendAttempt& attempt,
                                                   std::shared_ptr<mesh_client::MeshClient> client) {
  // Awaited apart: g++ 12 destroys an awaited temporary inside a braced initialiser twice.
  base::Result<std::uint64_t> answer = co_await attempt(std::move(client));
  co_return AttemptOutcome{std::move(answer)};
}

// Keeps a missed deadline apart from an error the attempt itself answered, since run_send_rule
// treats the two differently.
struct Tried {
  base::Result<std::uint64_t> answer;
  bool missed_deadline = false;
};

boost::asio::awaitable<Tried> attempt_once(const SendAttempt& attempt,
                                           std::shared_ptr<mesh_client::MeshClient> client,
                                           std::chrono::milliseconds deadline) {
  // The attempt is passed by reference, so the caller has to keep it alive until this returns;
  // run_send_rule holds it as its own parameter.
  auto outcome = co_await base::with_timeout(run_attempt(attempt, std::move(client)), deadline);
  if (!outcome) co_return Tried{std::unexpected(std::move(outcome.error())), true};
  co_return Tried{std::move(outcome->answer), false};
}

// A direct message is built once: the retry after a reconnect sends the same frame, since the node
// may have taken the first one from the connection given up. The receiver keeps one copy of a
// sender's frame by its id and time. A group send numbers each attempt afresh.
boost::asio::awaitable<base::Result<std::uint64_t>> send_direct(
    std::shared_ptr<mesh_client::MeshClient> client, std::shared_ptr<std::optional<mesh::Gram>> kept,
    MessageSend what, p2p::NodeId to, std::string body) {
  // Empty only until the first frame is built. A later attempt finds it filled and uses neither
  // the body nor the target again.
  if (!*kept) {
    const bool text = what == MessageSend::Text;
    *kept = build_message_gram(*client, mesh::GramKind::DirectMessage, to, text ? kTextTypeUrl : kChatTypeUrl,
                               base::as_bytes(body));
  }
  co_return co_await send_built_gram(*client, **kept);
}

SendAttempt frame_attempt(MessageSend what, p2p::NodeId to, std::string body) {
  if (what == MessageSend::Text || what == MessageSend::Rich) {
    auto kept = std::make_shared<std::optional<mesh::Gram>>();
    return [kept, what, to, body = std::move(body)](std::shared_ptr<mesh_client::MeshClient> client) {
      return send_direct(std::move(client), kept, what, to, body);
    };
  }
  // The lambda is no coroutine itself: it copies its captures into the parameters of send_frame,
  // so the running send does not depend on the lambda's lifetime.
  return [what, to, body = std::move(body)](std::shared_ptr<mesh_client::MeshClient> client) {
    return send_frame(std::move(client), what, to, body);
  };
}

bool timed_out(const base::Error& error) { return error.kind == base::ErrorKind::Timeout; }

}  // namespace send_to_command_detail

boost::asio::awaitable<base::Result<std::uint64_t>> run_send_rule(std::shared_ptr<ConnectionState> state,
                                                                  AppHandle app, SendAttempt attempt,
                                                                  LandedCheck landed) {
  using namespace send_to_command_detail;
  std::shared_ptr<mesh_client::MeshClient> client;
  std::uint64_t generation = 0;
  {
    // Client and generation are read under one lock, so that the generation handed to the
    // reconnect belongs to the client that was tried. The lock is released before the send.
    auto slot = co_await state->connection.lock();
    if (!slot->has_value()) co_return base::fail(kNotConnectedText);
    client = (*slot)->client;
    generation = (*slot)->generation;
  }
  const auto deadline = state->timings.send_deadline;
  Tried first = co_await attempt_once(attempt, client, deadline);
  if (first.answer) co_return first.answer;
  // An error is final when it is no time-out and the client reports no error of its own: a refusal
  // over a working link is answered at once. The same refusal on a client with an error text goes
  // on to the reconnect.
  if (!first.missed_deadline && !timed_out(first.answer.error()) && !mesh_client::mesh_error_text(*client)) {
    co_return first.answer;
  }

  if (auto healed = co_await connection_reconnect(state, app, generation); !healed) {
    state->raise_roam_signal();
    co_return std::unexpected(std::move(healed.error()));
  }
  // The slot is asked again for the new client, as it may have been cleared since the reconnect
  // succeeded.
  auto fresh = co_await require_connection(*state);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  if (landed) {
    // A look-up that fails or misses the deadline cannot tell: the retry goes as before.
    auto found = co_await base::with_timeout(landed(*fresh), deadline);
    // Having a value decides, not the number: a found id of 0 also ends the send without a retry.
    if (found && found->has_value()) co_return **found;
  }
  Tried second = co_await attempt_once(attempt, *fresh, deadline);
  // The retry's own failure, its call time-out included, is answered as it is.
  if (second.missed_deadline) {
    state->raise_roam_signal();
    co_return base::fail(kUndeliveredAfterReconnectText);
  }
  co_return second.answer;
}

boost::asio::awaitable<base::Result<std::uint64_t>> send_message(std::shared_ptr<ConnectionState> state,
                                                                 AppHandle app, MessageSend what,
                                                                 std::string target, std::string text) {
  using namespace send_to_command_detail;
  // Checked before the connection is looked at, so a malformed target gets its own error even when
  // not connected.
  auto to = parse_entity_id(target);
  if (!to) co_return std::unexpected(std::move(to.error()));
  if (what != MessageSend::Text && what != MessageSend::Rich)
    co_return co_await run_send_rule(std::move(state), std::move(app),
                                     frame_attempt(what, *to, std::move(text)));
  // Made here and not through frame_attempt, because the frame is needed again once the send has
  // succeeded.
  auto kept = std::make_shared<std::optional<mesh::Gram>>();
  SendAttempt attempt = [kept, what, to = *to,
                         body = std::move(text)](std::shared_ptr<mesh_client::MeshClient> client) {
    return send_direct(std::move(client), kept, what, to, body);
  };
  auto answer = co_await run_send_rule(state, std::move(app), std::move(attempt));
  // Taken by the node: followed until the receiver's receipt comes (a note to self has none to wait for).
  if (answer && *kept &&
      !std::equal(to->begin(), to->end(), (*kept)->sender().begin(), (*kept)->sender().end(),
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    // No timer means nothing to repeat: for one, the receipt may have overtaken the node's answer
    // and be recorded already.
    if (auto timer = state->unanswered->track(**kept, co_await boost::asio::this_coro::executor))
      base::spawn_detached(timer->strand(), "resend unanswered", resend_unanswered(state, **kept, timer));
  }
  co_return answer;
}

boost::asio::awaitable<base::Result<std::uint64_t>> send_to(std::shared_ptr<ConnectionState> state,
                                                            AppHandle app, std::string target,
                                                            std::string text) {
  co_return co_await send_message(std::move(state), std::move(app), MessageSend::Text, std::move(target),
                                  std::move(text));
}

}  // namespace app::connection
