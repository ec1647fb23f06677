/*
 * Carries out the requests on stored sessions that need no turn of their own, with failures
 * returned as AppError values. A new id passes refuse_new_session_id before its metadata is
 * written. Deletion builds on cancelling: it cancels first, waits a limited time for the session's
 * lock, marks the id deleted and only then removes what is stored. The maps of running turns,
 * deleted ids and queued receipts are shared with the turn driver and the sub-agent delivery, so
 * each is touched here under its own lock, one at a time.
 */
#include "agent/app/turn/session_methods.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/app/core/whole_file.hpp"
#include "agent/app/sessions/session_files.hpp"
#include "agent/app/turn/turn_plan_flags.hpp"
#include "agent/app/workspaces/workspace_lookups.hpp"
#include "base/json_release.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"

namespace agent::app {

namespace session_methods_detail {

inline constexpr base::Logger kLog{"agent::sessions"};
inline constexpr std::string_view kReservedPrefix = "subtask-";

// An empty std::function tests false, which selects the system clock; the cast is there because
// that clock may tick finer than base::SystemTime.
base::SystemTime now(const std::function<base::SystemTime()>& clock) {
  return clock ? clock()
               : std::chrono::time_point_cast<base::SystemTime::duration>(std::chrono::system_clock::now());
}

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }
AppError attachment_not_found() { return AppError{AppErrorKind::NotFound, "attachment not found"}; }

// Approvals and questions of one session.
void cancel_waits(const SessionMethodServices& services, std::string_view session_id) {
  // Both services are optional; an unset one has nothing to cancel.
  if (services.approvals) services.approvals->cancel_session_approvals(session_id);
  if (services.questions) services.questions->cancel_session(session_id);
}

// One known file type. The extension is kept in lower case without its dot, the form mime_of
// compares against.
struct MimeRow {
  std::string_view extension;
  std::string_view mime;
  bool inline_image;
};
inline constexpr MimeRow kMimeRows[] = {
    {"png", "image/png", true},   {"jpg", "image/jpeg", true},         {"jpeg", "image/jpeg", true},
    {"gif", "image/gif", true},   {"webp", "image/webp", true},        {"md", "text/plain", false},
    {"txt", "text/plain", false}, {"json", "application/json", false}, {"pdf", "application/pdf", false},
};

// Takes the text after the last dot and lowers ASCII letters only, so the locale plays no part:
// "photo.PNG" becomes "png" and gives image/png, inline. "README" has no dot and "a.tar.gz" yields
// "gz"; neither has a row, so both fall to application/octet-stream, not inline.
MimeRow mime_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  std::string extension =
      dot == std::string_view::npos ? std::string() : std::string(file_name.substr(dot + 1));
  std::ranges::transform(extension, extension.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const MimeRow& row : kMimeRows)
    if (row.extension == extension) return row;
  return MimeRow{"", "application/octet-stream", false};
}

// True when `inner` is `outer` or lies below it, both canonical.
bool lies_within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  // Compares whole path components, not characters: with outer /a/b, inner /a/b/c uses up outer
  // and has "c" left, so it passes, while /a/bc differs at the second name and fails. Equal paths
  // leave nothing over in inner and give false, so the directory itself does not count.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

}  // namespace session_methods_detail

AppResult<SummonedPersona> summon_persona(const SessionCreation& creation, std::string_view text,
                                          std::string_view session_id) {
  namespace d = session_methods_detail;
  // Only the form of the text is judged here; whether the persona exists is the callback's answer
  // below.
  const std::optional<PersonaRef> ref = parse_persona_ref(text);
  if (!ref)
    return std::unexpected(
        d::bad_request("人设「" + std::string(text) + "」无效：须为 expert:<id> 或 team:<id>"));
  // A default-made AppResult holds a value, here an empty optional, so an unset callback ends in
  // the "not found" refusal and not in an error.
  AppResult<std::optional<std::string>> name = creation.persona_name
                                                   ? creation.persona_name(*ref, session_id)
                                                   : AppResult<std::optional<std::string>>{};
  // Two layers are told apart: a failed result is a broken lookup and is passed on, an empty
  // optional inside a good result is an unknown persona and becomes a bad request.
  if (!name) return std::unexpected(std::move(name.error()));
  if (!*name)
    return std::unexpected(d::bad_request(std::string(persona_kind_word(ref->kind)) + "「" + ref->id +
                                          "」不存在或档案无效，无法召唤"));
  return SummonedPersona{*ref, std::move(**name)};
}

