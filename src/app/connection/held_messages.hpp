// The messages handed to the page that it has not stored yet. The page is what writes an incoming
// message into the chat store, while the node counts it delivered as soon as the pump has it (a direct
// message's receipt goes out first): a message that reaches a page that is dead or loading again would
// be gone. Each "message" event is held here from its emission until the page's chat store reports
// the message's id stored, and a page that starts again (im_ready) is handed every held event anew;
// the store answers a repeat as not new, so nothing is stored or counted twice. (held_messages.cpp:
// hold, release_stored, events.)
//
// Receipts of the page's sends are held the same way until the page's store has the copy they name
// delivered, and so is what became of each send (by the id of the page's copy). Once kept on disk
// (keep_on_disk) all of it is also in the journal of the connected identity before the calls that
// hold it answer, so a crash of the application loses none of it: the next connect of that identity
// takes the held events up again. Kept on disk, the calls that change what is held block on the
// disk: callers on the runtime run them on workers(). (held_messages.cpp: keep_on_disk, begin,
// open_journal; the journal is local_store/inbox_journal.cpp, the receipts owed owed_receipts.cpp.)
//
// A disk that refuses the write (full) leaves an event waiting, in memory only: the receipt of its
// message is not sent (the sender sees it delivered only once it is kept), and the connection's
// retry (serve()) writes the waiting events again until the disk takes them, then sends their
// receipts and hands the events to the page again. A waiting message that the page's store keeps
// first is kept all the same: its receipt goes then. A receipt that came due stays owed until a
// connection has sent it: one that ends first leaves it for the next. Kept on disk, a receipt owed
// is in the journal with its message (or alone, once the page has the message) until it went out,
// so that a start after a crash sends it too. A journal
// that does not open is opened again by the retry alone, at the retry's pace, and what it kept is
// handed to the page then. (The retry's rounds: held_messages_tasks.cpp, retry_waiting; the
// connection's retry task and its sending of receipts: held_retry.cpp, retry_held and send_owed.)
//
// The user's own copies that were sent although the chat store did not keep them (own_copies())
// wait for the same retry: each round stores them, oldest first, up to the first the disk still
// refuses, as sent (delivered when the receipt of their send is held); the retry ends only once
// none is left. (The copies: unkept_copies.cpp; their round: held_messages_tasks.cpp,
// store_sent_copies.)
//
// Once nothing is held and no journal write came for a while (the connection's rest task), the
// journal's log is given back, so that its files are small at rest without a synced checkpoint at
// each message. (held_messages_tasks.cpp: rest_due, rest; the connection's rest task: held_retry.cpp,
// rest_held.)
//
// The keys of streamed answers' closing pieces are closing_keys.cpp's, the hooks the connection
// gives (how receipts go out, how the retry and the rest task start) held_hooks.cpp's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/connection/closing_keys.hpp"
#include "app/connection/held_hooks.hpp"
#include "app/connection/owed_receipts.hpp"
#include "app/connection/unkept_copies.hpp"
#include "base/async.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::local_store {
class InboxJournal;
}

namespace app::connection {

// Messages, and bytes of their events, held at most; beyond either the oldest is let go, logged and
// told to the user at once (a "held_let_go" event), so a page that never stores, or a disk that
// stays full, cannot make the hold grow without end.
inline constexpr std::size_t kMaxHeldMessages = 5000;
inline constexpr std::size_t kMaxHeldBytes = 64u << 20;

// Outcomes of sends kept on disk at most, per identity.
inline constexpr std::size_t kKeptSentOnDisk = 2000;

// Where an event stands once held.
enum class Keeping {
  Kept,     // as safe as this hold keeps anything (on the disk when kept on disk)
  Waiting,  // in memory only: the disk refused it
};

// What a retry of the waiting events did.
struct KeptAgain {
  std::vector<base::Json> events;  // written now: the page is to have them again
  std::size_t waiting = 0;         // still refused
  std::size_t copies_stored = 0;   // own copies sent and stored now
};

class HeldMessages {
 public:
  using DataDir = std::function<base::Result<std::filesystem::path>()>;
  // What it cannot send it gives back by owe().
  using ReceiptSender = connection::ReceiptSender;
  // The retry (retry_waiting) ends with retry_ends(), or retry_left() when it ends otherwise.
  using RetryStarter = connection::RetryStarter;
  // The rest task's rounds are rest().
  using RestStarter = connection::RestStarter;

