// What this process knows of the channels' posts for a publisher whose post got no answer: the
// newest seq seen of each channel (live or in a backfill) and the publishes running now or ended
// moments ago. After its reconnect a publish looks on the node for the post its first attempt may
// have left there before sending it again.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "p2p/node_id.hpp"

namespace app::connection {

class ChannelPosts {
 public:
  // A publish that ended this long ago is no longer counted by others_like().
  static constexpr std::int64_t kRememberedMs = 60000;

  // `seq` of `channel` was seen: the newest is kept.
  void note_seq(const p2p::NodeId& channel, std::uint64_t seq);
  // The newest seq seen of `channel`, if any.
  std::optional<std::uint64_t> newest(const p2p::NodeId& channel) const;
  // A post of this identity seen (its seq noted too): it stands for one of the publishes that
  // made it, counted by own_seen().
  void note_own(const p2p::NodeId& channel, std::uint64_t seq, const std::string& body, std::int64_t ts_ms);
  // How many own posts of `body` to `channel` were seen at or below `up_to` and made at or after
  // `since_ms`.
  std::size_t own_seen(const p2p::NodeId& channel, const std::string& body, std::uint64_t up_to,
                       std::int64_t since_ms) const;

  // A publish of `body` to `channel` starts at `now_ms`: its ticket for end() and others_like().
  std::uint64_t begin(const p2p::NodeId& channel, std::string body, std::int64_t now_ms);
  void end(std::uint64_t ticket, std::int64_t now_ms);
  // How many other publishes of the same body to the same channel were running at or after
  // `since_ms`, whatever became of them: posts of this process the node may hold beside the
  // ticket's own.
  std::size_t others_like(std::uint64_t ticket, std::int64_t since_ms) const;

 private:
  struct Publish {
    p2p::NodeId channel{};
    std::string body;
    std::optional<std::int64_t> ended_ms;
  };
  static constexpr std::size_t kChannelsKept = 4096;
  static constexpr std::size_t kOwnKept = 256;
  struct OwnPost {
    p2p::NodeId channel{};
    std::uint64_t seq = 0;
    std::string body;
    std::int64_t ts_ms = 0;
  };

  mutable std::mutex posts_lock_;  // guards everything below
  std::map<p2p::NodeId, std::uint64_t> newest_;
  std::map<std::uint64_t, Publish> publishes_;
  std::deque<OwnPost> own_;  // the newest last
  std::uint64_t next_ticket_ = 1;
};

}  // namespace app::connection