AppResult<std::string> create_session(const SessionCreation& creation, std::string id,
                                      std::optional<std::string> persona) {
  namespace d = session_methods_detail;
  if (id.empty()) return std::unexpected(d::bad_request("empty session id"));
  // Tested ahead of the lookup, so an id such as subtask-7 is refused here even when a session of
  // that name is stored.
  if (id.starts_with(d::kReservedPrefix))
    return std::unexpected(d::bad_request("会话 id 不能使用保留前缀 subtask-"));
  AppResult<std::optional<SessionMeta>> existing = creation.store->load_meta(id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return id;
  // Reached only when no metadata exists. A directory that holds a log without metadata still
  // passes this check and is given metadata below.
  if (auto refused = refuse_new_session_id(*creation.store, id); !refused)
    return std::unexpected(std::move(refused.error()));

  SessionMeta meta;
  const base::SystemTime at = d::now(creation.clock);
  meta.id = id;
  meta.system = creation.system;
  meta.created_at = StoredTime{at};
  meta.updated_at = StoredTime{at};
  // The workspace selected now is written into the metadata, so the persona lookup below already
  // finds the session in its place.
  meta.workspace_id = selected_workspace_id(creation.workspaces.get());
  if (persona) {
    // The persona is looked up as the session's turns will look it up, from the workspace the
    // session is made in: the session stands first, and goes again when the persona is refused.
    const std::optional<std::filesystem::path> dir = creation.store->session_path(id);
    std::error_code ec;
    // Remembers whether the directory was there before this call. Without it, a refused persona
    // would also delete the log of a session that merely lacked metadata.
    const bool stood = dir && std::filesystem::exists(*dir, ec);
    if (auto saved = creation.store->save_meta(meta); !saved)
      return std::unexpected(std::move(saved.error()));
    AppResult<SummonedPersona> summoned = summon_persona(creation, *persona, id);
    if (!summoned) {
      // The result is dropped on purpose: the caller needs the reason the persona was refused, not
      // that of the clean-up.
      if (!stood) (void)creation.store->delete_session(id);
      return std::unexpected(std::move(summoned.error()));
    }
    meta.title = std::move(summoned->name);
    meta.title_source = "manual";
    meta.persona = persona_ref_text(summoned->ref);
  }
  // With a persona this is the second write and replaces the bare metadata with title and persona;
  // without one it is the only write.
  if (auto saved = creation.store->save_meta(meta); !saved) return std::unexpected(std::move(saved.error()));
  return id;
}

std::optional<PolicyOverride> session_policy_override(SessionStore& store, std::string_view session_id) {
  AppResult<std::optional<SessionMeta>> meta = store.listed_meta(session_id);
  // The order matters: the result is tested before the optional, and the optional before the field
  // is read. Any stored value other than "full" is ignored, not reported.
  if (!meta || !*meta || (*meta)->policy_override != "full") return std::nullopt;
  return PolicyOverride{std::nullopt, ApprovalPolicy::Full};
}

AppResult<Json> list_sessions_json(const SessionMethodServices& services) {
  AppResult<std::vector<SessionMeta>> listed = services.store->list_sessions();
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Many sessions make a reply of many values: what a failed allocation leaves of them is
  // released without allocating.
  Json sessions = Json::array();
  base::ReleaseJsonOnFailure release_sessions(sessions);
  for (const SessionMeta& meta : *listed) {
    Json value = serialize_session_meta_value(meta);
    // Until push_back takes it, the value is not yet part of the array and the array's guard does
    // not cover it, so it has a guard of its own.
    base::ReleaseJsonOnFailure release_value(value);
    sessions.push_back(std::move(value));
  }
  Json out = Json::object();
  base::ReleaseJsonOnFailure release_out(out);
  out["sessions"] = std::move(sessions);
  return out;
}

AppResult<Json> get_events(const SessionMethodServices& services, std::string_view session_id,
                           std::optional<std::uint64_t> limit, std::optional<std::uint64_t> before) {
  AppResult<EventWindow> window = services.store->read_event_window(session_id, limit, before);
  if (!window) return std::unexpected(std::move(window.error()));
  // A session's events can make a reply of very many values: what a failed allocation leaves of
  // them is released without allocating.
  Json events = Json::array();
  base::ReleaseJsonOnFailure release_events(events);
  for (const SessionEvent& event : window->events) {
    Json value = session_event_value(event);
    base::ReleaseJsonOnFailure release_value(value);
    // Moved, not copied: a copy would hold the event's whole JSON twice and allocate again for
    // each nested value.
    events.push_back(std::move(value));
  }
  Json out = Json::object();
  base::ReleaseJsonOnFailure release_out(out);
  // Room for every member first: an object that grows copies the members it holds, the events
  // whole.
  out.get_ptr<Json::object_t*>()->reserve(4);
  // Four members follow, matching the room reserved above; a fifth one needs that number raised,
  // or the growth copies the events.
  out["events"] = std::move(events);
  out["total"] = window->total;
  out["start"] = window->start;
  out["title"] = window->title ? Json(*window->title) : Json(nullptr);
  return out;
}

Json get_session_path(const SessionMethodServices& services, std::string_view session_id) {
  Json out = Json::object();
  out["session_id"] = std::string(session_id);
  const std::optional<std::filesystem::path> path = services.store->session_path(session_id);
  // The JSON library refuses to dump text that is not valid UTF-8, so the path is converted with
  // possible loss. It is meant for display and may not open the directory again.
  out["path"] = path ? Json(base::lossy_path_text(*path)) : Json(nullptr);
  return out;
}

// The answer holds only for the moment of the look: the lock is released on return, and a turn may
// start or end right after.
bool turn_active(const SessionMethodServices& services, std::string_view session_id) {
  std::lock_guard hold(services.active_turns->lock);
  return services.active_turns->turns.contains(std::string(session_id));
}

bool cancel_session(const SessionMethodServices& services, std::string_view session_id) {
  namespace d = session_methods_detail;
  d::cancel_waits(services, session_id);
  // Each child is a session id of its own, with its own approvals and questions; cancel_all
  // returns those ids so that their waits can be ended too.
  if (services.tasks)
    for (const std::string& child : services.tasks->cancel_all(std::string(session_id)))
      d::cancel_waits(services, child);
  // Taken only after the calls into the registry and the hub, so they never run under it. It stays
  // held over cancel() because the entry must not be erased from the map meanwhile.
  std::lock_guard hold(services.active_turns->lock);
  const auto found = services.active_turns->turns.find(std::string(session_id));
  // False speaks of the turn alone; approvals, questions and tasks may still have been cancelled
  // above.
  if (found == services.active_turns->turns.end()) return false;
  found->second.cancel();
  return true;
}

AppResult<std::string> delete_session(const SessionMethodServices& services, std::string_view session_id) {
  namespace d = session_methods_detail;
  const std::string id(session_id);
  if (services.approvals) services.approvals->forget_session_approvals(id);
  take_plan_flag(*services.plan_flags, id);
  // Comes before the wait for the lock, since a running turn that is told to stop can let go of it
  // in time.
  cancel_session(services, id);

  // A turn that does not stop cannot hold the deletion up for longer than the wait.
  const std::shared_ptr<base::AsyncMutex> mutex = services.session_locks->session_lock(id);
  const auto give_up = std::chrono::steady_clock::now() + services.delete_lock_wait;
  base::AsyncLock held = mutex->try_lock();
  // Polls because this function is synchronous and cannot await the mutex. With the defaults, 500
  // ms of waiting in steps of 5 ms makes about 100 tries; after that the deletion goes on without
  // the lock. A lock that was won is kept until the function returns.
  while (!held.owns_lock() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kDeleteLockRetry);
    held = mutex->try_lock();
  }

  {
    // The mark must precede both the erasing of receipts and the removal from the store.
    // deliver_subagent_result queues a receipt and then looks for the mark under the receipts
    // lock: if it queues before the erase below, that erase takes the receipt; if after, it sees
    // the mark and drops the queue itself. In the reverse order a receipt could slip in between
    // and stay.
    std::lock_guard hold(services.pending_deleted->lock);
    services.pending_deleted->ids.insert(id);
  }
  {
    std::lock_guard hold(services.pending_receipts->lock);
    services.pending_receipts->queues.erase(id);
  }
  if (services.memory_session_deleted) services.memory_session_deleted(id);
  // A store failure returns here, before the attachments are touched.
  if (auto removed = services.store->delete_session(id); !removed)
    return std::unexpected(std::move(removed.error()));

  if (services.data_root) {
    const std::filesystem::path dir = *services.data_root / "data" / "attachments" / id;
    std::error_code error;
    // The error_code form does not throw for file system errors, and a directory that never
    // existed counts as no error. A real failure only warns, as the session itself is already gone
    // from the store.
    std::filesystem::remove_all(dir, error);
    if (error) {
      const std::string line = "附件目录清理失败（留待启动孤儿扫描）：" + error.message();
      if (services.warning)
        services.warning(line);
      else
        d::kLog.warn(line);
    }
  }
  return id;
}

