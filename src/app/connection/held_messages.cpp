#include "app/connection/held_messages.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/connection/event_members.hpp"
#include "app/local_store/inbox_journal.hpp"
#include "app/local_store/store_keys.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace app::connection {

namespace held_messages_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::connection"};

}  // namespace held_messages_detail

std::string held_receipt_id(std::string_view conv, std::uint64_t gram_id) {
  return "receipt/" + local_store::ascii_lower(conv) + "/" + std::to_string(gram_id);
}

HeldMessages::HeldMessages(std::size_t limit, std::size_t byte_limit)
    : limit_(limit), byte_limit_(byte_limit), owed_(limit) {}

HeldMessages::~HeldMessages() = default;

void HeldMessages::keep_on_disk(DataDir data_dir, base::Executor workers) {
  std::lock_guard guard(journal_lock_);
  data_dir_ = std::move(data_dir);
  workers_ = std::move(workers);
  on_disk_ = static_cast<bool>(data_dir_);
}

std::optional<base::Executor> HeldMessages::workers() const {
  std::lock_guard guard(journal_lock_);
  return workers_;
}

void HeldMessages::begin(std::string_view owner) {
  std::lock_guard journal_guard(journal_lock_);
  {
    std::lock_guard guard(held_lock_);
    if (owner == owner_) return;
    owner_ = std::string(owner);
    order_.clear();
    by_id_.clear();
    bytes_ = 0;
    waiting_ = 0;
    page_refused_ = false;
    let_go_ = LetGo{};
  }
  journal_.reset();
  open_failed_ = false;
  // The page that starts with this connect is handed what is held then (im_ready).
  (void)open_journal();
  note_journal();
}

void HeldMessages::note_journal() {
  std::lock_guard guard(held_lock_);
  journal_open_ = static_cast<bool>(journal_);
  journal_missing_ = !journal_ && data_dir_ && !owner_.empty();
}

std::vector<std::string> HeldMessages::open_journal() {
  using held_messages_detail::kLog;
  if (!data_dir_) return {};
  std::string owner;
  {
    std::lock_guard guard(held_lock_);
    owner = owner_;
  }
  if (owner.empty()) return {};
  auto dir = data_dir_();
  base::Result<local_store::InboxJournal> journal =
      dir ? local_store::InboxJournal::open(*dir, owner) : std::unexpected(dir.error());
  if (!journal) {
    // Held in memory only: what is held waits for the disk, and its receipts with it.
    if (!open_failed_)
      kLog.warn("the inbox journal does not open; held messages wait in memory for the disk",
                {{"error", journal.error().text()}});
    open_failed_ = true;
    return {};
  }
  open_failed_ = false;
  journal_ = std::make_unique<local_store::InboxJournal>(std::move(*journal));
  // A journal restored or made by hand may hold far more than the hold keeps: no more than its
  // bounds' worth, the newest, is read. What is older stays on the disk for a later start.
  auto kept = journal_->held(limit_, byte_limit_);
  if (!kept) {
    kLog.warn("the inbox journal does not read", {{"error", kept.error().text()}});
    return {};
  }
  if (!kept->empty())
    kLog.info("events the page had not stored before the application ended are held again",
              {{"count", static_cast<std::int64_t>(kept->size())}});
  // Receipts an earlier run owed and did not send: owed again, the next connection sends them.
  auto owed = journal_->owed(limit_);
  if (!owed) kLog.warn("the inbox journal's owed receipts do not read", {{"error", owed.error().text()}});
  std::vector<std::string> added;
  std::lock_guard guard(held_lock_);
  if (owed) owed_.take_up(std::move(*owed));
  // What the journal kept came before what waits in memory.
  const auto first_waiting = order_.begin();
  for (auto& entry : *kept) {
    if (by_id_.contains(entry.id)) continue;
    bytes_ += entry.event.size();
    added.push_back(entry.event);
    auto at = order_.insert(first_waiting, Entry{entry.id, std::move(entry.event), false, std::nullopt});
    by_id_.emplace(std::move(entry.id), at);
  }
  return added;
}

