/*
 * Runs a mesh node in the test process: it accepts connections, reads one frame from each stream
 * and answers it, passes it to another client or holds it for one that is away. Control goes from
 * accept_loop to serve_connection to serve_stream, each spawning the next; answer_stream then
 * decides without suspending, and push_and_answer does the part that has to wait. Tests steer the
 * outcome with handlers that return a FakeReply, which stream_answer turns into bytes or an
 * action. The tables of clients, handlers and kept frames are shared under state_lock, which is
 * released before handlers run and before a coroutine waits.
 */
#include "fakes/fake_home_node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_home_node_detail.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh/identity_codec.hpp"
#include "p2p/endpoint_bind.hpp"

namespace fakes {

namespace asio = boost::asio;

namespace fake_home_node_detail {

constexpr std::size_t kFrameLimit = 4194304;

// What a reply of the node's answers with may put on an arena of the stack (the frame, its payload
// and the handles of their texts), and what the frame it answers may.
constexpr std::size_t kFrameArenaBytes = 1024;

// Fills a frame the caller already owns, so that stream_answer can use one placed on its arena.
// The caller finds its answer by ref_gram_id, the id of its own request.
void fill_reply_frame(mesh::Gram& reply, const p2p::NodeId& from, const mesh::Gram& request,
                      mesh::GramKind kind) {
  reply.set_version(1);
  reply.set_kind(kind);
  reply.set_gram_id(1);
  reply.set_ref_gram_id(request.gram_id());
  reply.set_sender(std::string(base::as_text(from)));
  reply.set_receiver(request.sender());
  reply.set_timestamp_ms(static_cast<std::uint64_t>(base::now_unix_millis()));
}

mesh::Gram reply_frame(const p2p::NodeId& from, const mesh::Gram& request, mesh::GramKind kind) {
  mesh::Gram reply;
  fill_reply_frame(reply, from, request, kind);
  return reply;
}

// Reports that the request itself could not be served: the payload is plain text under the error
// type, where a method's refusal is a CommandResult. For a request that could not be decoded, pass
// an empty frame; the reference is then 0 and the receiver empty.
mesh::Gram error_frame(const p2p::NodeId& from, const mesh::Gram& request, const std::string& text) {
  mesh::Gram reply = reply_frame(from, request, mesh::GramKind::RpcResponse);
  reply.mutable_payload()->set_type_url("quorvel.v1/error");
  reply.mutable_payload()->set_value(text);
  return reply;
}

}  // namespace fake_home_node_detail

FakeReply FakeReply::ok() {
  mesh::CommandResult result;
  result.set_ok(true);
  return with_result(std::move(result));
}

// The method ran and said no: the caller gets a well-formed CommandResult with ok false.
// error_reply() instead sends an error frame with no CommandResult in it.
FakeReply FakeReply::refuse(std::string error) {
  mesh::CommandResult result;
  result.set_ok(false);
  result.set_error(std::move(error));
  return with_result(std::move(result));
}

FakeReply FakeReply::with_result(mesh::CommandResult result) {
  FakeReply r;
  r.kind = Kind::Result;
  r.result = std::move(result);
  return r;
}

FakeReply FakeReply::error_reply(std::string text) {
  FakeReply r;
  r.kind = Kind::ErrorReply;
  r.text = std::move(text);
  return r;
}

FakeReply FakeReply::with_frame(mesh::Gram frame) {
  FakeReply r;
  r.kind = Kind::Frame;
  r.frame = std::move(frame);
  return r;
}

// These bytes go onto the stream exactly as given, without encoding or framing, so a test can send
// malformed answers.
FakeReply FakeReply::raw_bytes(base::Bytes raw) {
  FakeReply r;
  r.kind = Kind::RawBytes;
  r.raw = std::move(raw);
  return r;
}

FakeReply FakeReply::silent() {
  FakeReply r;
  r.kind = Kind::Silent;
  return r;
}

FakeReply FakeReply::close(std::string reason) {
  FakeReply r;
  r.kind = Kind::Close;
  r.text = std::move(reason);
  return r;
}

base::Bytes frame_bytes(const mesh::Gram& gram) { return mesh::encode_gram_framed(gram); }

mesh::Gram receipt_frame(const p2p::NodeId& from, const mesh::Gram& request) {
  return fake_home_node_detail::reply_frame(from, request, mesh::GramKind::Receipt);
}

// Takes the id of the call instead of its frame, so a result can be built when only the id is at
// hand. The receiver is left unset.
mesh::Gram result_frame(const p2p::NodeId& from, std::uint64_t ref, const mesh::CommandResult& result) {
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(mesh::GramKind::RpcResponse);
  gram.set_gram_id(1);
  gram.set_ref_gram_id(ref);
  gram.set_sender(std::string(base::as_text(from)));
  gram.set_timestamp_ms(static_cast<std::uint64_t>(base::now_unix_millis()));
  gram.mutable_payload()->set_type_url("quorvel.v1.CommandResult");
  gram.mutable_payload()->set_value(result.SerializeAsString());
  return gram;
}

FakeHomeNode::FakeHomeNode(crypto::Ed25519KeyPair key, asio::any_io_executor executor)
    : key_(std::move(key)), closes_(std::make_unique<CloseFeed>(std::move(executor))) {}

FakeHomeNode::~FakeHomeNode() = default;

// Waits for a reason that serve_connection puts on the feed when a connection has ended; each
// reason is handed out once.
asio::awaitable<p2p::CloseReason> FakeHomeNode::next_client_close() {
  co_return co_await closes_->channel.async_receive(asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<FakeHomeNode>> FakeHomeNode::start(crypto::Ed25519KeyPair key) {
  auto node = std::make_shared<FakeHomeNode>(std::move(key), co_await asio::this_coro::executor);
  // The node must already be owned by a shared_ptr here, because accept_loop calls
  // shared_from_this().
  co_await node->bind_and_serve();
  co_return node;
}

asio::awaitable<std::shared_ptr<FakeHomeNode>> FakeHomeNode::start(crypto::Ed25519KeyPair key,
                                                                   p2p::DiscoverySettings discovery) {
  auto node = std::make_shared<FakeHomeNode>(std::move(key), co_await asio::this_coro::executor);
  // Has to be set before binding, since bind_and_serve copies it into the endpoint's
  // configuration.
  node->discovery_ = std::move(discovery);
  co_await node->bind_and_serve();
  co_return node;
}

// Shared by start() and restart(). The key is the same each time, so a restarted node keeps its
// id.
asio::awaitable<void> FakeHomeNode::bind_and_serve() {
  std::vector<std::string> alpns(1, std::string(p2p::kMeshAlpn));
  p2p::EndpointConfig config{key_, alpns, p2p::mesh_transport_settings(), discovery_};
  auto endpoint = co_await p2p::Endpoint::bind(std::move(config));
  if (!endpoint) throw std::runtime_error("fake node bind failed: " + endpoint.error().message);
  {
    // The node keeps one handle for address(), go_silent() and stop(), and the accept loop gets
    // another. When stop() closes the endpoint, the loop's accept() fails and the loop ends.
    std::lock_guard lock(state_lock);
    endpoint_.emplace(*endpoint);
  }
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, accept_loop(std::move(*endpoint)), asio::detached);
}

const p2p::NodeId& FakeHomeNode::node_id() const { return key_.public_key(); }

crypto::Ed25519Signature FakeHomeNode::sign(base::ByteView message) const { return key_.sign(message); }

p2p::NodeAddress FakeHomeNode::address() const {
  std::lock_guard lock(state_lock);
  // Between stop() and the end of a restart there is no port to give. Ask again after a restart,
  // as the port is read from the new endpoint.
  if (!endpoint_) throw std::logic_error("fake node: not running");
  p2p::NodeAddress out;
  out.node_id = key_.public_key();
  out.addrs.insert(p2p::SocketAddr::v4_addr({127, 0, 0, 1}, endpoint_->port()));
  return out;
}

// A later handler for the same method replaces the earlier one. Handlers come before the built-in
// answers in answer_call, "device.hello" included, and a method that has one is not forwarded to
// another client.
void FakeHomeNode::on(std::string method, MethodHandler handler) {
  std::lock_guard lock(state_lock);
  handlers_[std::move(method)] = std::move(handler);
}

// Has no effect for calls and pings: answer_stream does not use frame handlers for those two
// kinds.
void FakeHomeNode::on_frame(mesh::GramKind kind, FrameHandler handler) {
  std::lock_guard lock(state_lock);
  frame_handlers_[static_cast<int>(kind)] = std::move(handler);
}

// Takes precedence over a handler set for the frame's kind.
void FakeHomeNode::on_frame_to(p2p::NodeId receiver, FrameHandler handler) {
  std::lock_guard lock(state_lock);
  receiver_handlers_[receiver] = std::move(handler);
}

// Only marks the device: its open connections stay up, and the built-in "device.hello" refuses it
// from then on. A handler installed for that method replaces this check along with the rest.
void FakeHomeNode::revoke_device(const p2p::NodeId& device) {
  std::lock_guard lock(state_lock);
  revoked_.insert(device);
}

void FakeHomeNode::announce_revoked(std::vector<p2p::NodeId> account_devices,
                                    std::vector<p2p::NodeId> revoked, bool by_node) {
  // Spawned so that a plain, non-coroutine handler can start it; the call returns without waiting
  // for the devices to be told.
  asio::co_spawn(closes_->channel.get_executor(),
                 tell_revoked(shared_from_this(), std::move(account_devices), std::move(revoked), by_node),
                 asio::detached);
}

// `self` keeps the node alive while the task runs.
asio::awaitable<void> FakeHomeNode::tell_revoked(std::shared_ptr<FakeHomeNode> self,
                                                 std::vector<p2p::NodeId> account_devices,
                                                 std::vector<p2p::NodeId> revoked, bool by_node) {
  (void)self;
  // Events go out before any connection is closed. With devices A, B and C on the account and A
  // and B revoked, C gets two events, one for each, and A and B get none; their connections are
  // closed in the second loop.
  for (const p2p::NodeId& device : revoked) {
    nlohmann::ordered_json event = {
        {"event", "revoked"}, {"device", base::hex_encode(device)}, {"by_node", by_node}};
    for (const p2p::NodeId& other : account_devices) {
      if (std::find(revoked.begin(), revoked.end(), other) != revoked.end() || !connected(other)) continue;
      mesh::Gram gram;
      gram.set_version(1);
      gram.set_kind(mesh::GramKind::DirectMessage);
      gram.set_gram_id(1);
      gram.set_sender(std::string(base::as_text(node_id())));
      gram.set_receiver(std::string(base::as_text(other)));
      gram.set_timestamp_ms(static_cast<std::uint64_t>(base::now_unix_millis()));
      gram.mutable_payload()->set_type_url("quorvel.v1/device.event");
      gram.mutable_payload()->set_value(event.dump());
      (void)co_await push(other, std::move(gram));
    }
  }
  for (const p2p::NodeId& device : revoked) {
    if (auto connection = connection_of(device); connection && !connection->close_reason())
      connection->close(0, "device_revoked");
  }
}

// The check runs in the built-in "device.hello": a returned text is the refusal, no value lets the
// device through. An empty function turns checking off.
void FakeHomeNode::check_hello(HelloCheck check) {
  std::lock_guard lock(state_lock);
  hello_check_ = std::move(check);
}

void FakeHomeNode::keep_received(bool keep) {
  std::lock_guard lock(state_lock);
  keep_received_ = keep;
}

std::vector<mesh::Gram> FakeHomeNode::received() const {
  std::lock_guard lock(state_lock);
  return received_;
}

// Runs parallel to received(): entry i is the number of the connection that frame i came in on,
// counted from 0.
std::vector<std::size_t> FakeHomeNode::received_on() const {
  std::lock_guard lock(state_lock);
  return received_on_;
}

std::size_t FakeHomeNode::connections_accepted() const {
  std::lock_guard lock(state_lock);
  return accepted_count_;
}

// Works from the kept frames, so it finds only calls that arrived while keep_received was on.
// Calls whose command does not decode are left out.
std::vector<mesh::Command> FakeHomeNode::received_commands() const {
  std::vector<mesh::Command> out;
  for (const auto& gram : received()) {
    if (gram.kind() != mesh::GramKind::RpcRequest || !gram.has_payload()) continue;
    auto command = mesh::decode_command(base::as_bytes(gram.payload().value()));
    if (command) out.push_back(std::move(*command));
  }
  return out;
}

// Finds an open connection for a client key or an account. The latest one filed under the id is
// tried first, then earlier hellos from the newest back, then other accepted connections. If
// device A and then B said hello for one account and B has closed, the result is A's connection.
std::optional<p2p::Connection> FakeHomeNode::connection_of(const p2p::NodeId& id) const {
  std::lock_guard lock(state_lock);
  auto it = clients_.find(id);
  if (it != clients_.end() && !it->second.close_reason()) return it->second;
  // The newest device still there: one that said hello later may have gone.
  auto [first, last] = hellos_.equal_range(id);
  // `last` is one past the final entry, so the step back comes before the read.
  for (auto open = last; open != first;) {
    --open;
    if (!open->second.close_reason()) return open->second;
  }
  auto [from, to] = accepted_.equal_range(id);
  for (auto open = from; open != to; ++open) {
    if (!open->second.close_reason()) return open->second;
  }
  return std::nullopt;
}

// Tells whether the id is on file, not whether its connection is still open; connected() answers
// that.
bool FakeHomeNode::known_client(const p2p::NodeId& id) const {
  std::lock_guard lock(state_lock);
  return clients_.contains(id);
}

bool FakeHomeNode::connected(const p2p::NodeId& id) const {
  auto connection = connection_of(id);
  return connection && !connection->close_reason();
}

void FakeHomeNode::go_silent(bool silent) {
  std::lock_guard lock(state_lock);
  // Does nothing while the node is stopped, since there is no endpoint then.
  if (endpoint_) endpoint_->testing_drop_packets(silent);
}

void FakeHomeNode::close_all(std::string_view reason) {
  std::map<p2p::NodeId, p2p::Connection> clients;
  {
    std::lock_guard lock(state_lock);
    // The table is taken out under the lock and the connections are closed after it is released.
    // The endpoint stays up, so clients can connect again.
    clients.swap(clients_);
    accepted_.clear();
    hellos_.clear();
  }
  for (auto& [id, connection] : clients) connection.close(0, reason);
}

asio::awaitable<void> FakeHomeNode::stop() {
  std::optional<p2p::Endpoint> endpoint;
  {
    std::lock_guard lock(state_lock);
    // Moved out under the lock so that the close can be awaited without it: a std::mutex must not
    // stay locked while a coroutine is suspended.
    endpoint.swap(endpoint_);
    clients_.clear();
    accepted_.clear();
    hellos_.clear();
    stalled_.clear();
    opened_.clear();
    // Connection numbers start again from 0 after a restart. Handlers, revocations and received
    // frames are left as they are, so received_on() may repeat numbers from the earlier run.
    accepted_count_ = 0;
  }
  if (endpoint) co_await endpoint->close();
}

asio::awaitable<void> FakeHomeNode::restart() {
  co_await stop();
  co_await bind_and_serve();
}

asio::awaitable<void> FakeHomeNode::accept_loop(p2p::Endpoint endpoint) {
  // Keeps the node alive while the loop runs, so the node is not released before the endpoint
  // stops accepting.
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await endpoint.accept();
    if (!connection) co_return;
    std::size_t nth = 0;
    {
      std::lock_guard lock(state_lock);
      // A second connection under the same key takes over the client entry, while accepted_ keeps
      // both, so connection_of() can fall back to the older one.
      clients_.insert_or_assign(connection->remote_node_id(), *connection);
      accepted_.emplace(connection->remote_node_id(), *connection);
      nth = accepted_count_++;
      // Benchmarks keep no handle: a handle keeps a closed connection's memory.
      if (keep_received_) opened_.push_back(*connection);
    }
    // A client logged in under its own key.
    hand_over_held(connection->remote_node_id());
    // Comes last because it moves the connection away, and the steps above still read it.
    asio::co_spawn(executor, self->serve_connection(std::move(*connection), nth), asio::detached);
  }
}

// Each stream is served in its own coroutine, so one that waits, such as a silent answer, does not
// hold up the connection's other streams.
asio::awaitable<void> FakeHomeNode::serve_connection(p2p::Connection connection, std::size_t nth) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      auto reason = co_await connection.closed();
      {
        std::lock_guard lock(state_lock);
        // Sweeps out every connection closed by now, not only this one. clients_ is left alone, so
        // known_client() still says yes for a client that has gone.
        std::erase_if(accepted_, [](const auto& entry) { return entry.second.close_reason().has_value(); });
        std::erase_if(hellos_, [](const auto& entry) { return entry.second.close_reason().has_value(); });
      }
      // try_send does not wait, so a feed with no room loses the reason instead of blocking this
      // coroutine.
      if (reason) (void)closes_->channel.try_send(boost::system::error_code{}, *reason);
      co_return;
    }
    asio::co_spawn(executor, self->serve_stream(connection, nth, std::move(*stream)), asio::detached);
  }
}

