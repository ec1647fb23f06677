// The hold's side of the retry of what waits for the disk (events the journal refused, a journal
// that did not open, the page's store refusing, own copies sent but not stored) and of the rest
// task that gives the journal's log back.
#include <utility>

#include <nlohmann/json.hpp>

#include "app/connection/held_messages.hpp"
#include "app/local_store/chat_store.hpp"
#include "app/local_store/inbox_journal.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace app::connection {

namespace held_messages_tasks_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::connection"};

}  // namespace held_messages_tasks_detail

bool HeldMessages::rest_due(std::uint64_t writes) {
  std::lock_guard guard(held_lock_);
  if (!journal_open_ || resting_ || !order_.empty()) return false;
  resting_ = true;
  rest_seen_ = writes;
  return true;
}

void HeldMessages::start_rest() {
  if (hooks_.start_rest()) return;
  std::lock_guard guard(held_lock_);
  resting_ = false;
}

bool HeldMessages::rest() {
  std::lock_guard journal_guard(journal_lock_);
  {
    std::lock_guard guard(held_lock_);
    // Held again (or no journal): the next time nothing is held starts a rest anew.
    if (!journal_ || !order_.empty()) {
      resting_ = false;
      return true;
    }
    if (journal_->writes() != rest_seen_) {
      rest_seen_ = journal_->writes();
      return false;
    }
  }
  if (auto given = journal_->give_back(); !given)
    held_messages_tasks_detail::kLog.debug("the inbox journal's log is not given back",
                                           {{"error", given.error().text()}});
  std::lock_guard guard(held_lock_);
  resting_ = false;
  return true;
}

void HeldMessages::start_retry() {
  {
    std::lock_guard guard(held_lock_);
    if (retrying_) return;
    retrying_ = true;
  }
  if (hooks_.start_retry()) return;
  std::lock_guard guard(held_lock_);
  retrying_ = false;
}

void HeldMessages::page_refused() {
  {
    std::lock_guard guard(held_lock_);
    if (order_.empty()) return;
    page_refused_ = true;
    ++refusals_;
  }
  start_retry();
}

std::size_t HeldMessages::refusals() const {
  std::lock_guard guard(held_lock_);
  return refusals_;
}

KeptAgain HeldMessages::retry_waiting() {
  KeptAgain out;
  std::vector<OwedReceipt> due;
  {
    std::lock_guard journal_guard(journal_lock_);
    // Opened late: what it kept from an earlier run is the page's too.
    std::vector<std::string> opened;
    bool opened_now = false;
    if (data_dir_ && !journal_) {
      opened = open_journal();
      note_journal();
      opened_now = static_cast<bool>(journal_);
    }
    for (const auto& text : opened) {
      auto event = base::parse_json_text(text, &base::decode_json_value);
      if (event) out.events.push_back(std::move(*event));
    }
    // Opened late: the receipts it owed go out with this round's.
    if (opened_now) due = owed_.take_all();
    struct Waiting {
      std::string id, event;
      std::optional<OwedReceipt> receipt;
    };
    std::vector<Waiting> waiting;
    {
      std::lock_guard guard(held_lock_);
      for (const auto& entry : order_)
        if (entry.waiting) waiting.push_back(Waiting{entry.id, entry.event, entry.receipt});
    }
    std::size_t kept = 0;
    if (journal_) {
      for (const auto& w : waiting) {
        if (!journal_->hold(w.id, w.event, w.receipt)) break;
        ++kept;
      }
    }
    // journal_lock_ is held throughout: nothing was released or let go since the look above.
    std::lock_guard guard(held_lock_);
    for (std::size_t i = 0; i < kept; ++i) {
      auto it = by_id_.find(waiting[i].id);
      it->second->waiting = false;
      --waiting_;
      if (it->second->receipt) due.push_back(std::move(*it->second->receipt));
      it->second->receipt.reset();
      auto event = base::parse_json_text(it->second->event, &base::decode_json_value);
      if (event) out.events.push_back(std::move(*event));
    }
    out.waiting = waiting_;
  }
  if (!out.events.empty())
    held_messages_tasks_detail::kLog.info("the disk takes writes again: waiting events are kept",
                                          {{"count", static_cast<std::int64_t>(out.events.size())}});
  send_receipts(std::move(due));
  out.copies_stored = store_sent_copies();
  return out;
}

bool HeldMessages::copies_waiting() const { return on_disk_ && own_copies_.waiting_to_store() > 0; }

void HeldMessages::copies_wait() {
  if (copies_waiting()) start_retry();
}

std::size_t HeldMessages::store_sent_copies() {
  using held_messages_tasks_detail::kLog;
  auto copies = own_copies_.to_store();
  if (copies.empty()) return 0;
  DataDir data_dir;
  {
    std::lock_guard journal_guard(journal_lock_);
    data_dir = data_dir_;
  }
  if (!data_dir) return 0;
  auto dir = data_dir();
  if (!dir) return 0;
  std::size_t stored = 0;
  for (auto& copy : copies) {
    // Its receipt came while it was not stored: it is stored delivered, and the receipt is done.
    const bool delivered = copy.gram_id > 0 && holds_receipt(copy.conv, copy.gram_id);
    if (delivered) copy.msg["status"] = 2;
    const std::string text = base::write_json_value(copy.msg);
    auto kept = local_store::chat_append(*dir, copy.user, copy.conv, text);
    if (!kept && base::is_io(kept.error().kind)) break;
    if (!kept) {
      // Never to be stored (the store's own refusal of what it is given): not tried for ever.
      kLog.warn("an own copy that was sent is not stored", {{"error", kept.error().text()}});
    } else if (!*kept && copy.gram_id > 0) {
      // Stored meanwhile, still as it was before its send ended.
      const std::int64_t status = copy.msg["status"].get<std::int64_t>();
      (void)local_store::chat_mark(*dir, copy.user, copy.conv, copy.id, copy.gram_id, status, copy.user);
    }
    own_copies_.stored(copy.user, copy.conv, text);
    if (kept && delivered) (void)release_receipt(copy.conv, copy.gram_id);
    ++stored;
  }
  if (stored > 0)
    kLog.info("the disk takes writes again: own copies that were sent are stored",
              {{"count", static_cast<std::int64_t>(stored)}});
  return stored;
}

bool HeldMessages::take_page_refused() {
  std::lock_guard guard(held_lock_);
  return std::exchange(page_refused_, false);
}

bool HeldMessages::retry_ends() {
  std::lock_guard guard(held_lock_);
  // A journal still to open is the retry's too: what it kept is for the page. Own copies to store
  // are looked at under the lock that start_retry() takes: one sent meanwhile is not left behind.
  if (waiting_ > 0 || page_refused_ || journal_missing_ || copies_waiting()) return false;
  retrying_ = false;
  return true;
}

void HeldMessages::retry_left() {
  std::lock_guard guard(held_lock_);
  retrying_ = false;
}

std::size_t HeldMessages::waiting() const {
  std::lock_guard guard(held_lock_);
  return waiting_;
}

}  // namespace app::connection
