/*
 * Renames sessions, binds personas to them and reads a binding back. Both writers follow one
 * pattern: reject what can be judged from the command alone, take the session's lock, read the
 * stored metadata, change it and save the whole record. Reading and saving under the same lock
 * keeps two such requests on one session from overwriting each other's fields. Title changes are
 * also published on the application's bus.
 */
#include "agent/app/protocol/title_commands.hpp"

#include <algorithm>

#include "agent/app/agent_app.hpp"
#include "agent/app/personas/persona_ref.hpp"
#include "agent/app/sessions/session_title.hpp"
#include "agent/app/turn/session_methods.hpp"
#include "agent/core/text_measure.hpp"
#include "base/utf8.hpp"

namespace agent::app::protocol {

namespace title_commands_detail {

// The session's stored metadata, or NotFound "session '<id>'" when the store lists no such session.
AppResult<SessionMeta> listed_session(SessionStore& store, const std::string& id) {
  // The lookup goes through the store's full listing, so its cost grows with the number of
  // sessions. A failed listing is returned as its own error and is not reported as a missing
  // session.
  AppResult<std::vector<SessionMeta>> listed = store.list_sessions();
  if (!listed) return std::unexpected(std::move(listed.error()));
  const auto found = std::ranges::find(*listed, id, &SessionMeta::id);
  if (found == listed->end()) return std::unexpected(not_found_error("session '" + id + "'"));
  return std::move(*found);
}

}  // namespace title_commands_detail

namespace titles = title_commands_detail;

CommandResult handle_command(AgentApp& app, SetSessionTitle command) {
  if (command.session_id == kAssistantSessionId)
    co_return std::unexpected(bad_request_error("助理会话为固定标题，不支持重命名"));
  // Trimming comes before both checks, so a title of spaces alone is rejected as empty, and 60
  // characters with two spaces in front still fit the limit of 60. The trimmed text is what gets
  // stored, published and returned.
  std::string title(base::trim_unicode_space(command.title));
  if (title.empty()) co_return std::unexpected(bad_request_error("标题不能为空"));
  if (count_chars(title) > kSessionTitleMaxChars)
    co_return std::unexpected(
        bad_request_error("标题过长（上限 " + std::to_string(kSessionTitleMaxChars) + " 字符）"));

  const std::shared_ptr<base::AsyncMutex> mutex = app.session_locks->session_lock(command.session_id);
  base::AsyncLock held = co_await mutex->lock();
  // Read only once the lock is held: save_meta below gets the whole record, so one read earlier
  // could put back an old persona or title.
  AppResult<SessionMeta> meta = titles::listed_session(*app.store, command.session_id);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  meta->title = title;
  meta->title_source = std::string(kTitleSourceManual);
  if (auto saved = app.store->save_meta(*meta); !saved) co_return std::unexpected(std::move(saved.error()));
  // Published after the save succeeded, so a rename that could not be stored is not announced.
  publish_title_changed(app.bus, command.session_id, title);
  held.unlock();

  Json out = Json::object();
  out["session_id"] = std::move(command.session_id);
  out["title"] = std::move(title);
  co_return out;
}

CommandResult handle_command(AgentApp& app, SetSessionPersona command) {
  if (command.session_id == kAssistantSessionId)
    co_return std::unexpected(bad_request_error("助理会话不支持绑定专家"));
  auto picked = persona_text_in_layer(std::move(command.persona), command.persona_layer);
  if (!picked) co_return std::unexpected(bad_request_error(std::move(picked.error())));
  command.persona = std::move(*picked);
  // The persona is resolved before the lock is taken, so an unknown one is refused without making
  // other work on the session wait.
  AppResult<SummonedPersona> summoned =
      summon_persona(app.session_methods.creation, command.persona, command.session_id);
  if (!summoned) co_return std::unexpected(std::move(summoned.error()));
  const PersonaRef ref = std::move(summoned->ref);
  const std::string name = std::move(summoned->name);

  const std::shared_ptr<base::AsyncMutex> mutex = app.session_locks->session_lock(command.session_id);
  base::AsyncLock held = co_await mutex->lock();
  AppResult<SessionMeta> meta = titles::listed_session(*app.store, command.session_id);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  // Checked under the lock, so of two binding requests arriving together the second sees the first
  // one's persona and is refused.
  if (meta->persona) co_return std::unexpected(bad_request_error("该会话已绑定专家，不能更换或移除"));
  meta->persona = persona_ref_text(ref);
  // An existing title is kept; a session without one takes the persona's name, marked with the
  // same source as a title set by hand.
  if (!meta->title) {
    meta->title = name;
    meta->title_source = std::string(kTitleSourceManual);
    publish_title_changed(app.bus, command.session_id, name);
  }
  if (auto saved = app.store->save_meta(*meta); !saved) co_return std::unexpected(std::move(saved.error()));

  // Read while the lock is still held, so the answer describes the binding just saved. Without a
  // persona service it is null and the fallback below applies.
  Json read_back = app.personas ? app.personas->get_session_persona(command.session_id) : Json(nullptr);
  held.unlock();
  // The binding is already stored at this point, so a read-back without a usable "persona" object
  // does not fail the request; the reply is put together from the resolved reference instead.
  if (read_back.is_object()) {
    if (const auto persona = read_back.find("persona"); persona != read_back.end() && persona->is_object())
      co_return std::move(*persona);
  }
  Json out = Json::object();
  out["kind"] = persona_kind_word(ref.kind);
  out["id"] = ref.id;
  out["name"] = name;
  co_return out;
}

CommandResult handle_command(AgentApp& app, GetSessionPersona command) {
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    if (app.personas) return app.personas->get_session_persona(command.session_id);
    Json out = Json::object();
    // Without a persona service the reply is still an object with a "persona" member, set to null,
    // and not an error.
    out["persona"] = nullptr;
    return out;
  });
}

}  // namespace agent::app::protocol