// What a stream's frame is answered with. Decided outside the stream's coroutine: a
// coroutine keeps all its locals in its frame, and one holding the frames and replies
// would come to over a kilobyte per stream, past what the runtime keeps for reuse.
struct FakeHomeNode::StreamAnswer {
  enum class Kind { Write, Silent, Close, Push } kind = Kind::Write;
  base::Bytes out;
  std::string text;                   // Close: the reason
  std::unique_ptr<mesh::Gram> frame;  // Push: the frame to pass on to another client
};

// Turns a handler's reply into what serve_stream does next. `frame` is the request, needed for the
// ids and the receiver of the answer.
FakeHomeNode::StreamAnswer FakeHomeNode::stream_answer(const mesh::Gram& frame, FakeReply reply) {
  using namespace fake_home_node_detail;
  StreamAnswer answer;
  switch (reply.kind) {
    case FakeReply::Kind::Result: {
      // Only the encoded frame outlives this: the records stay on the stack.
      alignas(std::max_align_t) char block[kFrameArenaBytes];
      // Uses the stack block first and takes heap memory when the frame needs more. The block is
      // declared before the arena so that it is still there when the arena is destroyed.
      google::protobuf::Arena arena(block, sizeof block);
      auto& gram = *google::protobuf::Arena::CreateMessage<mesh::Gram>(&arena);
      fill_reply_frame(gram, node_id(), frame, mesh::GramKind::RpcResponse);
      gram.mutable_payload()->set_type_url(std::string("quorvel.v1.CommandResult"));
      // Written straight into the payload's string, which saves a temporary copy of the result.
      reply.result.SerializeToString(gram.mutable_payload()->mutable_value());
      answer.out = frame_bytes(gram);
      break;
    }
    case FakeReply::Kind::ErrorReply:
      answer.out = frame_bytes(error_frame(node_id(), frame, reply.text));
      break;
    case FakeReply::Kind::Frame:
      answer.out = frame_bytes(reply.frame);
      break;
    case FakeReply::Kind::RawBytes:
      answer.out = std::move(reply.raw);
      break;
    case FakeReply::Kind::Silent:
      answer.kind = StreamAnswer::Kind::Silent;
      break;
    case FakeReply::Kind::Close:
      answer.kind = StreamAnswer::Kind::Close;
      answer.text = std::move(reply.text);
      break;
  }
  return answer;
}