void HeldMessages::serve(ReceiptSender send_receipts, RetryStarter start_retry, RestStarter start_rest) {
  hooks_.set(std::move(send_receipts), std::move(start_retry), std::move(start_rest));
  // Receipts an earlier connection could not send go on this one; what it left waiting is retried
  // here, unless its retry still runs (it goes on with these hooks); a journal found with nothing
  // held rests.
  bool retry = false;
  const bool rest = rest_due(0);
  {
    std::lock_guard guard(held_lock_);
    retry = waiting_ > 0 || page_refused_ || journal_missing_;
  }
  retry = retry || copies_waiting();
  // The members, not the hooks just moved from.
  this->send_receipts(owed_.take_all());
  if (retry) this->start_retry();
  if (rest) this->start_rest();
}

void HeldMessages::owe(std::vector<OwedReceipt> receipts) { owed_.owe(std::move(receipts)); }

void HeldMessages::paid(const OwedReceipt& receipt) {
  std::lock_guard journal_guard(journal_lock_);
  if (!journal_) return;
  (void)journal_->paid(receipt);
}

void HeldMessages::send_receipts(std::vector<OwedReceipt> receipts) {
  if (receipts.empty()) return;
  (void)hooks_.send_receipts(std::move(receipts));
}

void HeldMessages::testing_bound(std::size_t messages) {
  std::lock_guard journal_guard(journal_lock_);
  std::lock_guard guard(held_lock_);
  limit_ = messages;
}

bool HeldMessages::drop_oldest() {
  const bool message = !order_.front().id.starts_with("receipt/");
  bytes_ -= order_.front().event.size();
  if (order_.front().waiting) --waiting_;
  by_id_.erase(order_.front().id);
  order_.pop_front();
  return message;
}

Keeping HeldMessages::hold(const base::Json& event, std::optional<OwedReceipt> receipt) {
  std::string id = held_message_id(event);
  if (id.empty()) return Keeping::Kept;
  if (const auto& msg = event["msg"]; msg.contains("typeUrl") && msg["typeUrl"] == kAgentDeltaTypeUrl) {
    // The page stores a streamed answer under its stream id once the closing piece is there. What
    // is handed again says so: the page stores it under that id as it stands (a row or a stored
    // message of that id is this answer's own), and once only.
    std::string stream = held_stream_id(event);
    if (stream.empty()) return Keeping::Kept;
    base::Json again = event;
    again[std::string(kHandedAgainKey)] = true;
    {
      std::lock_guard guard(held_lock_);
      id = free_closing_key(stream, held_message_id(event), message_ts(event),
                            [this](const std::string& key) -> std::optional<std::string> {
                              const auto it = by_id_.find(key);
                              if (it == by_id_.end()) return std::nullopt;
                              return it->second->event;
                            });
    }
    if (id != stream) hand_under(again, id);
    return hold_text(std::move(id), base::write_json_value(again), std::move(receipt));
  }
  return hold_text(std::move(id), base::write_json_value(event), std::move(receipt));
}

Keeping HeldMessages::hold_receipt(const base::Json& event) {
  const std::string from = string_member(event, "from");
  const std::string ref = string_member(event, "ref");
  if (from.empty() || ref.empty() || ref == "0") return Keeping::Kept;
  return hold_text("receipt/" + local_store::ascii_lower(from) + "/" + ref, base::write_json_value(event),
                   std::nullopt);
}

