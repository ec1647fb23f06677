/*
 * Decides after a turn whether its new events deserve a background extraction, and keeps one slot
 * per session with a cursor, a running flag and at most one waiting job. A call passes cheap
 * checks first, then reads the events past the cursor, and either marks them as handled or turns
 * them into a job that starts or waits. The slots are touched only under their lock, which is
 * released while events and files are read. Deleting a session closes its slot and cancels the
 * run.
 */
#include "agent/app/memory/memory_extraction.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "agent/app/memory/extraction_run.hpp"
#include "agent/app/memory/extraction_texts.hpp"
#include "agent/app/memory/memory_config.hpp"
#include "agent/app/memory/memory_maintenance.hpp"
#include "agent/app/memory/memory_store.hpp"
#include "agent/core/text_measure.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace memory_extraction_detail {

constexpr std::array<std::string_view, 3> kMemoryWriteTools = {"fs_write", "fs_edit", "fs_remove"};

// The main agent saved a fact itself in this window.
bool wrote_memory(const std::filesystem::path& data_root, const std::vector<SessionEvent>& window) {
  for (const SessionEvent& event : window) {
    const auto* message = std::get_if<EventKind::ModelMessage>(&event.kind);
    if (!message) continue;
    for (const ToolCall& call : message->tool_calls) {
      // A write tool counts only when its "path" argument names a memory entry; edits of other
      // files do not stop the extraction.
      if (std::ranges::find(kMemoryWriteTools, call.name) == kMemoryWriteTools.end()) continue;
      if (!call.input.is_object()) continue;
      const auto path = call.input.find("path");
      if (path == call.input.end() || !path->is_string()) continue;
      if (is_memory_entry_path(data_root, path->get_ref<const std::string&>())) return true;
    }
  }
  return false;
}

bool long_enough(std::string_view text) {
  // Characters are counted, not bytes: "继续" is 6 bytes in UTF-8 but 2 characters, so it is too
  // short.
  return count_chars(base::trim_unicode_space(text)) > kExtractionMinUserChars;
}

// A turn's input or a user message of more than 5 characters once trimmed.
bool user_said_something(const std::vector<SessionEvent>& window) {
  for (const SessionEvent& event : window) {
    if (const auto* started = std::get_if<EventKind::TurnStarted>(&event.kind)) {
      if (long_enough(started->user_input)) return true;
    } else if (const auto* user = std::get_if<EventKind::UserMessage>(&event.kind)) {
      if (long_enough(user->text)) return true;
    }
  }
  return false;
}

void mark_handled(ExtractionState& state, std::string_view session_id, std::uint64_t last) {
  std::lock_guard hold(state.slots_lock);
  // Creates the slot when the session has none yet, so the cursor is kept even if no job ever ran.
  auto [slot, created] = state.slots.try_emplace(std::string(session_id));
  (void)created;
  slot->second.cursor = last;
}

}  // namespace memory_extraction_detail

namespace med = memory_extraction_detail;

// The state is shared because a detached run holds it too and may outlive this object.
MemoryExtraction::MemoryExtraction(ExtractionServices services)
    : state_(std::make_shared<ExtractionState>(std::move(services))) {}

void MemoryExtraction::run_memory_extraction(std::string_view session_id,
                                             const std::optional<std::string>& workspace_id,
                                             std::uint64_t last_seq, std::shared_ptr<ChatModel> model) {
  const auto& services = state_->services;
  if (!services.data_root || !workspace_id || !services.store) return;
  const std::filesystem::path& data_root = *services.data_root;
  if (!load_memory_config(data_root).extraction_allowed()) return;

  std::uint64_t cursor = 0;
  {
    std::lock_guard hold(state_->slots_lock);
    // A session without a slot starts at cursor 0, and the lookup does not create one.
    if (const auto it = state_->slots.find(session_id); it != state_->slots.end()) cursor = it->second.cursor;
  }
  if (cursor >= last_seq) return;

  auto read = services.store->read_event_window(session_id, kExtractionEventWindow, std::nullopt);
  // A failed read leaves the cursor where it was, so a later call can take up the same events.
  if (!read) return;
  std::vector<SessionEvent> window;
  for (SessionEvent& event : read->events) {
    // The range excludes the cursor and includes last_seq: with cursor 10 and last_seq 14, events
    // 11 to 14 are kept.
    if (event.seq > cursor && event.seq <= last_seq) window.push_back(std::move(event));
  }

  if (med::wrote_memory(data_root, window) || !med::user_said_something(window)) {
    med::mark_handled(*state_, session_id, last_seq);
    return;
  }
  std::string conversation = extraction_transcript(window);
  if (base::trim_unicode_space(conversation).empty()) {
    med::mark_handled(*state_, session_id, last_seq);
    return;
  }
  auto entries = scan_memory_entries(data_root, *workspace_id);
  // When the scan fails, the job goes on as if the project had no facts.
  std::string facts = memory_facts_text(entries ? *entries : std::vector<MemoryEntry>{});
  // Tested this late so that windows with nothing to extract are marked as handled even without a
  // model. Here the cursor stays, and a later call with a model can use the events.
  if (!model) return;

  ExtractionJob job{std::string(session_id),
                    *workspace_id,
                    std::move(conversation),
                    std::move(facts),
                    std::move(model),
                    cursor,
                    last_seq};
  CancelToken token;
  {
    std::lock_guard hold(state_->slots_lock);
    ExtractionSlot& slot = state_->slots[std::string(session_id)];
    // The slot is looked up again because the lock was free in between: the session may have been
    // deleted or another job started.
    if (slot.closed) return;
    if (slot.running) {
      // Replaces a job that already waits. With cursor 10, a waiting job up to 30 and a new call
      // for 40, one job from 10 to 40 remains.
      slot.pending = std::move(job);
      return;
    }
    slot.running = true;
    // The slot keeps a token so that session_deleted can cancel the run.
    slot.cancel = token;
  }
  // Started after the lock is released, with the slot already marked running as the spawn function
  // requires.
  spawn_memory_extraction(state_, std::move(job), std::move(token));
}

void MemoryExtraction::session_deleted(std::string_view session_id) {
  // Declared before the lock guard, so it is destroyed after it and the job's strings and model
  // are not freed under the lock.
  std::optional<ExtractionJob> dropped;
  std::lock_guard hold(state_->slots_lock);
  const auto it = state_->slots.find(session_id);
  if (it == state_->slots.end()) return;
  ExtractionSlot& slot = it->second;
  slot.closed = true;
  dropped = std::move(slot.pending);  // released after the lock
  // Moving from an optional leaves it engaged, so without this reset an emptied job would still
  // count as waiting.
  slot.pending.reset();
  if (slot.cancel) slot.cancel->cancel();
  slot.cancel.reset();
  // A slot with a run in progress stays, marked closed, because the run still updates it at its
  // end. Erasing also ends the life of the reference above, so this has to come last.
  if (!slot.running) state_->slots.erase(it);
}

std::optional<MemoryExtraction::SlotView> MemoryExtraction::slot_view(std::string_view session_id) const {
  std::lock_guard hold(state_->slots_lock);
  const auto it = state_->slots.find(session_id);
  if (it == state_->slots.end()) return std::nullopt;
  const ExtractionSlot& slot = it->second;
  // The values are copied under the lock, so the view is consistent in itself but may be outdated
  // once returned.
  SlotView view{slot.cursor, slot.running, slot.closed, std::nullopt, std::nullopt};
  if (slot.pending) {
    view.pending_from = slot.pending->from;
    view.pending_to = slot.pending->to;
  }
  return view;
}

}  // namespace agent::app