// Decides in this order: undecodable frames get an error, a frame handler answers next, then
// frames meant for another client are marked Push, and the node answers the rest itself. It never
// suspends, so the stack block can be used throughout.
FakeHomeNode::StreamAnswer FakeHomeNode::answer_stream(const p2p::Connection& connection, std::size_t nth,
                                                       const base::Bytes& body) {
  using namespace fake_home_node_detail;
  // The frame stays on the stack unless it is kept or passed on (copied then).
  alignas(std::max_align_t) char block[kFrameArenaBytes];
  google::protobuf::Arena arena(block, sizeof block);
  auto* frame = google::protobuf::Arena::CreateMessage<mesh::Gram>(&arena);
  if (auto decoded = mesh::decode_gram_into(body, *frame); !decoded) {
    // With no readable request, the error goes out against an empty frame. It returns before the
    // recording below, so such a frame does not appear in received().
    const mesh::Gram empty;
    StreamAnswer answer;
    answer.out = frame_bytes(error_frame(node_id(), empty, decoded.error().text()));
    return answer;
  }
  {
    // Recorded before any answer is made, so a test that has seen the answer to a kept frame also
    // finds the frame in received().
    std::lock_guard lock(state_lock);
    if (keep_received_) {
      received_.push_back(*frame);
      received_on_.push_back(nth);
    }
  }
  const auto kind = frame->kind();
  // Copied out under the lock and called after it, so a handler may itself call on(), received()
  // or other methods that take state_lock.
  FrameHandler frame_handler;
  {
    std::lock_guard lock(state_lock);
    if (auto it = frame_handlers_.find(static_cast<int>(kind)); it != frame_handlers_.end()) {
      frame_handler = it->second;
    }
    // The length is checked before id_of() is applied, since the receiver field is set by the
    // sender and may be of any size.
    if (frame->receiver().size() == p2p::kNodeIdSize) {
      if (auto it = receiver_handlers_.find(id_of(frame->receiver())); it != receiver_handlers_.end())
        frame_handler = it->second;
    }
  }
  if (frame_handler && kind != mesh::GramKind::RpcRequest && kind != mesh::GramKind::Ping) {
    return stream_answer(*frame, frame_handler(*frame));
  }
  // Calls go on only when forwards_call() agrees. Other kinds go on whenever the receiver has the
  // length of a node id, except Ping and Bye, which the node answers itself.
  if ((kind == mesh::GramKind::RpcRequest && forwards_call(*frame)) ||
      (kind != mesh::GramKind::RpcRequest && kind != mesh::GramKind::Ping && kind != mesh::GramKind::Bye &&
       frame->receiver().size() == p2p::kNodeIdSize)) {
    StreamAnswer answer;
    answer.kind = StreamAnswer::Kind::Push;
    // Must move to the heap, because the arena holding the decoded frame ends with this function
    // while the push happens later. As the two messages do not share an arena, protobuf copies the
    // contents here.
    answer.frame = std::make_unique<mesh::Gram>(std::move(*frame));
    return answer;
  }
  return stream_answer(*frame, answer(connection, *frame));
}