Keeping HeldMessages::hold_text(std::string id, std::string text, std::optional<OwedReceipt> receipt) {
  std::vector<std::string> dropped;
  LetGo gone;
  bool waiting = false;
  {
    std::lock_guard journal_guard(journal_lock_);
    {
      std::lock_guard guard(held_lock_);
      // Held already: a waiting one owes its receipt there.
      if (auto it = by_id_.find(id); it != by_id_.end())
        return it->second->waiting ? Keeping::Waiting : Keeping::Kept;
    }
    // On the disk first: the caller tells the node next that the message arrived. A journal that
    // did not open is left to the retry, which backs off: not opened again at every message.
    if (journal_) {
      if (auto kept = journal_->hold(id, text, receipt); !kept) {
        held_messages_detail::kLog.warn(
            "an event waits in memory for the disk: the inbox journal does not write",
            {{"error", kept.error().text()}});
        waiting = true;
      }
    } else {
      waiting = static_cast<bool>(data_dir_);
    }
    {
      std::lock_guard guard(held_lock_);
      if (auto it = by_id_.find(id); it != by_id_.end())
        return it->second->waiting ? Keeping::Waiting : Keeping::Kept;
      bytes_ += text.size();
      order_.push_back(Entry{id, std::move(text), waiting, waiting ? std::move(receipt) : std::nullopt});
      by_id_.emplace(std::move(id), std::prev(order_.end()));
      if (waiting) ++waiting_;
      // The newest stays even when it alone is over the byte bound.
      while (order_.size() > limit_ || (bytes_ > byte_limit_ && order_.size() > 1)) {
        dropped.push_back(order_.front().id);
        const bool unkept = order_.front().waiting;
        if (drop_oldest()) {
          ++gone.messages;
          gone.disk_full = gone.disk_full || unkept;
        }
      }
      let_go_.total += gone.messages;
      let_go_.disk_full = let_go_.disk_full || gone.disk_full;
      gone.total = let_go_.total;
    }
    if (journal_)
      for (const auto& gone : dropped) (void)journal_->forget(gone);
  }
  if (!dropped.empty()) {
    held_messages_detail::kLog.warn(
        gone.disk_full ? "the disk stays full: the oldest messages waiting for it are let go, unkept"
                       : "the page stores no messages: the oldest held ones are let go",
        {{"dropped", static_cast<std::int64_t>(dropped.size())}});
    if (gone.messages > 0) (void)hooks_.tell_let_go(gone);
  }
  if (!waiting) return Keeping::Kept;
  start_retry();
  return Keeping::Waiting;
}

bool HeldMessages::release(std::string_view id) {
  std::optional<OwedReceipt> due;
  bool rest = false;
  {
    std::lock_guard journal_guard(journal_lock_);
    bool was_waiting = false;
    {
      std::lock_guard guard(held_lock_);
      auto it = by_id_.find(std::string(id));
      if (it == by_id_.end()) return false;
      bytes_ -= it->second->event.size();
      was_waiting = it->second->waiting;
      if (was_waiting) --waiting_;
      // The page's store has it on the disk: the sender may count it delivered.
      due = std::move(it->second->receipt);
      order_.erase(it->second);
      by_id_.erase(it);
      // The page's store keeps what it is handed again.
      refusals_ = 0;
    }
    // A crash before this reaches the disk hands the event again, which the page's store answers as
    // not new. A waiting event never reached the journal.
    if (journal_ && !was_waiting) (void)journal_->forget(id);
    // Owed from now on, on the disk when it takes the write: a crash before it went out leaves it
    // to the next start.
    if (journal_ && due) (void)journal_->owe({*due}, limit_);
    rest = rest_due(journal_ ? journal_->writes() : 0);
  }
  if (due) send_receipts({std::move(*due)});
  if (rest) start_rest();
  return true;
}

bool HeldMessages::release_receipt(std::string_view conv, std::uint64_t gram_id) {
  return release(held_receipt_id(conv, gram_id));
}

bool HeldMessages::holds_receipt(std::string_view conv, std::uint64_t gram_id) const {
  std::lock_guard guard(held_lock_);
  return by_id_.contains(held_receipt_id(conv, gram_id));
}

