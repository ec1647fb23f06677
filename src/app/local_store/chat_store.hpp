// The chat message store: one SQLite database per local user under <data dir>/chats, holding the
// messages of every conversation as JSON text, with their positions, and the unread counters.
//
// The functions below are the bodies of the chat_* commands. Each leases a connection of the
// user's database from the store's connection cache (connection_cache.hpp) for its duration. Reading commands
// answer JSON text for the page to parse. Errors carry the page's text: "bad_user", "bad_conv", "bad_json",
// "too_large", or SQLite's or the file system's own message.
//
// Every call blocks on the disk (and for up to 5 s on another connection's lock): run it on the
// blocking workers, never on a runtime thread or the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::local_store {

class Database;
class DatabaseLease;

inline constexpr std::int64_t kMaxConversationMessages = 10000;
inline constexpr std::size_t kMaxAppendManyBytes = 8388608;
inline constexpr std::uint32_t kMaxPageMessages = 200;
inline constexpr std::uint32_t kMaxSearchMessages = 80;

// Opens (creating the directory, file and tables when missing) a new connection to the database
// of `user`.
base::Result<Database> open_chats_db(const std::filesystem::path& data_dir, std::string_view user);
// <data dir>/chats/<user key>.db, or "bad_user".
base::Result<std::filesystem::path> chats_db_file(const std::filesystem::path& data_dir,
                                                  std::string_view user);
// A connection to the database of `user` from the store's connection cache.
base::Result<DatabaseLease> lease_chats_db(const std::filesystem::path& data_dir, std::string_view user);

// Stores `messages` into conversation `conv` (a normalised key) in one transaction, trims the
// conversation to its ceiling, and answers how many were new.
base::Result<std::uint32_t> insert_chat_trimmed(Database& db, const std::string& conv,
                                                const std::vector<base::Json>& messages);

// chat_append: true when stored, false when the conversation already held its id.
base::Result<bool> chat_append(const std::filesystem::path& data_dir, std::string_view user,
                               std::string_view conv, std::string_view msg);
// chat_append_many: `data` is a JSON array of messages; answers the number newly stored.
base::Result<std::uint32_t> chat_append_many(const std::filesystem::path& data_dir, std::string_view user,
                                             std::string_view conv, std::string_view data);

// chat_tail: JSON array text of the newest `limit` messages, oldest first.
base::Result<std::string> chat_tail(const std::filesystem::path& data_dir, std::string_view user,
                                    std::string_view conv, std::uint32_t limit);
// chat_before: the messages just before row index `before`, oldest first.
base::Result<std::string> chat_before(const std::filesystem::path& data_dir, std::string_view user,
                                      std::string_view conv, std::uint32_t before, std::uint32_t limit);
// chat_around: {"start": row index, "msgs": [...]} centred on the message `id`.
base::Result<std::string> chat_around(const std::filesystem::path& data_dir, std::string_view user,
                                      std::string_view conv, std::string_view id, std::uint32_t limit);
// chat_search: the newest messages whose text holds `q` (trimmed; letters without case; every
// character literal), oldest first. An empty `q` matches every message.
base::Result<std::string> chat_search(const std::filesystem::path& data_dir, std::string_view user,
                                      std::string_view conv, std::string_view q, std::uint32_t limit);

// chat_mark. With a non-empty `id`: that message gets "status" and "gramId" (written as a decimal
// string, so that no id is rounded in the page). With an empty `id`: the messages from `me` whose
// "gramId" (string or integer) equals `gram_id` and whose status is lower get `status`.
// True when at least one message changed.
base::Result<bool> chat_mark(const std::filesystem::path& data_dir, std::string_view user,
                             std::string_view conv, std::string_view id, std::uint64_t gram_id,
                             std::int64_t status, std::string_view me);

// A copy from `me` that is still "sending" (status 0).
struct SendingCopy {
  std::string conv;
  std::string id;
};
// The copies from `me` with status 0 made before `before_ms` (their "ts"), over every conversation.
base::Result<std::vector<SendingCopy>> chat_sending(const std::filesystem::path& data_dir,
                                                    std::string_view user, std::string_view me,
                                                    std::uint64_t before_ms);

// What became of the send of such a copy: sent with `gram_id`, or failed (0); `delivered` when its
// receipt came in already.
struct SettledCopy {
  SendingCopy copy;
  std::uint64_t gram_id = 0;
  bool delivered = false;
};
// The status a settled copy is stored with: 2 delivered, 1 sent, -1 failed.
std::int64_t settled_status(const SettledCopy& copy);
// Marks each copy delivered (2) or sent (1) with its gram id, or failed (-1, to be sent again), and answers
// the copies the store changed: one no longer stored (newer messages pushed it out meanwhile) is left out. A
// failing mark ends the marking; it is the answer only when nothing was changed before it.
base::Result<std::vector<SettledCopy>> chat_settle_marks(const std::filesystem::path& data_dir,
                                                         std::string_view user, std::string_view me,
                                                         const std::vector<SettledCopy>& copies);

// chat_open: {"v":2,"unread":{conv: n},"convos":{conv: {"count": n, "last": newest or null}}}.
base::Result<std::string> chat_open(const std::filesystem::path& data_dir, std::string_view user);

// chat_unread_save: replaces the unread counters with the positive integer members of the JSON
// object `data` whose names are valid conversation keys.
base::Status chat_unread_save(const std::filesystem::path& data_dir, std::string_view user,
                              std::string_view data);

// A gram id argument as the page sends it: a decimal string (the form that survives JavaScript)
// or a non-negative JSON integer. Nothing for anything else.
std::optional<std::uint64_t> gram_id_from_json(const base::Json& value);

}  // namespace app::local_store