// The part of answering that waits on another client's connection. The sender is told only whether
// the frame was forwarded or kept, not what the receiver made of it.
asio::awaitable<FakeHomeNode::StreamAnswer> FakeHomeNode::push_and_answer(std::unique_ptr<mesh::Gram> frame) {
  using namespace fake_home_node_detail;
  if (frame->kind() == mesh::GramKind::RpcRequest) {
    // A call for another connected client (a provider): it answers with pushed results, the
    // caller gets the node's acknowledgement.
    auto forwarded = co_await push(id_of(frame->receiver()), *frame);
    co_return stream_answer(*frame, forwarded ? FakeReply::ok() : FakeReply::error_reply("peer offline"));
  }
  // A frame for another client: forward it and answer with a receipt.
  std::vector<mesh::Gram> scattered;
  std::vector<ScatteredResult> order;
  const bool held = scatters(*frame, scattered, order);
  // Spawned separately so that the sender's receipt does not wait for these pushes.
  if (!scattered.empty()) {
    asio::co_spawn(co_await asio::this_coro::executor, push_scattered(std::move(scattered), std::move(order)),
                   asio::detached);
  }
  base::Status forwarded{};
  // A frame for a client that is away is kept for it; one whose client went meanwhile too. A hold
  // that is full says so, not that the receiver has no device.
  Hold hold = held ? Hold::Kept : hold_if_away(*frame);
  // If the client was not away, the push is tried, and a failure asks hold_if_away() once more in
  // case it left meanwhile. Kept gives a receipt, Full gives the hold's own error text, and a
  // failed push that was not held gives "peer offline".
  if (hold == Hold::No) {
    forwarded = co_await push(id_of(frame->receiver()), *frame);
    if (!forwarded) hold = hold_if_away(*frame);
    // A kept frame counts as delivered to the hold, so the failed push is cleared and the sender
    // gets a receipt.
    if (hold == Hold::Kept) forwarded = base::Status{};
  }
  if (hold == Hold::Full) co_return stream_answer(*frame, FakeReply::error_reply(kHoldFullText));
  co_return stream_answer(
      *frame, forwarded ? FakeReply::with_frame(reply_frame(node_id(), *frame, mesh::GramKind::Receipt))
                        : FakeReply::error_reply("peer offline"));
}

