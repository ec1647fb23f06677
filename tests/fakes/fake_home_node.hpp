// A stand-in for the home node: a p2p listener that speaks the mesh protocol (one
// request frame and one reply per client-opened stream, pushes on node-opened
// unidirectional streams). Tests script its answers per method and drive pushes,
// silence, closes and restarts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/records.hpp"
#include "p2p/endpoint.hpp"

namespace fakes {

// The node's answer to one call frame.
struct FakeReply {
  enum class Kind {
    Result,      // a kind-15 frame carrying `result`
    ErrorReply,  // payload "quorvel.v1/error" with `text`
    Frame,       // `frame` as it is
    RawBytes,    // `raw` written as they are, no framing
    Silent,      // no answer; the stream stays open until the connection ends
    Close,       // close the connection with code 0 and `text`
  };
  Kind kind = Kind::Result;
  mesh::CommandResult result;
  std::string text;
  mesh::Gram frame;
  base::Bytes raw;

  static FakeReply ok();
  static FakeReply refuse(std::string error);
  static FakeReply with_result(mesh::CommandResult result);
  static FakeReply error_reply(std::string text);
  static FakeReply with_frame(mesh::Gram frame);
  static FakeReply raw_bytes(base::Bytes raw);
  static FakeReply silent();
  static FakeReply close(std::string reason);
};

using MethodHandler = std::function<FakeReply(const mesh::Gram& frame, const mesh::Command& command)>;
// The node's answer to a frame that is not a call (a group message, for one).
using FrameHandler = std::function<FakeReply(const mesh::Gram& frame)>;

// Bytes of a framed Gram: 4-byte big-endian length and the body.
base::Bytes frame_bytes(const mesh::Gram& gram);
// A result frame (kind 15) from `from` naming `ref` as its call.
mesh::Gram result_frame(const p2p::NodeId& from, std::uint64_t ref, const mesh::CommandResult& result);
// A receipt (kind 11) from `from` naming `request` as the frame it answers.
mesh::Gram receipt_frame(const p2p::NodeId& from, const mesh::Gram& request);

class FakeHomeNode : public std::enable_shared_from_this<FakeHomeNode> {
 public:
  // Binds on loopback-reachable sockets and starts accepting.
  static boost::asio::awaitable<std::shared_ptr<FakeHomeNode>> start(crypto::Ed25519KeyPair key);
  // The same, with discovery services: the node publishes its signed address record
  // through them, so that it can be reached by its id alone.
  static boost::asio::awaitable<std::shared_ptr<FakeHomeNode>> start(crypto::Ed25519KeyPair key,
                                                                     p2p::DiscoverySettings discovery);

  const p2p::NodeId& node_id() const;
  // A signature by the node's own key (invites it completes).
  crypto::Ed25519Signature sign(base::ByteView message) const;
  // The node's address on 127.0.0.1 (changes after restart()).
  p2p::NodeAddress address() const;

  // Answers `method` with `handler` from now on. Built in: "device.hello" (accepts
  // unless the device is revoked: "device_revoked"), "directory.register" (ok),
  // "model.infer" (an empty ok acknowledgement); anything else: ok false, "unknown method".
  // A call whose receiver is another connected client and whose method has no handler is
  // forwarded to that client, and the caller gets an ok acknowledgement.
  void on(std::string method, MethodHandler handler);
  // Answers frames of `kind` (not calls or pings) with `handler` from now on, in place of
  // forwarding them to the client named as receiver.
  void on_frame(mesh::GramKind kind, FrameHandler handler);
  // Answers frames (not calls or pings) addressed to `receiver` with `handler` from now on, in
  // place of forwarding them: a stand-in for a client that is never connected itself.
  void on_frame_to(p2p::NodeId receiver, FrameHandler handler);
  // One result of a scattered answer: which of the call's results (from 0), pushed on the
  // connection accepted `on`.
  struct ScatteredResult {
    std::size_t index = 0;
    std::size_t on = 0;
  };
  // From now on the results (kind 15) forwarded to `receiver` are held per call and, once a call's
  // `order.size()` results are in, pushed one after another as `order` says: a node that spreads
  // one answer over a client's connections, out of order. A connection not there yet (a renewal's)
  // is waited for.
  void scatter_results_to(p2p::NodeId receiver, std::vector<ScatteredResult> order);
  void revoke_device(const p2p::NodeId& device);
  // What the node does once devices of an account are revoked or frozen, in the background: each
  // connected device of `account_devices` that is not revoked is pushed the device event
  // {"event":"revoked","device":<hex>,"by_node":<by_node>} for every revoked one, and each revoked
  // device's connection is closed with the reason "device_revoked".
  void announce_revoked(std::vector<p2p::NodeId> account_devices, std::vector<p2p::NodeId> revoked,
                        bool by_node);
  // From now on a frame (not a call, ping, bye or result) for a client that has no open connection
  // is kept for it when `holds` answers true for the receiver, and the sender answered with the
  // node's receipt; the client is handed what is kept for it, in order, once it connects again (as
  // a device of that identity or under that key). At most kHeldPerClient frames are kept for one
  // client; beyond them the sender is answered kHoldFullText, and for a receiver `holds` refuses
  // "peer offline".
  static constexpr std::size_t kHeldPerClient = 1000;
  static constexpr const char* kHoldFullText =
      "hold full: the node already keeps 1000 messages for the receiver until he is back";
  void hold_for_away(std::function<bool(const p2p::NodeId& receiver)> holds);
  // The frames kept for `receiver` now.
  std::size_t held_for(const p2p::NodeId& receiver) const;

