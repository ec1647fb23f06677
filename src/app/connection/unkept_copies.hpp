// The user's own copies that the chat store could not keep (a full disk). The page sends no such
// copy (nothing reaches the peer that the user's history lacks) and shows it failed with 重试; kept
// here, a page that opens the conversation again, or a page loaded again, still has it: the
// history's newest page (chat_tail) hands it back after the stored rows, failed and marked
// "unkept", so that 重试 stores it before it sends it. A copy sent all the same (the delegate answers
// whether its copy was stored or not, and a model conversation's copy is stored as sent) is no
// failed send: it stays, as what its send became, until the store keeps it; the retry of what waits
// for the disk (HeldMessages) stores it once the disk takes writes again. Held in memory only, as
// the disk refuses them; a copy goes once the store keeps it, and all of them with the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // a copy holds its message

#include "base/json_fwd.hpp"

namespace app::connection {

// Copies held at most, over every conversation; beyond it the oldest is let go (and logged).
inline constexpr std::size_t kMaxUnkeptCopies = 500;

// A copy that was sent and is still to be stored, as the store is to keep it.
struct CopyToStore {
  std::string user;  // normalised keys
  std::string conv;
  std::string id;
  std::uint64_t gram_id = 0;
  base::Json msg;  // with its status (1) and gram id
};

class UnkeptCopies {
 public:
  explicit UnkeptCopies(std::size_t limit = kMaxUnkeptCopies) : limit_(limit) {}

  // The store refused to keep `msg` (the JSON text of one message) in `conv` of `user`, on the
  // disk: held when it is the user's own copy with an id and a status, failed when it was about to
  // be sent (status 0), as it is when sent already (status 1 or more). True when it was sent
  // already: it waits for the store.
  bool refused(std::string_view user, std::string_view conv, std::string_view msg);
  // The store has `messages` (a JSON text of one message or an array of them): their copies go.
  void stored(std::string_view user, std::string_view conv, std::string_view messages);
  // The copy `local_id` is being sent: it is no failed send while its send runs.
  void sending(std::string_view local_id);
  // Its send ended with `gram_id` (0: it failed, and it is failed again). True when it was held
  // and is sent now: it waits for the store.
  bool sent(std::string_view local_id, std::uint64_t gram_id);
  // The copies held for `conv` of `user`, oldest first, each "unkept" (not among the stored rows)
  // and as its send stands: failed (status -1), sending (0), or sent (its status and gram id).
  std::vector<base::Json> copies(std::string_view user, std::string_view conv) const;
  // The newest copy held for each conversation of `user`, by its normalised key, as copies() has it.
  std::map<std::string, base::Json> newest(std::string_view user) const;
  // The copies sent and still to be stored, oldest first.
  std::vector<CopyToStore> to_store() const;
  std::size_t waiting_to_store() const;
  std::size_t size() const;

 private:
  enum class Send { Failed, Sending, Sent };
  struct Copy {
    std::string user;  // normalised keys
    std::string conv;
    std::string id;
    std::string msg;  // the JSON text the page gave
    Send send = Send::Failed;
    std::uint64_t gram_id = 0;
    std::int64_t status = -1;  // what a sent copy shows
  };
  static base::Json shown(const Copy& copy);
  void forget(const std::string& user, const std::string& conv, const std::string& id);  // under lock_

  const std::size_t limit_;
  mutable std::mutex lock_;  // guards copies_
  std::list<Copy> copies_;
};

// The newest page of a conversation as chat_tail answers it (a JSON array text) with the copies
// held for it after the stored rows; the text as it was when nothing is held or it does not parse.
std::string tail_with_unkept(std::string tail, const std::vector<base::Json>& copies);

// The conversations' index as chat_open answers it (a JSON object text) with each conversation's
// newest held copy as its last message where it is newer than the stored one; the text as it was
// when nothing is held or it does not parse.
std::string index_with_unkept(std::string index, const std::map<std::string, base::Json>& newest);

}  // namespace app::connection
