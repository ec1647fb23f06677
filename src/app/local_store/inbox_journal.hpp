// What the connection holds for the page, kept on disk so that a crash of the application loses
// none of it: the events handed to the page that it has not stored yet (messages the node delivered
// and the receipts of the page's sends), and what became of the page's sends. One SQLite file per
// identity, <data dir>/inbox/<identity key>.db, apart from the chat store.
//
// An event is on disk once hold() has answered (the commit reached the disk), before the node is
// told the message arrived; forgetting may be lost to a crash, which only hands an event again.
// The receipt its sender is owed is kept with it, in the same commit, and apart from it (the page
// may store the message before the receipt went out), until a connection has sent it: a crash
// before then leaves it owed to the next start. A receipt paid may be lost to a crash of the
// machine the same way, which only sends it again.
// Once nothing is held and the hold has rested a while, its owner gives the file's write-ahead log
// back (give_back: truncated), so the journal is small at rest; not at each message, where it would
// cost a synced checkpoint every time. A journal found damaged at open is set aside beside it
// ("<key>.db.damaged-<unix ms>", kept for inspection) and a fresh one takes its place. Every call blocks on
// the disk: run it on the blocking workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/local_store/sqlite_db.hpp"
#include "base/result.hpp"

namespace app::local_store {

// The highest gram id the journal keeps or answers: the page holds gram ids in its numbers, which
// are exact only up to 2^53 - 1, and a fresh client's counter continues one above it.
inline constexpr std::uint64_t kMaxKeptGramId = (std::uint64_t{1} << 53) - 1;

class InboxJournal {
 public:
  // No bound.
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  struct Held {
    std::string id;
    std::string event;  // the event's JSON text
  };
  // A receipt owed: the received frame's sender bytes and gram id.
  struct Owed {
    std::string sender;
    std::uint64_t gram_id = 0;
  };

  // Opens (creating the directory and file when missing) the journal of `owner`, a 64-digit
  // hexadecimal identity id; "bad_user" for any other text. A damaged file is set aside first
  // (logged), and a fresh journal is opened in its place.
  static base::Result<InboxJournal> open(const std::filesystem::path& data_dir, std::string_view owner);

  // Keeps the event `id` (a repeat of a kept id changes nothing), and the receipt owed for it
  // when there is one, in one commit.
  base::Status hold(std::string_view id, std::string_view event,
                    const std::optional<Owed>& receipt = std::nullopt);
  // Keeps receipts owed (a repeat changes nothing); the newest `kept` stay.
  base::Status owe(const std::vector<Owed>& receipts, std::size_t kept);
  // The receipt went out: it is owed no longer.
  base::Status paid(const Owed& receipt);
  // The newest `most` receipts owed, oldest first.
  base::Result<std::vector<Owed>> owed(std::size_t most = kAll);
  // Lets the event go.
  base::Status forget(std::string_view id);
  // When nothing is held: the write-ahead log's pages go into the file and the log is cut to
  // nothing (a synced checkpoint). Held events leave it as it is.
  base::Status give_back();
  // The newest kept events within `most` of them and `bytes` of their text (the newest one even
  // when it alone is over), oldest first.
  base::Result<std::vector<Held>> held(std::size_t most = kAll, std::size_t bytes = kAll);

  // The send of the copy `local_id` ended with `gram_id` (0: it failed); the newest `kept` outcomes
  // stay. A gram id above kMaxKeptGramId is refused.
  base::Status keep_sent(std::string_view local_id, std::uint64_t gram_id, std::size_t kept);
  // The outcome kept for `local_id`, if any (none for a stored id beyond kMaxKeptGramId).
  base::Result<std::optional<std::uint64_t>> sent(std::string_view local_id);
  // The highest gram id kept (0 when none); stored ids beyond kMaxKeptGramId are passed over.
  base::Result<std::uint64_t> highest_sent();

  // The writes tried since this journal was opened (each call of hold, owe, paid, forget and
  // keep_sent): its owner tells from it whether the journal rested between two looks.
  std::uint64_t writes() const { return writes_; }

 private:
  explicit InboxJournal(Database db) : db_(std::move(db)) {}
  Database db_;
  std::uint64_t writes_ = 0;
};

}  // namespace app::local_store