  explicit HeldMessages(std::size_t limit = kMaxHeldMessages, std::size_t byte_limit = kMaxHeldBytes);
  ~HeldMessages();

  // From now on what is held is kept in the journals under `data_dir` as well; `workers` are the
  // blocking workers its callers on the runtime use.
  void keep_on_disk(DataDir data_dir, base::Executor workers);
  std::optional<base::Executor> workers() const;

  // A connect of the identity `owner` (its id in hexadecimal): what was held for another identity is
  // for another page's store and is set aside (kept on disk, it stays in that identity's journal);
  // what the journal of `owner` holds is held again.
  void begin(std::string_view owner);
  // What the connection gives the hold: how receipts that came due go out, how the retry of
  // waiting events starts and how the rest task starts. Each new connection gives its own, and
  // sends the receipts still owed.
  void serve(ReceiptSender send_receipts, RetryStarter start_retry, RestStarter start_rest = {});
  // How messages let go past the bounds are told to the user.
  void tell_let_go(LetGoNotice notice) { hooks_.set_let_go(std::move(notice)); }
  // What was let go since the identity's connect, in all: `total` (and `disk_full`); no `messages`.
  LetGo let_go() const;
  // For the tests: a smaller bound of messages held, set before anything is held.
  void testing_bound(std::size_t messages);
  // Receipts that came due and were not sent (the connection ended): owed until a connection
  // sends them.
  void owe(std::vector<OwedReceipt> receipts);
  // Receipts of messages kept now, sent by the connection that serves the hold (owed when it
  // cannot).
  void receipts_due(std::vector<OwedReceipt> receipts) { send_receipts(std::move(receipts)); }
  std::size_t owed() const { return owed_.size(); }
  // The receipt went out: kept on disk, it is owed there no longer. Blocking (on the disk).
  void paid(const OwedReceipt& receipt);

  // Holds a "message" event (a payload of core://event) under its message id, a streamed answer's
  // closing piece under its stream id (a new answer under the stream id of one still held: under
  // "<stream id>~<its milliseconds>", and handed again under that id); a repeat of an id held
  // already changes nothing, and so does any other piece of a streamed answer (it answers Kept). `receipt`:
  // what the sender is owed once the message is kept; the caller sends it when this answers Kept,
  // the hold sends it later when Waiting.
  Keeping hold(const base::Json& event, std::optional<OwedReceipt> receipt = std::nullopt);
  // Holds a "receipt" event until the copy it names is stored as delivered; a repeat changes nothing.
  Keeping hold_receipt(const base::Json& event);
  // The page stored (or already had) the message `id`; false when it was not held.
  bool release(std::string_view id);
  // The page's store refused a write: the held events are handed to it again by the retry.
  void page_refused();
  // Refusals of the page's store since it last stored a held event: the retry keeps its back-off
  // over them.
  std::size_t refusals() const;

  // Writes the waiting events to the journal again, oldest first, up to the first the disk still
  // refuses; sends the receipts of those kept. A journal that did not open is opened first, and
  // what it kept is among the events answered. Then stores the own copies sent but not kept.
  // Blocking (on the disk).
  KeptAgain retry_waiting();
  // Whether the page's store refused since the last call (and clears it).
  bool take_page_refused();
  // The retry task ends unless something waits or the page refused meanwhile; true when it is to end.
  bool retry_ends();
  // The retry task ended without retry_ends() (its executor went): a later retry may start.
  void retry_left();
  // The rest task's round: true when it is to end (the log given back, or something held again);
  // false while journal writes still came since its last round. Blocking (on the disk).
  bool rest();
  std::size_t waiting() const;
  // The user's own copies the chat store did not keep.
  UnkeptCopies& own_copies() { return own_copies_; }
  // An own copy sent but not stored waits for the store: the retry stores it.
  void copies_wait();
  // Releases the id of every message in `messages` (a JSON array or one message object); a streamed
  // answer stored under its stream id, or under it renamed ("<stream id>~<milliseconds>"), releases
  // the closing piece of that stream whose text it has (without a text, the one under the stream id).
  // An answer stored under the stream id of another held answer sends that one to the page again
  // under an id of its own.
  void release_all(const base::Json& messages);
  // The copy of conversation `conv` sent as `gram_id` is stored as delivered; false when no receipt
  // of it was held.
  bool release_receipt(std::string_view conv, std::uint64_t gram_id);
  bool holds_receipt(std::string_view conv, std::uint64_t gram_id) const;
  // The held events, oldest first.
  std::vector<base::Json> events() const;
  std::size_t size() const;

