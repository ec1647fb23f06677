#include "app/connection/held_messages.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/local_store/chat_store.hpp"
#include "app/local_store/inbox_journal.hpp"
#include "app/local_store/store_keys.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace app::connection {

namespace held_messages_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::connection"};

std::string id_of(const base::Json& msg) {
  if (!msg.is_object()) return {};
  auto it = msg.find("id");
  if (it == msg.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string string_member(const base::Json& event, const char* key) {
  if (!event.is_object()) return {};
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

local_store::InboxJournal::Owed on_disk(const OwedReceipt& r) { return {r.sender, r.gram_id}; }

// "<stream id>~<milliseconds>": the stream id it renames (the page's name for an answer whose id
// was taken, and the hold's for an answer whose stream id a held one has), else "".
std::string_view renamed_stream(std::string_view id) {
  const auto tilde = id.rfind('~');
  if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == id.size()) return {};
  if (id.find_first_not_of("0123456789", tilde + 1) != std::string_view::npos) return {};
  return id.substr(0, tilde);
}

std::uint64_t ts_of(const base::Json& event) {
  const auto msg = event.find("msg");
  if (msg == event.end() || !msg->is_object()) return 0;
  const auto ts = msg->find("ts");
  return ts != msg->end() && ts->is_number_unsigned() ? ts->get<std::uint64_t>() : 0;
}

}  // namespace held_messages_detail

std::string held_receipt_id(std::string_view conv, std::uint64_t gram_id) {
  return "receipt/" + local_store::ascii_lower(conv) + "/" + std::to_string(gram_id);
}

HeldMessages::HeldMessages(std::size_t limit, std::size_t byte_limit)
    : limit_(limit), byte_limit_(byte_limit) {}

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

std::string held_message_id(const base::Json& event) {
  if (!event.is_object()) return {};
  auto msg = event.find("msg");
  if (msg == event.end()) return {};
  return held_messages_detail::id_of(*msg);
}

std::string held_stream_id(const base::Json& event) {
  if (!event.is_object()) return {};
  const auto msg = event.find("msg");
  if (msg == event.end() || !msg->is_object()) return {};
  const auto type = msg->find("typeUrl");
  const auto text = msg->find("body");
  if (type == msg->end() || *type != kAgentDeltaTypeUrl || text == msg->end() || !text->is_string()) return {};
  auto body = base::parse_json_text(text->get_ref<const std::string&>(), &base::decode_json_value);
  if (!body || !body->is_object()) return {};
  const auto done = body->find("done");
  if (done == body->end() || *done != true) return {};
  std::string stream = held_messages_detail::string_member(*body, "streamId");
  // The delegate's streams are answered as sent messages of its own, not stored as a reply.
  if (stream.starts_with(kDelegateStreamPrefix)) return {};
  return stream;
}

namespace held_messages_detail {

// A held closing piece of a streamed answer: its own message id, the stream id it is handed under
// and the answer's whole text.
struct Closing {
  std::string answer;
  std::string stream;
  std::string text;
};

std::optional<Closing> closing_of(std::string_view event_text) {
  auto event = base::parse_json_text(event_text, &base::decode_json_value);
  if (!event) return std::nullopt;
  std::string stream = held_stream_id(*event);
  if (stream.empty()) return std::nullopt;
  const auto& msg = (*event)["msg"];
  auto body = base::parse_json_text(msg["body"].get_ref<const std::string&>(), &base::decode_json_value);
  return Closing{id_of(msg), std::move(stream), string_member(*body, "text")};
}

// The closing piece `event` handed again under the stream id `stream`.
void hand_under(base::Json& event, const std::string& stream) {
  auto& msg = event["msg"];
  auto body = base::parse_json_text(msg["body"].get_ref<const std::string&>(), &base::decode_json_value);
  if (!body || !body->is_object()) return;
  (*body)["streamId"] = stream;
  msg["body"] = body->dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

}  // namespace held_messages_detail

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
  auto kept = journal_->held();
  if (!kept) {
    kLog.warn("the inbox journal does not read", {{"error", kept.error().text()}});
    return {};
  }
  if (!kept->empty())
    kLog.info("events the page had not stored before the application ended are held again",
              {{"count", static_cast<std::int64_t>(kept->size())}});
  // Receipts an earlier run owed and did not send: owed again, the next connection sends them.
  auto owed = journal_->owed();
  if (!owed) kLog.warn("the inbox journal's owed receipts do not read", {{"error", owed.error().text()}});
  std::vector<std::string> added;
  std::lock_guard guard(held_lock_);
  if (owed) {
    for (auto& r : *owed) {
      bool known = false;
      for (const auto& o : owed_) known = known || (o.sender == r.sender && o.gram_id == r.gram_id);
      if (!known) owed_.push_back(OwedReceipt{std::move(r.sender), r.gram_id});
    }
  }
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
  {
    std::lock_guard guard(hooks_lock_);
    send_receipts_ = std::move(send_receipts);
    start_retry_ = std::move(start_retry);
    start_rest_ = std::move(start_rest);
  }
  // Receipts an earlier connection could not send go on this one; what it left waiting is retried
  // here, unless its retry still runs (it goes on with these hooks); a journal found with nothing
  // held rests.
  std::vector<OwedReceipt> owed;
  bool retry = false;
  const bool rest = rest_due();
  {
    std::lock_guard guard(held_lock_);
    owed = std::exchange(owed_, {});
    retry = waiting_ > 0 || page_refused_ || journal_missing_;
  }
  retry = retry || copies_waiting();
  // The members, not the hooks just moved from.
  this->send_receipts(std::move(owed));
  if (retry) this->start_retry();
  if (rest) this->start_rest();
}

void HeldMessages::owe(std::vector<OwedReceipt> receipts) {
  std::lock_guard guard(held_lock_);
  for (auto& r : receipts) owed_.push_back(std::move(r));
  // Bounded as the hold is: the oldest go first.
  if (owed_.size() > limit_)
    owed_.erase(owed_.begin(), owed_.begin() + static_cast<std::ptrdiff_t>(owed_.size() - limit_));
}

void HeldMessages::paid(const OwedReceipt& receipt) {
  std::lock_guard journal_guard(journal_lock_);
  if (!journal_) return;
  ++journal_writes_;
  (void)journal_->paid(held_messages_detail::on_disk(receipt));
}

std::size_t HeldMessages::owed() const {
  std::lock_guard guard(held_lock_);
  return owed_.size();
}

bool HeldMessages::rest_due() {
  std::lock_guard guard(held_lock_);
  if (!journal_open_ || resting_ || !order_.empty()) return false;
  resting_ = true;
  rest_seen_ = journal_writes_.load();
  return true;
}

void HeldMessages::start_rest() {
  RestStarter start;
  {
    std::lock_guard guard(hooks_lock_);
    start = start_rest_;
  }
  if (start) {
    start();
    return;
  }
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
    if (journal_writes_.load() != rest_seen_) {
      rest_seen_ = journal_writes_.load();
      return false;
    }
  }
  if (auto given = journal_->give_back(); !given)
    held_messages_detail::kLog.debug("the inbox journal's log is not given back",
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
  RetryStarter start;
  {
    std::lock_guard guard(hooks_lock_);
    start = start_retry_;
  }
  if (start) {
    start();
  } else {
    std::lock_guard guard(held_lock_);
    retrying_ = false;
  }
}

void HeldMessages::send_receipts(std::vector<OwedReceipt> receipts) {
  if (receipts.empty()) return;
  ReceiptSender send;
  {
    std::lock_guard guard(hooks_lock_);
    send = send_receipts_;
  }
  if (send) send(std::move(receipts));
}

void HeldMessages::drop_oldest() {
  bytes_ -= order_.front().event.size();
  if (order_.front().waiting) --waiting_;
  by_id_.erase(order_.front().id);
  order_.pop_front();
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
    id = free_stream_key(stream, held_message_id(event), held_messages_detail::ts_of(event));
    if (id != stream) held_messages_detail::hand_under(again, id);
    return hold_text(std::move(id), base::write_json_value(again), std::move(receipt));
  }
  return hold_text(std::move(id), base::write_json_value(event), std::move(receipt));
}