// Handles one stream from start to end: a single length-prefixed frame in, at most one answer out,
// then the sending side is finished.
asio::awaitable<void> FakeHomeNode::serve_stream(p2p::Connection connection, std::size_t nth,
                                                 p2p::BiStream stream) {
  using namespace fake_home_node_detail;
  auto self = shared_from_this();
  auto message = co_await stream.recv.read_prefixed(kFrameLimit);
  // A failed read or a frame over the limit ends the stream without an answer, and nothing is
  // recorded.
  if (!message || message->over_limit) co_return;
  StreamAnswer answer = answer_stream(connection, nth, message->body);
  if (answer.kind == StreamAnswer::Kind::Push) answer = co_await push_and_answer(std::move(answer.frame));
  switch (answer.kind) {
    case StreamAnswer::Kind::Silent:
      // Waiting here keeps the stream object alive, so the caller sees neither an answer nor the
      // end of the stream until the connection closes.
      co_await connection.closed();
      co_return;
    case StreamAnswer::Kind::Close:
      connection.close(0, answer.text);
      co_return;
    case StreamAnswer::Kind::Write:
    case StreamAnswer::Kind::Push:
      break;
  }
  co_await stream.send.write_all(std::move(answer.out));
  (void)stream.send.finish();
}

// A call is passed on when it names another client the node has on file and the node has no
// handler for its method. An undecodable command is not passed on, so answer_call gets to report
// the error.
bool FakeHomeNode::forwards_call(const mesh::Gram& frame) const {
  using namespace fake_home_node_detail;
  if (frame.receiver().size() != p2p::kNodeIdSize || frame.receiver() == frame.sender()) return false;
  const p2p::NodeId receiver = id_of(frame.receiver());
  if (receiver == node_id() || !known_client(receiver)) return false;
  if (!frame.has_payload()) return false;
  auto command = mesh::decode_command(base::as_bytes(frame.payload().value()));
  if (!command) return false;
  // Taken only now because known_client() above locks the same mutex itself.
  std::lock_guard lock(state_lock);
  return !handlers_.contains(command->method());
}

