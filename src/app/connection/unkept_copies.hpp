// The user's own copies that the chat store could not keep (a full disk). The page sends no such
// copy (nothing reaches the peer that the user's history lacks) and shows it failed with 重试; kept
// here, a page that opens the conversation again, or a page loaded again, still has it: the
// history's newest page (chat_tail) hands it back after the stored rows, failed and marked
// "unkept", so that 重试 stores it before it sends it. Held in memory only, as the disk refuses
// them; a copy goes once the store keeps it, or once it is sent all the same (it is no failed send
// then), and all of them with the process.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace app::connection {

// Copies held at most, over every conversation; beyond it the oldest is let go (and logged).
inline constexpr std::size_t kMaxUnkeptCopies = 500;

class UnkeptCopies {
 public:
  explicit UnkeptCopies(std::size_t limit = kMaxUnkeptCopies) : limit_(limit) {}

  // The store refused to keep `msg` (the JSON text of one message) in `conv` of `user`, on the
  // disk: held when it is the user's own copy about to be sent (status 0) with an id.
  void refused(std::string_view user, std::string_view conv, std::string_view msg);
  // The store has `messages` (a JSON text of one message or an array of them): their copies go.
  void stored(std::string_view user, std::string_view conv, std::string_view messages);
  // The copy `local_id` is being sent: it is no failed send any more.
  void sending(std::string_view local_id);
  // The copies held for `conv` of `user`, oldest first, each failed (status -1) and "unkept".
  std::vector<base::Json> copies(std::string_view user, std::string_view conv) const;
  std::size_t size() const;

 private:
  struct Copy {
    std::string user;  // normalised keys
    std::string conv;
    std::string id;
    std::string msg;  // the JSON text the page gave
  };
  void forget(const std::string& user, const std::string& conv, const std::string& id);  // under lock_

  const std::size_t limit_;
  mutable std::mutex lock_;  // guards copies_
  std::list<Copy> copies_;
};

// The newest page of a conversation as chat_tail answers it (a JSON array text) with the copies
// held for it after the stored rows; the text as it was when nothing is held or it does not parse.
std::string tail_with_unkept(std::string tail, const std::vector<base::Json>& copies);

}  // namespace app::connection
