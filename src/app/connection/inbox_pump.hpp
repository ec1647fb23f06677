// The inbox pump: turns the frames that the node pushes into events for the page
// (core://event, device://event, pair://event) and returns a receipt for every direct
// message from someone else.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/app_handle.hpp"
#include "app/connection/connection_state.hpp"
#include "base/json_fwd.hpp"
#include "mesh/records.hpp"
#include "mesh_client/mesh_client.hpp"

namespace app::connection {

inline constexpr std::string_view kReadMarkerTypeUrl = "quorvel.v1/read.marker";
inline constexpr std::string_view kGroupUpdatedTypeUrl = "quorvel.v1/group.updated";
inline constexpr std::string_view kDeviceEventTypeUrl = "quorvel.v1/device.event";
inline constexpr std::string_view kPairPrefix = "quorvel.v1/pair.";
inline constexpr std::string_view kPairRequestTypeUrl = "quorvel.v1/pair.request";

// The channel posts a pump has handed on, by channel and seq, with what each said (its sender and
// payload, hashed): a seq the node gives a second, different post is told in the log. The page keeps
// the first post of a seq.
class ChannelSeqs {
 public:
  // False when `gram` (a channel post) repeats the seq of another post.
  bool note(const mesh::Gram& gram);

 private:
  static constexpr std::size_t kKept = 4096;
  std::map<std::string, std::string> seen_;  // "<channel>:<seq>" -> digest
  std::deque<std::string> order_;
};

struct PumpInputs {
  AppHandle app;
  mesh_client::QueueReceiver<mesh::Gram> inbox;
  // For receipts, the close reason and the notes to self it sent; without one the pump only maps
  // frames to events.
  std::shared_ptr<mesh_client::MeshClient> client;
  p2p::NodeId node_id{};
  p2p::NodeId self_id{};
  // Fired by im_ready (or dropped by a newer connect); the pump waits at most
  // `gate_limit` for it.
  std::optional<SignalReceiver> start_gate;
  std::chrono::milliseconds gate_limit{8000};
  // Where each message event stays until the page has stored it; none in tests of the mapping alone.
  std::shared_ptr<HeldMessages> held = nullptr;
  // The first pause of the retry of events that wait for the disk.
  std::chrono::milliseconds disk_retry{kDiskRetryFirst};
  // The sends waiting for their receipts: a receipt that comes ends the follow of its message.
  std::shared_ptr<UnansweredSends> unanswered = nullptr;
  ChannelSeqs channel_seqs{};
  // Where the newest seq of each channel whose post comes is noted; none in tests of the mapping.
  std::shared_ptr<ChannelPosts> channel_posts = nullptr;
};

// The event payloads, exposed for their checks.
base::Json message_event(const mesh::Gram& gram);
base::Json receipt_event(const mesh::Gram& gram);
base::Json read_event(const mesh::ReadMarker& marker);
base::Json group_updated_event(std::string_view payload);

// A pushed JSON payload that must be an object (a pairing request, a device event), read by the
// strict reader with its nesting budget; anything else is refused with the reader's error.
base::JsonResult<base::Json> pushed_object(std::string_view payload);

// Runs until the inbox queue ends.
boost::asio::awaitable<void> connection_event_pump(PumpInputs inputs);

}  // namespace app::connection