FakeReply FakeHomeNode::answer(const p2p::Connection& connection, const mesh::Gram& frame) {
  using namespace fake_home_node_detail;
  switch (frame.kind()) {
    case mesh::GramKind::RpcRequest:
      return answer_call(connection, frame);
    case mesh::GramKind::Ping:
      // A ping is answered by a frame of the same kind that refers to the ping's id.
      return FakeReply::with_frame(reply_frame(node_id(), frame, mesh::GramKind::Ping));
    default:
      return FakeReply::ok();
  }
}

// Installed handlers are asked first, then the built-in methods. A missing or undecodable command
// gives an error frame, while an unknown method gives a refusal in a normal result.
FakeReply FakeHomeNode::answer_call(const p2p::Connection& connection, const mesh::Gram& frame) {
  using namespace fake_home_node_detail;
  if (!frame.has_payload()) return FakeReply::error_reply("call without command");
  auto command = mesh::decode_command(base::as_bytes(frame.payload().value()));
  if (!command) return FakeReply::error_reply(command.error().text());
  MethodHandler handler;
  {
    std::lock_guard lock(state_lock);
    if (auto it = handlers_.find(command->method()); it != handlers_.end()) handler = it->second;
  }
  // Runs without state_lock held, so handlers may call back into the node.
  if (handler) return handler(frame, *command);
  const std::string& method = command->method();
  if (method == "device.hello") {
    auto cert = mesh::decode_device_cert(base::as_bytes(command->params().value()));
    if (!cert) return FakeReply::refuse("cert undecodable");
    HelloCheck check;
    {
      std::lock_guard lock(state_lock);
      check = hello_check_;
    }
    if (check) {
      // Asked before the revocation list, so when both would refuse, the caller sees the check's
      // text. It runs on a copy, outside the lock.
      if (auto refusal = check(*cert)) return FakeReply::refuse(std::move(*refusal));
    }
    const p2p::NodeId account = id_of(cert->account());
    {
      std::lock_guard lock(state_lock);
      // Revocation goes by the device's key, while the connection is filed under the account's.
      // Checking before the insertions keeps a revoked device from becoming the account's
      // connection.
      if (revoked_.contains(id_of(cert->device()))) return FakeReply::refuse("device_revoked");
      // The account's entry always points to the last device that said hello, and hellos_ keeps
      // the earlier ones so that connection_of() can return to them when it closes.
      clients_.insert_or_assign(account, connection);
      hellos_.emplace(account, connection);
    }
    // Called after the lock is released, as in accept_loop. The account can be reached from here
    // on, so frames held for it can go out.
    hand_over_held(account);
    return FakeReply::ok();
  }
  // Accepted without storing anything. An installed directory hub registers its own
  // "directory.register" handler, and this line is then not reached for that method.
  if (method == "directory.register" || method == "model.infer") return FakeReply::ok();
  return FakeReply::refuse("unknown method");
}

}  // namespace fakes
