/*
 * Keeps bounded in-memory records of seen posts and of running publishes, all behind one mutex. A
 * publisher brackets its work with begin and end; after a lost answer, own_seen counts the
 * matching posts and others_like the publishes that may account for them. Each call locks on its
 * own, so two calls in a row are not one atomic step.
 */
#include "app/connection/channel_posts.hpp"

#include <algorithm>

namespace app::connection {

void ChannelPosts::note_seq(const p2p::NodeId& channel, std::uint64_t seq) {
  std::lock_guard guard(posts_lock_);
  auto it = newest_.find(channel);
  if (it != newest_.end()) {
    // A backfill can bring older posts after live ones: 9 followed by 7 stays 9.
    it->second = std::max(it->second, seq);
    return;
  }
  // A bound for a process that sees posts of very many channels: a forgotten channel is looked
  // for from its start, which costs more reads and loses nothing.
  if (newest_.size() >= kChannelsKept) newest_.erase(newest_.begin());
  newest_.emplace(channel, seq);
}

std::optional<std::uint64_t> ChannelPosts::newest(const p2p::NodeId& channel) const {
  std::lock_guard guard(posts_lock_);
  auto it = newest_.find(channel);
  if (it == newest_.end()) return std::nullopt;
  return it->second;
}

void ChannelPosts::note_own(const p2p::NodeId& channel, std::uint64_t seq, const std::string& body,
                            std::int64_t ts_ms) {
  // This must come before the guard below: note_seq takes the same mutex, which is not recursive.
  note_seq(channel, seq);
  std::lock_guard guard(posts_lock_);
  for (const OwnPost& post : own_) {
    // The same post can arrive live and again in a backfill; a second entry would inflate
    // own_seen.
    if (post.channel == channel && post.seq == seq) return;
  }
  if (own_.size() >= kOwnKept) own_.pop_front();
  own_.push_back(OwnPost{channel, seq, body, ts_ms});
}

std::size_t ChannelPosts::own_seen(const p2p::NodeId& channel, const std::string& body, std::uint64_t up_to,
                                   std::int64_t since_ms) const {
  std::lock_guard guard(posts_lock_);
  return static_cast<std::size_t>(std::ranges::count_if(own_, [&](const OwnPost& post) {
    return post.channel == channel && post.seq <= up_to && post.ts_ms >= since_ms && post.body == body;
  }));
}

std::uint64_t ChannelPosts::begin(const p2p::NodeId& channel, std::string body, std::int64_t now_ms) {
  std::lock_guard guard(posts_lock_);
  // A running publish has no end time and is never dropped here. One that ended at 10000 is still
  // kept at 70000 and goes at 70001.
  std::erase_if(publishes_, [now_ms](const auto& entry) {
    return entry.second.ended_ms && *entry.second.ended_ms + kRememberedMs < now_ms;
  });
  const std::uint64_t ticket = next_ticket_++;
  publishes_.emplace(ticket, Publish{channel, std::move(body), std::nullopt});
  return ticket;
}

void ChannelPosts::end(std::uint64_t ticket, std::int64_t now_ms) {
  std::lock_guard guard(posts_lock_);
  auto it = publishes_.find(ticket);
  // The entry is only stamped, not erased, because others_like still counts it for a while. An
  // unknown ticket is ignored.
  if (it != publishes_.end()) it->second.ended_ms = now_ms;
}

std::size_t ChannelPosts::others_like(std::uint64_t ticket, std::int64_t since_ms) const {
  std::lock_guard guard(posts_lock_);
  auto own = publishes_.find(ticket);
  if (own == publishes_.end()) return 0;
  std::size_t count = 0;
  for (const auto& [other, publish] : publishes_) {
    if (other == ticket || publish.channel != own->second.channel || publish.body != own->second.body)
      continue;
    // With `since_ms` 5000, a publish still running or ended at 5000 counts, and one ended at 4999
    // does not.
    if (!publish.ended_ms || *publish.ended_ms >= since_ms) ++count;
  }
  return count;
}

}  // namespace app::connection