  // Asked by the built-in "device.hello" before it accepts a certificate: a refusal text, or
  // nothing to accept (fake_device_registry.hpp keeps its devices this way).
  using HelloCheck = std::function<std::optional<std::string>(const mesh::DeviceCert& cert)>;
  void check_hello(HelloCheck check);

  // Whether `id` (a device key or, after its hello, an identity) has an open connection now.
  bool connected(const p2p::NodeId& id) const;

  // Every frame that clients sent, in arrival order, and the connection each came on (its place
  // in the order in which the node accepted connections, from 0).
  std::vector<mesh::Gram> received() const;
  std::vector<std::size_t> received_on() const;
  // How many client connections the node has accepted so far.
  std::size_t connections_accepted() const;
  std::vector<mesh::Command> received_commands() const;
  // Benchmarks that send many frames keep none of them (kept by default).
  void keep_received(bool keep);

  // Opens a unidirectional stream to the client known as `to` (its device key or, after
  // a hello, its identity) and writes the frame or the bytes.
  boost::asio::awaitable<base::Status> push(p2p::NodeId to, mesh::Gram gram);
  boost::asio::awaitable<base::Status> push_bytes(p2p::NodeId to, base::Bytes raw);
  // The same on the connection accepted `nth` (from 0), whoever it belongs to now.
  boost::asio::awaitable<base::Status> push_on(std::size_t nth, mesh::Gram gram);
  // `count` receipts pushed on that connection, each from the node (a client renews its connection
  // after a few pushes on it).
  boost::asio::awaitable<base::Status> push_receipts_on(std::size_t nth, int count);
  // Writes `partial` and holds the stream open without ending it, until stop().
  boost::asio::awaitable<base::Status> push_stalled(p2p::NodeId to, base::Bytes partial);
  // The same on the connection accepted `nth` (a push lost on a connection being replaced).
  boost::asio::awaitable<base::Status> push_stalled_on(std::size_t nth, base::Bytes partial);

  // The close reason of each client connection as the node sees it end, in order.
  boost::asio::awaitable<p2p::CloseReason> next_client_close();

  // Drops every packet in both directions while on.
  void go_silent(bool silent);
  // Closes every client connection with code 0 and `reason`.
  void close_all(std::string_view reason);
  // Closes the endpoint and binds it again under the same key (a new port).
  boost::asio::awaitable<void> restart();
  boost::asio::awaitable<void> stop();

  explicit FakeHomeNode(crypto::Ed25519KeyPair key, boost::asio::any_io_executor executor);
  ~FakeHomeNode();