void HeldMessages::release_stored(const base::Json& message) {
  const std::string id = message_id(message);
  if (id.empty()) return;
  // An object (it has an id).
  const auto body = message.find("body");
  const std::optional<std::string> text =
      body != message.end() && body->is_string() ? std::optional(body->get<std::string>()) : std::nullopt;
  // Held under the id it was stored as: released, unless it is another answer of a stream whose id
  // came again (another text).
  std::optional<std::string> held;
  {
    std::lock_guard guard(held_lock_);
    if (auto it = by_id_.find(id); it != by_id_.end()) held = it->second->event;
  }
  std::optional<Closing> closing;
  if (held) closing = closing_of(*held);
  if (held && (!closing || !text || closing->text == *text)) {
    (void)release(id);
    return;
  }
  // A streamed answer stored under its stream id while another answer is held under it, or under a
  // renamed one ("<stream id>~<milliseconds>"): the answer of that stream with the stored text, or
  // when none has it (the page made the text its own), the one held under the stream id itself.
  const std::string stream = closing ? closing->stream : std::string(renamed_stream(id));
  if (stream.empty()) return;
  std::vector<std::pair<std::string, std::string>> candidates;  // key, event, oldest first
  {
    std::lock_guard guard(held_lock_);
    for (const auto& entry : order_)
      if (entry.id == stream || renamed_stream(entry.id) == stream)
        candidates.emplace_back(entry.id, entry.event);
  }
  std::optional<std::string> by_text;
  std::optional<std::string> by_stream;
  for (const auto& [key, event] : candidates) {
    const auto candidate = closing_of(event);
    if (!candidate || candidate->stream != key) continue;
    if (key == stream) by_stream = key;
    if (text && candidate->text == *text) {
      by_text = key;
      break;
    }
  }
  if (!by_text) {
    if (by_stream) (void)release(*by_stream);
    return;
  }
  if (!release(*by_text)) return;
  // The store's row under `id` is that answer's now: the answer held under `id` goes to the page
  // again under an id of its own, or the page would take that row for it.
  if (closing) rekey_closing(id, *held);
}

void HeldMessages::rekey_closing(const std::string& key, const std::string& event_text) {
  auto event = base::parse_json_text(event_text, &base::decode_json_value);
  if (!event) return;
  std::string fresh;
  {
    std::lock_guard guard(held_lock_);
    fresh = fresh_closing_key(*event, [this](const std::string& k) { return by_id_.contains(k); });
  }
  hand_under(*event, fresh);
  // Held under its new key before it goes from the old one: a crash between hands it again under both,
  // and the store keeps it once, under the new one.
  (void)hold_text(std::move(fresh), base::write_json_value(*event), std::nullopt);
  (void)release(key);
}

void HeldMessages::release_all(const base::Json& messages) {
  if (messages.is_array()) {
    for (const auto& m : messages) release_stored(m);
  } else {
    release_stored(messages);
  }
}

std::vector<base::Json> HeldMessages::events() const {
  std::vector<std::string> texts;
  {
    std::lock_guard guard(held_lock_);
    texts.reserve(order_.size());
    for (const auto& entry : order_) texts.push_back(entry.event);
  }
  std::vector<base::Json> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto value = base::parse_json_text(text, &base::decode_json_value);
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

std::size_t HeldMessages::size() const {
  std::lock_guard guard(held_lock_);
  return order_.size();
}

void HeldMessages::keep_sent(const std::string& local_id, std::uint64_t gram_id) {
  std::lock_guard journal_guard(journal_lock_);
  if (!journal_) return;
  if (auto kept = journal_->keep_sent(local_id, gram_id, kKeptSentOnDisk); !kept)
    held_messages_detail::kLog.warn("a send's outcome is not kept: the inbox journal does not write",
                                    {{"error", kept.error().text()}});
}

std::optional<std::uint64_t> HeldMessages::kept_sent(const std::string& local_id) {
  std::lock_guard journal_guard(journal_lock_);
  if (!journal_) return std::nullopt;
  auto kept = journal_->sent(local_id);
  return kept ? *kept : std::nullopt;
}

std::uint64_t HeldMessages::highest_sent() {
  std::lock_guard journal_guard(journal_lock_);
  if (!journal_) return 0;
  auto highest = journal_->highest_sent();
  return highest ? *highest : 0;
}

LetGo HeldMessages::let_go() const {
  std::lock_guard guard(held_lock_);
  return LetGo{0, let_go_.disk_full, let_go_.total};
}

base::Json held_let_go_event(LetGo gone) {
  base::Json event = base::Json::object();
  event["type"] = "held_let_go";
  event["count"] = gone.messages;
  event["disk_full"] = gone.disk_full;
  event["total"] = gone.total;
  return event;
}

}  // namespace app::connection
