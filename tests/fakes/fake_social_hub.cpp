/*
 * Answers social commands for a fake home node from memory: handlers registered on the node parse
 * a command, read or change the hub's state under one mutex, and hand back a reply. Where the
 * caller matters, it is read from the frame's sender and not from the command's params. A
 * published post goes further than its reply: it is logged under the lock, then pushed through the
 * node to the subscribers once the lock is released. The accessors return copies, so a test can
 * inspect the state while handlers run.
 */
#include "fakes/fake_social_hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/clock.hpp"
#include "base/encoding.hpp"

namespace fakes {

namespace fake_social_hub_detail {

// The size check keeps the copy inside the fixed-size id. A string of any other length is not
// reported as an error, so a handler that needs a real id checks the length itself, as create and
// read_mark do.
p2p::NodeId key_of(const std::string& bytes) {
  p2p::NodeId id{};
  if (bytes.size() == id.size()) std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

std::string bytes_of(const p2p::NodeId& id) { return std::string(base::as_text(id)); }

FakeReply ok_with(std::string type_url, std::string value) {
  mesh::CommandResult result;
  result.set_ok(true);
  result.mutable_result()->set_type_url(std::move(type_url));
  result.mutable_result()->set_value(std::move(value));
  return FakeReply::with_result(std::move(result));
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(base::now_unix_millis()); }

// False means that the bytes do not parse as the record. True does not prove that a given field
// was sent, so callers still check id lengths or look the channel up.
template <class Record>
bool parse_params(const mesh::Command& command, Record& out) {
  return out.ParseFromString(command.params().value());
}

}  // namespace fake_social_hub_detail

// The handlers hold the hub only weakly, so the caller must keep the returned pointer for as long
// as the hub should answer. Once it is dropped, commands are refused and group frames get an error
// reply.
std::shared_ptr<FakeSocialHub> FakeSocialHub::install(FakeHomeNode& node,
                                                      boost::asio::any_io_executor executor) {
  // The node must already be owned by a shared_ptr: otherwise weak_from_this is empty, and the hub
  // can neither push posts nor ask for connections.
  auto hub = std::make_shared<FakeSocialHub>(node.weak_from_this(), node.node_id(), std::move(executor));
  std::weak_ptr<FakeSocialHub> weak = hub;
  // Wraps a member in a handler that first locks the weak pointer, so the hub stays alive for the
  // whole call. The node reference is used only while registering; the handler itself captures
  // just the weak pointer and the member, both by value.
  const auto bind = [&node, weak](const char* method, auto member) {
    node.on(method, [weak, member](const mesh::Gram& frame, const mesh::Command& command) {
      auto self = weak.lock();
      if (!self) return FakeReply::refuse("node is shutting down");
      return member(*self, frame, command);
    });
  };
  using F = const mesh::Gram&;
  using C = const mesh::Command&;
  bind("channel.create", [](FakeSocialHub& h, F f, C c) { return h.create(f, c); });
  bind("channel.list", [](FakeSocialHub& h, F f, C) { return h.list(f); });
  bind("channel.sub", [](FakeSocialHub& h, F f, C c) { return h.subscribe(f, c, true); });
  bind("channel.unsub", [](FakeSocialHub& h, F f, C c) { return h.subscribe(f, c, false); });
  bind("channel.set_meta", [](FakeSocialHub& h, F f, C c) { return h.set_meta(f, c); });
  bind("channel.publish", [](FakeSocialHub& h, F f, C c) { return h.publish(f, c); });
  bind("channel.backfill", [](FakeSocialHub& h, F, C c) { return h.backfill(c); });
  bind("presence.set", [](FakeSocialHub& h, F f, C c) { return h.presence_set(f, c); });
  bind("presence.query", [](FakeSocialHub& h, F, C c) { return h.presence_query(c); });
  bind("read.mark", [](FakeSocialHub& h, F f, C c) { return h.read_mark(f, c); });
  bind("read.list", [](FakeSocialHub& h, F f, C) { return h.read_list(f); });
  install_groups(node, weak);
  node.on_frame(mesh::GramKind::GroupMessage, [weak](const mesh::Gram& frame) {
    auto self = weak.lock();
    if (!self) return FakeReply::error_reply("node is shutting down");
    return self->group_frame(frame);
  });
  return hub;
}

FakeSocialHub::FakeSocialHub(std::weak_ptr<FakeHomeNode> node, p2p::NodeId node_id,
                             boost::asio::any_io_executor executor)
    : node_(std::move(node)), node_id_(node_id), executor_(std::move(executor)) {}

// Call with hub_lock held, and use the pointer only under that same lock: adding a channel can
// reallocate the vector and leave it dangling.
FakeSocialHub::ChannelState* FakeSocialHub::find(const std::string& channel_id) {
  for (ChannelState& c : channels_) {
    if (c.record.channel_id() == channel_id) return &c;
  }
  return nullptr;
}

std::vector<mesh::Channel> FakeSocialHub::channels() const {
  std::lock_guard lock(hub_lock);
  std::vector<mesh::Channel> out;
  for (const ChannelState& c : channels_) out.push_back(c.record);
  return out;
}

std::vector<mesh::ChannelMsg> FakeSocialHub::channel_log(const p2p::NodeId& channel) const {
  std::lock_guard lock(hub_lock);
  for (const ChannelState& c : channels_) {
    if (c.record.channel_id() == fake_social_hub_detail::bytes_of(channel)) return c.log;
  }
  return {};
}

std::string FakeSocialHub::presence_of(const p2p::NodeId& identity) const {
  std::lock_guard lock(hub_lock);
  auto it = presence_.find(identity);
  return it == presence_.end() ? std::string() : it->second;
}

// Zero stands both for a conversation never marked and for one marked at 0.
std::uint64_t FakeSocialHub::read_mark_of(const p2p::NodeId& identity,
                                          const p2p::NodeId& conversation) const {
  std::lock_guard lock(hub_lock);
  auto it = read_marks_.find({identity, conversation});
  return it == read_marks_.end() ? 0 : it->second;
}

std::vector<mesh::Gram> FakeSocialHub::group_frames() const {
  std::lock_guard lock(hub_lock);
  return group_frames_;
}

FakeReply FakeSocialHub::create(const mesh::Gram& frame, const mesh::Command& command) {
  using namespace fake_social_hub_detail;
  mesh::ChannelOp op;
  if (!parse_params(command, op) || op.channel_id().size() != 32) return FakeReply::refuse("bad channel op");
  if (op.channel_key().size() != 32) return FakeReply::refuse("channel key missing");
  std::lock_guard lock(hub_lock);
  // The lookup and the push_back below share one lock, so two calls with the same id cannot both
  // succeed.
  if (find(op.channel_id())) return FakeReply::refuse("channel exists");
  ChannelState state;
  state.record.set_channel_id(op.channel_id());
  state.record.set_name(op.name());
  state.record.set_owner(frame.sender());
  state.record.set_created_at(now_ms());
  state.record.set_topic(op.topic());
  state.record.set_avatar_url(op.avatar());
  state.record.set_home_node(bytes_of(node_id_));
  state.record.set_pub_policy(mesh::PubPolicy::OWNER_ONLY);
  // The owner starts as a subscriber, so the new channel shows up in the owner's own list and the
  // owner's posts are pushed back to them too.
  state.subscribers.push_back(key_of(frame.sender()));
  channels_.push_back(std::move(state));
  return FakeReply::ok();
}

FakeReply FakeSocialHub::list(const mesh::Gram& frame) {
  using namespace fake_social_hub_detail;
  const p2p::NodeId caller = key_of(frame.sender());
  mesh::ChannelList out;
  std::lock_guard lock(hub_lock);
  for (ChannelState& c : channels_) {
    // The caller is noted in taken_in as well as in subscribers, so the automatic subscription
    // happens once. Someone who lists, unsubscribes and lists again stays unsubscribed, because
    // the second list finds them in taken_in.
    if (c.everyone && std::ranges::find(c.taken_in, caller) == c.taken_in.end()) {
      c.taken_in.push_back(caller);
      if (std::ranges::find(c.subscribers, caller) == c.subscribers.end()) c.subscribers.push_back(caller);
    }
    if (std::ranges::find(c.subscribers, caller) != c.subscribers.end()) *out.add_channels() = c.record;
  }
  return ok_with("quorvel.v1.ChannelList", out.SerializeAsString());
}

// Serves both directions and may be repeated: subscribing twice keeps one entry and unsubscribing
// a stranger changes nothing, both answered with ok. Single entries matter, since publish pushes
// once per entry and the erase removes just one.
FakeReply FakeSocialHub::subscribe(const mesh::Gram& frame, const mesh::Command& command, bool on) {
  using namespace fake_social_hub_detail;
  mesh::ChannelOp op;
  if (!parse_params(command, op)) return FakeReply::refuse("bad channel op");
  const p2p::NodeId caller = key_of(frame.sender());
  std::lock_guard lock(hub_lock);
  ChannelState* channel = find(op.channel_id());
  if (!channel) return FakeReply::refuse("no such channel");
  auto it = std::ranges::find(channel->subscribers, caller);
  if (on && it == channel->subscribers.end()) channel->subscribers.push_back(caller);
  if (!on && it != channel->subscribers.end()) channel->subscribers.erase(it);
  return FakeReply::ok();
}

FakeReply FakeSocialHub::set_meta(const mesh::Gram& frame, const mesh::Command& command) {
  using namespace fake_social_hub_detail;
  mesh::ChannelOp op;
  if (!parse_params(command, op)) return FakeReply::refuse("bad channel op");
  std::lock_guard lock(hub_lock);
  ChannelState* channel = find(op.channel_id());
  if (!channel) return FakeReply::refuse("no such channel");
  if (channel->record.owner() != frame.sender()) return FakeReply::refuse("not the owner");
  // An empty name keeps the old one, but topic, avatar and cover are overwritten even when empty.
  // A caller changing one of them has to send the others again.
  if (!op.name().empty()) channel->record.set_name(op.name());
  channel->record.set_topic(op.topic());
  channel->record.set_avatar_url(op.avatar());
  channel->record.set_cover_url(op.cover());
  return FakeReply::ok();
}

// Checks, logs and copies the subscriber list under the lock, then pushes outside it. The reply
// does not wait for the pushes, so ok means that the post was logged, not that it was delivered.
FakeReply FakeSocialHub::publish(const mesh::Gram& frame, const mesh::Command& command) {
  using namespace fake_social_hub_detail;
  mesh::ChannelPub pub;
  if (!parse_params(command, pub)) return FakeReply::refuse("bad channel post");
  mesh::Gram post;
  std::vector<p2p::NodeId> to;
  bool answered = true;
  {
    std::lock_guard lock(hub_lock);
    // The count drops before the channel and owner checks, so a publish that would be refused uses
    // one up as well; one that fails to parse does not. After a count of 2 with kept false, two
    // posts vanish without an answer and the third is handled normally. With kept true the call
    // goes on, and a refusal is still sent as one.
    if (unanswered_publishes_ > 0) {
      --unanswered_publishes_;
      answered = false;
      if (!unanswered_kept_) return FakeReply::silent();
    }
    ChannelState* channel = find(pub.channel_id());
    if (!channel) return FakeReply::refuse("no such channel");
    const bool owner = channel->record.owner() == frame.sender();
    if (!owner && channel->record.pub_policy() == mesh::PubPolicy::OWNER_ONLY) {
      return FakeReply::refuse("only the owner may publish");
    }
    mesh::ChannelMsg msg;
    msg.set_channel_id(pub.channel_id());
    msg.set_sender(frame.sender());
    // Numbers run from 1 without gaps, as the log is only appended to: with three posts logged,
    // the next gets 4. Backfill derives its next_seq the same way, so the two must change
    // together.
    msg.set_seq(channel->log.size() + 1);
    msg.set_ts(now_ms());
    msg.set_body(pub.body());
    channel->log.push_back(msg);
    to = channel->subscribers;

    // The pushed frame repeats the log entry's number and time, so a subscriber can match a live
    // post with the same one from backfill. The receiver is the channel, while the subscriber's id
    // is given only to push.
    post.set_version(1);
    post.set_kind(mesh::GramKind::ChannelMessage);
    post.set_gram_id(msg.seq());
    post.set_sender(frame.sender());
    post.set_receiver(pub.channel_id());
    post.set_timestamp_ms(msg.ts());
    post.mutable_payload()->set_type_url("quorvel.v1/text");
    post.mutable_payload()->set_value(pub.body());
  }
  if (auto node = node_.lock()) {
    for (const p2p::NodeId& id : to) {
      // The lambda owns its copies of the node pointer, id and post, because the coroutine can run
      // after this method has returned. One coroutine per subscriber keeps a slow push from
      // delaying the others.
      boost::asio::co_spawn(
          executor_,
          [node, id, post]() -> boost::asio::awaitable<void> { (void)co_await node->push(id, post); },
          boost::asio::detached);
    }
  }
  return answered ? FakeReply::ok() : FakeReply::silent();
}

void FakeSocialHub::leave_publishes_unanswered(int count, bool kept) {
  std::lock_guard lock(hub_lock);
  unanswered_publishes_ = count;
  unanswered_kept_ = kept;
}

// Returns the posts numbered above since_seq. With three posts and since_seq 1 it sends 2 and 3,
// with next_seq 4; a caller that is up to date gets no posts but the same next_seq.
FakeReply FakeSocialHub::backfill(const mesh::Command& command) {
  using namespace fake_social_hub_detail;
  mesh::ChannelBackfillReq req;
  if (!parse_params(command, req)) return FakeReply::refuse("bad backfill");
  std::lock_guard lock(hub_lock);
  ChannelState* channel = find(req.channel_id());
  if (!channel) return FakeReply::refuse("no such channel");
  mesh::ChannelLog out;
  for (const mesh::ChannelMsg& msg : channel->log) {
    if (msg.seq() > req.since_seq()) *out.add_msgs() = msg;
  }
  out.set_next_seq(channel->log.size() + 1);
  return ok_with("quorvel.v1.ChannelLog", out.SerializeAsString());
}

FakeReply FakeSocialHub::presence_set(const mesh::Gram& frame, const mesh::Command& command) {
  using namespace fake_social_hub_detail;
  std::lock_guard lock(hub_lock);
  presence_[key_of(frame.sender())] = command.params().value();
  return FakeReply::ok();
}

// A word set with "presence.set" (or seeded) is answered as it is; an identity that set none is
// "online" while it is connected (a served model's gateway, say), else "offline".
FakeReply FakeSocialHub::presence_query(const mesh::Command& command) {
  // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
  // it ends in the empty answer below. The contains check must precede the indexing, since a const
  // object cannot be indexed by a missing key.
  const nlohmann::json params = nlohmann::json::parse(command.params().value(), nullptr, false);
  nlohmann::json out = nlohmann::json::object();
  if (!params.is_object() || !params.contains("ids") || !params["ids"].is_array())
    return fake_social_hub_detail::ok_with("text/plain", out.dump());
  std::vector<std::pair<std::string, p2p::NodeId>> unset;
  {
    std::lock_guard lock(hub_lock);
    for (const auto& id : params["ids"]) {
      if (!id.is_string()) continue;
      auto key = base::hex_decode(id.get<std::string>());
      // Set before the id is checked, so a string that is not the hex of 32 bytes still gets an
      // answer. Entries that are not strings are left out.
      out[id.get<std::string>()] = "offline";
      if (!key || key->size() != 32) continue;
      const p2p::NodeId identity = fake_social_hub_detail::key_of(std::string(base::as_text(*key)));
      auto it = presence_.find(identity);
      if (it != presence_.end())
        out[id.get<std::string>()] = it->second;
      else
        unset.emplace_back(id.get<std::string>(), identity);
    }
  }
  // The node's connections are asked outside the hub's lock.
  if (auto node = node_.lock()) {
    // Only identities without a stored word reach this loop, so a word that was set wins over the
    // connection state. If the node is gone, they stay offline.
    for (const auto& [id, identity] : unset) {
      if (node->connected(identity)) out[id] = "online";
    }
  }
  return fake_social_hub_detail::ok_with("text/plain", out.dump());
}

FakeReply FakeSocialHub::read_mark(const mesh::Gram& frame, const mesh::Command& command) {
  using namespace fake_social_hub_detail;
  mesh::ReadMarker marker;
  if (!parse_params(command, marker) || marker.conversation().size() != 32)
    return FakeReply::refuse("bad marker");
  std::lock_guard lock(hub_lock);
  std::uint64_t& kept = read_marks_[{key_of(frame.sender()), key_of(marker.conversation())}];
  // Markers only move forward: after 5000, a late 3000 leaves 5000 in place. A first marker starts
  // from the 0 that the map inserts.
  kept = std::max(kept, marker.read_up_to_ms());
  return FakeReply::ok();
}

FakeReply FakeSocialHub::read_list(const mesh::Gram& frame) {
  using namespace fake_social_hub_detail;
  const p2p::NodeId caller = key_of(frame.sender());
  mesh::ReadMarkerList out;
  std::lock_guard lock(hub_lock);
  // The map is keyed by caller and conversation together, so other callers' markers are skipped
  // here.
  for (const auto& [key, ms] : read_marks_) {
    if (key.first != caller) continue;
    mesh::ReadMarker* marker = out.add_markers();
    marker->set_conversation(bytes_of(key.second));
    marker->set_read_up_to_ms(ms);
  }
  return ok_with("quorvel.v1.ReadMarkerList", out.SerializeAsString());
}

// Keeps the frame for group_frames and answers with a receipt made out in the node's id. The
// frame's content is not examined.
FakeReply FakeSocialHub::group_frame(const mesh::Gram& frame) {
  {
    std::lock_guard lock(hub_lock);
    group_frames_.push_back(frame);
  }
  return FakeReply::with_frame(receipt_frame(node_id_, frame));
}

}  // namespace fakes