 private:
  boost::asio::awaitable<void> bind_and_serve();
  boost::asio::awaitable<void> accept_loop(p2p::Endpoint endpoint);
  boost::asio::awaitable<void> serve_connection(p2p::Connection connection, std::size_t nth);
  boost::asio::awaitable<void> serve_stream(p2p::Connection connection, std::size_t nth,
                                            p2p::BiStream stream);
  struct StreamAnswer;
  StreamAnswer answer_stream(const p2p::Connection& connection, std::size_t nth, const base::Bytes& body);
  StreamAnswer stream_answer(const mesh::Gram& frame, FakeReply reply);
  // A frame for another connected client: passed on, then answered.
  boost::asio::awaitable<StreamAnswer> push_and_answer(std::unique_ptr<mesh::Gram> frame);
  boost::asio::awaitable<base::Status> push_via(p2p::Connection connection, base::Bytes raw);
  boost::asio::awaitable<base::Status> stall_via(p2p::Connection connection, base::Bytes partial);
  // The connection accepted `nth`, waited for a little as push_on() does.
  boost::asio::awaitable<std::optional<p2p::Connection>> arrived_at(std::size_t nth);
  boost::asio::awaitable<void> tell_revoked(std::shared_ptr<FakeHomeNode> self,
                                            std::vector<p2p::NodeId> account_devices,
                                            std::vector<p2p::NodeId> revoked, bool by_node);
  // Holds a result forwarded to a receiver whose results are scattered (true); once all of its
  // call's results are in, they and their order are given to push.
  bool scatters(const mesh::Gram& frame, std::vector<mesh::Gram>& ready, std::vector<ScatteredResult>& order);
  boost::asio::awaitable<void> push_scattered(std::vector<mesh::Gram> results,
                                              std::vector<ScatteredResult> order);
  // A call frame for another connected client whose method has no handler here.
  bool forwards_call(const mesh::Gram& frame) const;
  FakeReply answer(const p2p::Connection& connection, const mesh::Gram& frame);
  FakeReply answer_call(const p2p::Connection& connection, const mesh::Gram& frame);
  // The open connection to `id`: the newest of the identity's devices, else one made under that key.
  std::optional<p2p::Connection> connection_of(const p2p::NodeId& id) const;
  // Whether `id` ever connected (by its key or a hello).
  bool known_client(const p2p::NodeId& id) const;
  // Keeps `frame` for its receiver when the receiver is away and held for; false when it is not kept.
  enum class Hold { No, Kept, Full };
  Hold hold_if_away(const mesh::Gram& frame);
  // Hands `id` what is kept for it, in the background.
  void hand_over_held(const p2p::NodeId& id);
  boost::asio::awaitable<void> push_held(std::shared_ptr<FakeHomeNode> self, p2p::NodeId id);
  std::optional<p2p::Connection> opened_at(std::size_t nth) const;

  struct CloseFeed;

  crypto::Ed25519KeyPair key_;
  p2p::DiscoverySettings discovery_;
  std::unique_ptr<CloseFeed> closes_;
  mutable std::mutex state_lock;  // guards everything below
  std::optional<p2p::Endpoint> endpoint_;
  std::map<p2p::NodeId, p2p::Connection> clients_;
  // Every connection that said hello as an identity, oldest first.
  std::multimap<p2p::NodeId, p2p::Connection> hellos_;
  std::function<bool(const p2p::NodeId&)> holds_;
  std::map<p2p::NodeId, std::deque<mesh::Gram>> held_;
  std::set<p2p::NodeId> handing_over_;  // clients whose held frames are being pushed
  // Every open connection by its peer's key: a client that dialled along two paths at once
  // (direct and relayed) keeps one and closes the other, whichever was accepted last.
  std::multimap<p2p::NodeId, p2p::Connection> accepted_;
  std::map<std::string, MethodHandler> handlers_;
  std::map<int, FrameHandler> frame_handlers_;
  std::map<p2p::NodeId, FrameHandler> receiver_handlers_;
  struct Scatter {
    std::vector<ScatteredResult> order;
    std::map<std::uint64_t, std::vector<mesh::Gram>> held;  // by call
  };
  std::map<p2p::NodeId, Scatter> scatters_;
  HelloCheck hello_check_;
  std::set<p2p::NodeId> revoked_;
  std::vector<mesh::Gram> received_;
  std::vector<std::size_t> received_on_;
  // Every connection accepted, in order, while frames are kept.
  std::vector<p2p::Connection> opened_;
  std::size_t accepted_count_ = 0;
  bool keep_received_ = true;
  std::vector<p2p::SendStream> stalled_;
};

}  // namespace fakes