  // What became of the send of the page's copy `local_id`: its gram id, 0 when it failed. Only on
  // disk (the ledger keeps the running process's sends in memory); nothing when not kept on disk.
  void keep_sent(const std::string& local_id, std::uint64_t gram_id);
  std::optional<std::uint64_t> kept_sent(const std::string& local_id);
  // The highest gram id the current identity's kept sends carry, 0 when none: a fresh client's
  // counter continues above it, whatever the clock reads (one set back since).
  std::uint64_t highest_sent();

 private:
  struct Entry {
    std::string id;
    std::string event;  // the payload's JSON text
    bool waiting = false;
    std::optional<OwedReceipt> receipt;  // owed while waiting
  };
  Keeping hold_text(std::string id, std::string text, std::optional<OwedReceipt> receipt);
  // Under held_lock_; answers whether the entry let go was a message the page had not stored
  // (not a receipt or other record).
  bool drop_oldest();
  // The page's store has `message`: what is held under its id goes (a streamed answer's closing piece
  // only when it is the stored one).
  void release_stored(const base::Json& message);
  // Holds the closing piece held under `key` (its event text) again under a key of its own and
  // hands it under that id.
  void rekey_closing(const std::string& key, const std::string& event_text);
  // Opens the journal of owner_ and holds what it kept; answers the events it held so; under
  // journal_lock_.
  std::vector<std::string> open_journal();
  void start_retry();
  // Whether the rest task is to start (nothing held, a journal open, none runs); takes held_lock_
  // (the hook is called after it). `writes`: the journal's writes now (under journal_lock_), or 0
  // where it is not looked at: the journal counts from its open, so writes since then only hold
  // the rest back one round.
  bool rest_due(std::uint64_t writes);
  // Notes under held_lock_ whether the journal is open; under journal_lock_.
  void note_journal();
  void start_rest();
  void send_receipts(std::vector<OwedReceipt> receipts);
  // Stores the own copies that were sent, up to the first the disk refuses; answers how many.
  // Takes journal_lock_ for the data directory alone.
  std::size_t store_sent_copies();
  // Whether own copies wait for the store (kept on disk only: there is none to store them in else).
  // Takes own_copies_'s lock, which may be taken under held_lock_ (never the other way).
  bool copies_waiting() const;

  std::size_t limit_;  // changed only by testing_bound, before the hold is used
  const std::size_t byte_limit_;
  // Guards data_dir_, workers_ and journal_; taken before held_lock_, never after it.
  mutable std::mutex journal_lock_;
  DataDir data_dir_;
  std::optional<base::Executor> workers_;
  std::unique_ptr<local_store::InboxJournal> journal_;
  bool open_failed_ = false;  // the last open of the journal failed: the retry opens it
  HeldHooks hooks_;
  OwedReceipts owed_;
  // Guards owner_, order_, by_id_, bytes_, waiting_, page_refused_, refusals_, retrying_,
  // journal_open_, journal_missing_, resting_, rest_seen_, let_go_ (the runtime's callers take it
  // alone).
  mutable std::mutex held_lock_;
  bool journal_open_ = false;     // what journal_ is, for the callers that do not wait on the disk
  bool journal_missing_ = false;  // a journal is to be kept and did not open
  bool resting_ = false;          // a rest task runs
  std::uint64_t rest_seen_ = 0;   // the journal's writes at the rest task's last round
  std::size_t waiting_ = 0;
  bool page_refused_ = false;
  LetGo let_go_;  // what was let go since begin, in all (messages unused)
  std::size_t refusals_ = 0;
  bool retrying_ = false;
  std::size_t bytes_ = 0;
  std::string owner_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> by_id_;
  std::atomic<bool> on_disk_{false};  // keep_on_disk was called
  UnkeptCopies own_copies_;
};

// The page's event that says messages were let go: {"type":"held_let_go","count":N,"disk_full":bool}.
base::Json held_let_go_event(LetGo gone);

// The id under which the receipt from `conv` for the gram `gram_id` is held.
std::string held_receipt_id(std::string_view conv, std::uint64_t gram_id);

}  // namespace app::connection