AppResult<void> refuse_new_session_id(SessionStore& store, std::string_view id) {
  // The basic id rules hold for existing sessions as well; the stricter rules for new ids and the
  // prefix come after the checks for existence. So a stored "im-x" passes, while a new "im-x" is
  // refused.
  if (auto checked = check_session_id(id); !checked) return checked;
  AppResult<std::optional<SessionMeta>> meta = store.load_meta(id);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (*meta) return {};
  // A session with a log and no metadata exists too.
  if (auto dir = store.session_path(id)) {
    std::error_code ec;
    // An error while looking reads as "not there", so the id then has to meet the rules for new
    // ones.
    if (std::filesystem::exists(*dir / session_store_detail::kLogFile, ec)) return {};
  }
  if (auto checked = check_new_session_id(id); !checked) return checked;
  if (id.starts_with(kImSessionPrefix))
    return std::unexpected(session_methods_detail::bad_request(
        "会话 id 不能以 im- 开头：这一前缀留给消息侧的助理会话（由“打开助理会话”创建）"));
  return {};
}

// Can be called again and again: the first call writes the metadata, later ones find it and return
// the id unchanged. It saves directly, without refuse_new_session_id, which would turn down the
// "im-" prefix.
AppResult<std::string> open_assistant_session(const SessionMethodServices& services) {
  namespace d = session_methods_detail;
  const std::string id(kAssistantSessionId);
  AppResult<std::optional<SessionMeta>> existing = services.store->load_meta(id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return id;
  const base::SystemTime at = d::now(services.creation.clock);
  SessionMeta meta;
  meta.id = id;
  meta.title = "IM 助理";
  meta.system = services.creation.system;
  meta.created_at = StoredTime{at};
  meta.updated_at = StoredTime{at};
  // Fixed, where create_session takes the workspace selected at the time.
  meta.workspace_id = "default";
  if (auto saved = services.store->save_meta(meta); !saved) return std::unexpected(std::move(saved.error()));
  return id;
}

AppResult<AttachmentFile> read_attachment(const SessionMethodServices& services, std::string_view session_id,
                                          std::string_view path) {
  namespace d = session_methods_detail;
  namespace fs = std::filesystem;
  if (!services.data_root) return std::unexpected(d::bad_request("未配置数据目录"));
  // The id becomes part of the directory that lies_within later measures against. A separator or
  // ".." in it would move that directory itself, and the later check would then compare with the
  // wrong place.
  if (session_id.empty() || session_id.find('/') != std::string_view::npos ||
      session_id.find('\\') != std::string_view::npos || session_id.find("..") != std::string_view::npos)
    return std::unexpected(AppError{AppErrorKind::NotFound, "session not found"});

  std::vector<std::string_view> parts;
  // Splits at every slash and keeps empty parts: "attachments/s1/a.png" gives three,
  // "attachments/s1/x/a.png" gives four and is refused, and "attachments/s1/" gives three with an
  // empty name, which is caught below.
  for (std::size_t from = 0;;) {
    const std::size_t slash = path.find('/', from);
    parts.push_back(
        path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (parts.size() != 3 || parts[0] != "attachments" || parts[1] != session_id)
    return std::unexpected(d::attachment_not_found());
  const std::string_view name = parts[2];
  // On Windows a backslash separates directories, and a colon can name a drive or a file's
  // alternate stream, so neither may appear in the name.
  if (name.empty() || name == ".." || name.find('\\') != std::string_view::npos ||
      name.find(':') != std::string_view::npos)
    return std::unexpected(d::attachment_not_found());

  const fs::path dir = *services.data_root / "data" / "attachments" / std::string(session_id);
  std::error_code error;
  const fs::path real_dir = fs::canonical(dir, error);
  if (error) return std::unexpected(d::attachment_not_found());
  // canonical resolves symbolic links and fails for a missing file. A link in the directory that
  // points elsewhere therefore shows its real target and fails lies_within, as does the name ".",
  // which resolves to the directory itself.
  const fs::path real_file = fs::canonical(dir / std::string(name), error);
  if (error || !d::lies_within(real_dir, real_file)) return std::unexpected(d::attachment_not_found());
  FileText read = read_whole_file(real_file);
  if (read.error != 0) return std::unexpected(d::attachment_not_found());

  // Judged by the requested name, not by the file a link resolves to.
  const d::MimeRow row = d::mime_of(name);
  AttachmentFile file;
  file.mime = std::string(row.mime);
  file.inline_image = row.inline_image;
  file.bytes = base::Bytes(read.text.begin(), read.text.end());
  return file;
}

}  // namespace agent::app
