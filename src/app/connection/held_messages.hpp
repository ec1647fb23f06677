// The messages handed to the page that it has not stored yet. The page is what writes an incoming
// message into the chat store, while the node counts it delivered as soon as the pump has it (a direct
// message's receipt goes out first): a message that reaches a page that is dead or loading again would
// be gone. Each "message" event is held here from its emission until the page's chat store reports
// the message's id stored, and a page that starts again (im_ready) is handed every held event anew;
// the store answers a repeat as not new, so nothing is stored or counted twice.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_fwd.hpp"

namespace app::connection {

// Messages, and bytes of their events, held at most; beyond either the oldest is let go (and
// logged), so a page that never stores cannot make the hold grow without end.
inline constexpr std::size_t kMaxHeldMessages = 5000;
inline constexpr std::size_t kMaxHeldBytes = 64u << 20;

// The type of a streamed model answer's pieces: the page keeps only their last state and stores the
// whole answer once, so a piece is never held.
inline constexpr std::string_view kAgentDeltaTypeUrl = "quorvel.agent.delta.v1";

class HeldMessages {
 public:
  explicit HeldMessages(std::size_t limit = kMaxHeldMessages, std::size_t byte_limit = kMaxHeldBytes)
      : limit_(limit), byte_limit_(byte_limit) {}

  // A connect of the identity `owner` (its id in hexadecimal): what was held for another identity is
  // for another page's store, and is dropped.
  void begin(std::string_view owner);
  // Holds a "message" event (a payload of core://event) under its message id; a repeat of an id held
  // already changes nothing, and so does a streamed answer's piece.
  void hold(const base::Json& event);
  // The page stored (or already had) the message `id`; false when it was not held.
  bool release(std::string_view id);
  // Releases the id of every message in `messages` (a JSON array or one message object).
  void release_all(const base::Json& messages);
  // The held events, oldest first.
  std::vector<base::Json> events() const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string id;
    std::string event;  // the payload's JSON text
  };
  void drop_oldest();  // under held_lock_

  const std::size_t limit_;
  const std::size_t byte_limit_;
  mutable std::mutex held_lock_;  // guards owner_, order_, by_id_, bytes_
  std::size_t bytes_ = 0;
  std::string owner_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> by_id_;
};

// The message id of a "message" event, or "" when it has none.
std::string held_message_id(const base::Json& event);

}  // namespace app::connection
