// The home node's social state, for the fake home node: channels with their subscribers and
// logs, the presence word of each identity, read markers, and group frames. Installed on a
// node, it answers "channel.create", "channel.list", "channel.sub", "channel.unsub",
// "channel.set_meta", "channel.publish" (the post goes to every subscriber as a channel frame),
// "channel.backfill", "presence.set", "presence.query", "read.mark", "read.list", and frames of
// kind 20 (kept, and answered with a receipt). The caller of a method is the frame's sender.
// Groups ("group.list", "group.create" and the other group operations: the creator owns the
// group; adding, kicking, renaming and the meta need the owner or an admin, promoting, demoting
// and dissolving the owner), each caller's roster ("roster.add", "roster.update",
// "roster.remove", "roster.list") and "invite.create" (completed with the node's own key as
// seed node and issuer, a random nonce and the node's signature) are kept here too.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_home_node.hpp"
#include "mesh/records.hpp"
#include "p2p/node_id.hpp"

namespace fakes {

class FakeSocialHub : public std::enable_shared_from_this<FakeSocialHub> {
 public:
  // `executor`: where the hub's pushes to subscribers run.
  static std::shared_ptr<FakeSocialHub> install(FakeHomeNode& node, boost::asio::any_io_executor executor);

  std::vector<mesh::Channel> channels() const;
  std::vector<mesh::ChannelMsg> channel_log(const p2p::NodeId& channel) const;
  std::string presence_of(const p2p::NodeId& identity) const;
  std::uint64_t read_mark_of(const p2p::NodeId& identity, const p2p::NodeId& conversation) const;
  std::vector<mesh::Gram> group_frames() const;
  std::vector<mesh::Group> groups() const;

  // Seeds groups ({"id", "name", "owner", "members", "admins", "topic"}, ids as hexadecimal),
  // channels ({"id", "name", "owner", "topic", "posts": [text, …]}) and presence words
  // ({id: word}) from the "groups", "channels" and "presence" members of `seed`. A group or
  // channel with "everyone": true takes in each caller of "group.list" or "channel.list" once as a
  // member or subscriber (a local node for trying the application out).
  void seed(const nlohmann::json& seed);

  // The next "roster.add" or "roster.update" is answered with `text` as its result in place of the
  // entry (which is still stored): a node that answers what it likes, a 100 000-level document say.
  void answer_next_roster_with(std::string text);

  // The next `count` "channel.publish" calls get no answer (the stream stays open until the
  // connection ends): a node that stalls. With `kept` each post is stored and handed to the
  // subscribers all the same (the node took it and only its answer was lost), else it is dropped.
  void leave_publishes_unanswered(int count, bool kept);

  FakeSocialHub(std::weak_ptr<FakeHomeNode> node, p2p::NodeId node_id, boost::asio::any_io_executor executor);

 private:
  struct ChannelState {
    mesh::Channel record;
    std::vector<p2p::NodeId> subscribers;
    std::vector<mesh::ChannelMsg> log;
    bool everyone = false;
    std::vector<p2p::NodeId> taken_in;  // callers subscribed once by `everyone`
  };

  FakeReply create(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply list(const mesh::Gram& frame);
  FakeReply subscribe(const mesh::Gram& frame, const mesh::Command& command, bool on);
  FakeReply set_meta(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply publish(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply backfill(const mesh::Command& command);
  FakeReply presence_set(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply presence_query(const mesh::Command& command);
  FakeReply read_mark(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply read_list(const mesh::Gram& frame);
  FakeReply group_frame(const mesh::Gram& frame);
  FakeReply group_list(const mesh::Gram& frame);
  FakeReply group_op(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply roster(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply invite_create(const mesh::Command& command);
  static void install_groups(FakeHomeNode& node, const std::weak_ptr<FakeSocialHub>& weak);
  ChannelState* find(const std::string& channel_id);

  const std::weak_ptr<FakeHomeNode> node_;
  const p2p::NodeId node_id_;
  const boost::asio::any_io_executor executor_;
  mutable std::mutex hub_lock;  // guards everything below
  std::vector<ChannelState> channels_;
  std::vector<std::string> open_groups_;  // ids of the groups that take in every caller
  std::vector<std::string> taken_in_;     // group id followed by caller, each taken in once
  std::map<p2p::NodeId, std::string> presence_;
  std::map<std::pair<p2p::NodeId, p2p::NodeId>, std::uint64_t> read_marks_;
  std::vector<mesh::Gram> group_frames_;
  std::vector<mesh::Group> groups_;
  // Each caller's roster entries, by id, in the order added.
  std::map<p2p::NodeId, std::vector<std::pair<std::string, nlohmann::json>>> rosters_;
  std::optional<std::string> next_roster_answer_;
  int unanswered_publishes_ = 0;
  bool unanswered_kept_ = false;
};

}  // namespace fakes