// The stream id is the page's choice, and a new answer may come under the id of an earlier one that
// is still held: that one keeps its key, and the new one is held beside it under
// "<stream id>~<its time>" (the form the page gives an answer whose id was taken) and handed again
// under that id, so that the page stores it apart from the other. A repeat of a held answer (its
// own message id) is held under the key it has.
std::string HeldMessages::free_stream_key(const std::string& stream, const std::string& answer,
                                          std::uint64_t ts) {
  std::string key = stream;
  std::lock_guard guard(held_lock_);
  for (;;) {
    const auto it = by_id_.find(key);
    if (it == by_id_.end()) return key;
    const auto held = held_messages_detail::closing_of(it->second->event);
    if (!held || held->answer == answer) return key;
    key = stream + "~" + std::to_string(ts++);
  }
}

Keeping HeldMessages::hold_receipt(const base::Json& event) {
  using held_messages_detail::string_member;
  const std::string from = string_member(event, "from");
  const std::string ref = string_member(event, "ref");
  if (from.empty() || ref.empty() || ref == "0") return Keeping::Kept;
  return hold_text("receipt/" + local_store::ascii_lower(from) + "/" + ref, base::write_json_value(event),
                   std::nullopt);
}

Keeping HeldMessages::hold_text(std::string id, std::string text, std::optional<OwedReceipt> receipt) {
  std::vector<std::string> dropped;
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
      ++journal_writes_;
      std::optional<local_store::InboxJournal::Owed> owed;
      if (receipt) owed = held_messages_detail::on_disk(*receipt);
      if (auto kept = journal_->hold(id, text, owed); !kept) {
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
        drop_oldest();
      }
    }
    if (journal_) {
      journal_writes_ += dropped.size();
      for (const auto& gone : dropped) (void)journal_->forget(gone);
    }
  }
  if (!dropped.empty())
    held_messages_detail::kLog.warn("the page stores no messages: the oldest held ones are let go",
                                    {{"dropped", static_cast<std::int64_t>(dropped.size())}});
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
    if (journal_ && !was_waiting) {
      ++journal_writes_;
      (void)journal_->forget(id);
    }
    // Owed from now on, on the disk when it takes the write: a crash before it went out leaves it
    // to the next start.
    if (journal_ && due) {
      ++journal_writes_;
      (void)journal_->owe({held_messages_detail::on_disk(*due)}, limit_);
    }
    rest = rest_due();
  }
  if (due) send_receipts({std::move(*due)});
  if (rest) start_rest();
  return true;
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
    struct Waiting {
      std::string id, event;
      std::optional<local_store::InboxJournal::Owed> receipt;
    };
    std::vector<Waiting> waiting;
    {
      std::lock_guard guard(held_lock_);
      // Opened late: the receipts it owed go out with this round's.
      if (opened_now) due = std::exchange(owed_, {});
      for (const auto& entry : order_) {
        if (!entry.waiting) continue;
        std::optional<local_store::InboxJournal::Owed> receipt;
        if (entry.receipt) receipt = held_messages_detail::on_disk(*entry.receipt);
        waiting.push_back(Waiting{entry.id, entry.event, std::move(receipt)});
      }
    }
    std::size_t kept = 0;
    if (journal_) {
      for (const auto& w : waiting) {
        ++journal_writes_;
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
    held_messages_detail::kLog.info("the disk takes writes again: waiting events are kept",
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
  using held_messages_detail::kLog;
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
    if (!kept && kept.error().kind == base::ErrorKind::Io) break;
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

bool HeldMessages::release_receipt(std::string_view conv, std::uint64_t gram_id) {
  return release(held_receipt_id(conv, gram_id));
}

bool HeldMessages::holds_receipt(std::string_view conv, std::uint64_t gram_id) const {
  std::lock_guard guard(held_lock_);
  return by_id_.contains(held_receipt_id(conv, gram_id));
}

void HeldMessages::release_stored(const base::Json& message) {
  namespace d = held_messages_detail;
  const std::string id = d::id_of(message);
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
  std::optional<d::Closing> closing;
  if (held) closing = d::closing_of(*held);
  if (held && (!closing || !text || closing->text == *text)) {
    (void)release(id);
    return;
  }
  // A streamed answer stored under its stream id while another answer is held under it, or under a
  // renamed one ("<stream id>~<milliseconds>"): the answer of that stream with the stored text, or
  // when none has it (the page made the text its own), the one held under the stream id itself.
  const std::string stream = closing ? closing->stream : std::string(d::renamed_stream(id));
  if (stream.empty()) return;
  std::vector<std::pair<std::string, std::string>> candidates;  // key, event, oldest first
  {
    std::lock_guard guard(held_lock_);
    for (const auto& entry : order_)
      if (entry.id == stream || d::renamed_stream(entry.id) == stream)
        candidates.emplace_back(entry.id, entry.event);
  }
  std::optional<std::string> by_text;
  std::optional<std::string> by_stream;
  for (const auto& [key, event] : candidates) {
    const auto candidate = d::closing_of(event);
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
  namespace d = held_messages_detail;
  auto event = base::parse_json_text(event_text, &base::decode_json_value);
  if (!event) return;
  const std::string stream = held_stream_id(*event);
  const std::string base_stream(d::renamed_stream(stream).empty() ? stream : d::renamed_stream(stream));
  std::string fresh;
  {
    std::lock_guard guard(held_lock_);
    std::uint64_t ts = d::ts_of(*event);
    do {
      fresh = base_stream + "~" + std::to_string(ts++);
    } while (by_id_.contains(fresh));
  }
  d::hand_under(*event, fresh);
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

void HeldMessages::keep_sent(const std::string& local_id, std::uint64_t gram_id) {
  std::lock_guard journal_guard(journal_lock_);
  if (!journal_) return;
  ++journal_writes_;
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

std::size_t HeldMessages::size() const {
  std::lock_guard guard(held_lock_);
  return order_.size();
}

}  // namespace app::connection
