/*
 * Turns session and turn commands into calls on the session services and shapes their results as
 * JSON. Most handlers pack a synchronous call into a lambda for blocking_command, while sending
 * and compacting are coroutines that suspend until the turn or the compaction is done. Compaction
 * alone takes the session's lock here, and keeps it from loading the log until the new events are
 * stored. Service errors are passed on as they come, except for a persona that cannot be read,
 * which becomes a bad request.
 */
#include "agent/app/protocol/session_commands.hpp"

#include <chrono>

#include "agent/app/agent_app.hpp"
#include "agent/app/sessions/session_lock.hpp"
#include "agent/app/turn/compaction_run.hpp"
#include "agent/app/turn/session_methods.hpp"
#include "agent/app/turn/turn_driver.hpp"
#include "agent/core/text_measure.hpp"
#include "base/encoding.hpp"

namespace agent::app::protocol {

namespace session_commands_detail {

Json session_id_object(std::string id) {
  Json out = Json::object();
  out["session_id"] = std::move(id);
  return out;
}

Json one_member(std::string_view key, Json value) {
  Json out = Json::object();
  out[std::string(key)] = std::move(value);
  return out;
}

base::SystemTime now() {
  // The system clock's tick may be finer than the one base::SystemTime uses, so the conversion has
  // to be an explicit cast that drops the remainder.
  return std::chrono::time_point_cast<base::SystemTime::duration>(std::chrono::system_clock::now());
}

}  // namespace session_commands_detail

namespace sessions = session_commands_detail;

CommandResult handle_command(AgentApp& app, CreateSession command) {
  // The command is moved into the lambda because this function returns before the work is awaited;
  // a reference to the parameter would dangle by then. The lambda is mutable so that the fields
  // can be moved out again below.
  return blocking_command(app, [&app, command = std::move(command)]() mutable -> AppResult<Json> {
    // Persona and layer are merged into one text before the session is created, so a persona that
    // does not fit its layer fails without creating anything. A command without a persona skips
    // this step, and its layer is then not looked at.
    if (command.persona) {
      auto picked = persona_text_in_layer(std::move(*command.persona), command.persona_layer);
      if (!picked) return std::unexpected(bad_request_error(std::move(picked.error())));
      command.persona = std::move(*picked);
    }
    AppResult<std::string> created =
        create_session(app.session_methods.creation, std::move(command.id), std::move(command.persona));
    if (!created) return std::unexpected(std::move(created.error()));
    return sessions::session_id_object(std::move(*created));
  });
}

CommandResult handle_command(AgentApp& app, Send command) {
  // The session id is checked before the turn is started, so a refused id leaves no turn behind.
  if (auto refused = refuse_new_session_id(*app.store, command.session_id); !refused)
    co_return std::unexpected(std::move(refused.error()));
  SessionSend send;
  send.session_id = std::move(command.session_id);
  send.text = std::move(command.text);
  send.user_send = true;
  boost::asio::awaitable<AppResult<SendOutcome>> turn = run_session_turn(app.driver, std::move(send));
  AppResult<SendOutcome> outcome = co_await std::move(turn);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return send_outcome_value(*outcome);
}

CommandResult handle_command(AgentApp& app, GetEvents command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return get_events(app.session_methods, command.session_id, command.limit, command.before);
  });
}

CommandResult handle_command(AgentApp& app, ListSessions) {
  return blocking_command(app, [&app] { return list_sessions_json(app.session_methods); });
}

CommandResult handle_command(AgentApp& app, OpenAssistantSession) {
  // The return type is spelled out because the two returns differ in type, an unexpected error and
  // a Json, and a lambda cannot deduce one type from both.
  return blocking_command(app, [&app]() -> AppResult<Json> {
    AppResult<std::string> opened = open_assistant_session(app.session_methods);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return sessions::session_id_object(std::move(*opened));
  });
}

CommandResult handle_command(AgentApp& app, Compact command) {
  // The shared pointer keeps the mutex alive while this coroutine is suspended. It is declared
  // before the lock, so on every exit the lock is destroyed first.
  const std::shared_ptr<base::AsyncMutex> mutex = app.session_locks->session_lock(command.session_id);
  base::AsyncLock held = co_await mutex->lock();

  // Loading happens under the lock so that the log being summarised is still the session's latest
  // when the events are appended. Loading earlier could compact a log that another holder of the
  // lock has since extended.
  AppResult<LoadedSession> loaded = app.store->load_session(command.session_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  boost::asio::awaitable<CompactionResult> compaction =
      run_compaction(app.driver->compaction, loaded->log, CompactReason::Manual, std::move(command.focus));
  CompactionResult compacted = co_await std::move(compaction);
  // The events are stored whether or not a summary came out, and before the lock is given up. If
  // storing fails, the reply is that error and the summary is not reported.
  if (auto appended = persist_session_events(*app.store, *app.pending_deleted, command.session_id,
                                             compacted.events, sessions::now());
      !appended)
    co_return std::unexpected(std::move(appended.error()));
  // The reply needs nothing but the local result, so the lock is released before it is built.
  held.unlock();

  Json out = Json::object();
  out["compacted"] = compacted.summary.has_value();
  // Without a summary the reply is compacted false with summary_chars 0; a summary that
  // count_chars measures as 850 gives true and 850.
  out["summary_chars"] = compacted.summary ? count_chars(*compacted.summary) : std::size_t{0};
  co_return out;
}

CommandResult handle_command(AgentApp& app, GetContextUsage command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return get_context_usage(app.driver->context, command.session_id);
  });
}

CommandResult handle_command(AgentApp& app, CancelSession command) {
  // No pool call and no co_await: the cancellation is made directly on the executor that runs the
  // request. The router lists this command in neither table, so it counts as Runtime.
  co_return sessions::one_member("cancelled", cancel_session(app.session_methods, command.session_id));
}

CommandResult handle_command(AgentApp& app, TurnActive command) {
  // The body has no co_await and so answers without suspending, which its entry among the router's
  // immediate commands requires.
  co_return sessions::one_member("active", turn_active(app.session_methods, command.session_id));
}

CommandResult handle_command(AgentApp& app, DeleteSession command) {
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    AppResult<std::string> deleted = delete_session(app.session_methods, command.session_id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return sessions::one_member("deleted", std::move(*deleted));
  });
}

CommandResult handle_command(AgentApp& app, GetSessionPath command) {
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    return get_session_path(app.session_methods, command.session_id);
  });
}

CommandResult handle_command(AgentApp& app, ReadAttachment command) {
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    AppResult<AttachmentFile> file = read_attachment(app.session_methods, command.session_id, command.path);
    if (!file) return std::unexpected(std::move(file.error()));
    Json out = Json::object();
    out["mime"] = std::move(file->mime);
    out["inline"] = file->inline_image;
    // Base64 writes 4 characters for each 3 bytes, so a 3 MB attachment becomes about 4 MB of
    // text. That growth is why this command, although it uses the blocking pool, is absent from
    // the router's blocking list.
    out["data_base64"] = base::base64_encode(file->bytes);
    return out;
  });
}

}  // namespace agent::app::protocol
