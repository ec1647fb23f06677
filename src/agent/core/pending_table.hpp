// The table behind the pending-questions and pending-forms registries: request id to the owning
// session, what was asked and the sending end of its reply channel, behind one lock; and the guard
// that takes a waiting side's entry out when the wait is left.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/core/reply_channel.hpp"

namespace agent {

// Removes its request from its registry when released or dropped, without a reply.
class PendingGuard {
 public:
  PendingGuard() = default;
  explicit PendingGuard(std::move_only_function<void()> remove) : remove_(std::move(remove)) {}
  PendingGuard(PendingGuard&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
  PendingGuard& operator=(PendingGuard&& other) noexcept {
    if (this != &other) {
      release();
      remove_ = std::exchange(other.remove_, nullptr);
    }
    return *this;
  }
  ~PendingGuard() { release(); }

  void release() {
    if (auto remove = std::exchange(remove_, nullptr)) remove();
  }

 private:
  std::move_only_function<void()> remove_;
};

template <class Payload>
struct PendingTable {
  struct Entry {
    std::string session_id;
    Payload payload;
    ReplySender reply;
  };

  std::mutex lock;
  std::unordered_map<std::string, Entry> entries;

  // Under `lock`: drops the entries whose waiting side has gone, without a reply.
  void purge() {
    std::erase_if(entries, [](const auto& item) { return item.second.reply.receiver_gone(); });
  }

  // Under `lock`, after purge().
  bool holds_session(std::string_view session_id) const {
    for (const auto& [id, entry] : entries)
      if (entry.session_id == session_id) return true;
    return false;
  }

  // Under `lock`: files a new entry under `request_id`.
  ReplyReceiver insert(const std::string& request_id, std::string session_id, Payload payload) {
    auto [sender, receiver] = make_reply_channel();
    entries.insert_or_assign(request_id, Entry{std::move(session_id), std::move(payload), std::move(sender)});
    return std::move(receiver);
  }

  // Under `lock`: the entry under `request_id` when it is filed and owned by `session_id`.
  Entry* owned(const std::string& request_id, std::string_view session_id) {
    const auto found = entries.find(request_id);
    if (found == entries.end() || found->second.session_id != session_id) return nullptr;
    return &found->second;
  }

  // Takes the entry out and sends the reply, still under `lock`; true when a waiting side got it.
  bool resolve(const std::string& request_id, InteractionReply reply) {
    const auto found = entries.find(request_id);
    if (found == entries.end()) return false;
    ReplySender sender = std::move(found->second.reply);
    entries.erase(found);
    return sender.send(std::move(reply));
  }

  void remove(const std::string& request_id) {
    std::lock_guard hold(lock);
    entries.erase(request_id);
  }

  // Copies of the live entries (of one session when given), after a purge, in one hold.
  template <class Info, class Make>
  std::vector<Info> list(const std::optional<std::string>& session_id, Make make) {
    std::lock_guard hold(lock);
    purge();
    std::vector<Info> out;
    for (const auto& [id, entry] : entries)
      if (!session_id || entry.session_id == *session_id) out.push_back(make(id, entry));
    return out;
  }
};

// The guard of `request_id` in `table`.
template <class Payload>
PendingGuard pending_guard(const std::shared_ptr<PendingTable<Payload>>& table, std::string request_id) {
  return PendingGuard([table, id = std::move(request_id)] { table->remove(id); });
}

}  // namespace agent
