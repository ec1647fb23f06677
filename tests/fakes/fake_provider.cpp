/*
 * Plays a model provider that connects to a node, takes the calls pushed to it and answers each
 * one as a script says. start() binds an endpoint, connects and launches serve(), which records
 * each inference call, copies the current script and spawns answer_call() for it. Tests may change
 * the script, wait for calls and open or shut a gate from another thread, so that state is kept
 * under one lock. stop() closes the endpoint and then waits for the serving loop to end.
 */
#include "fakes/fake_provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/async_mutex.hpp"
#include "fakes/fake_home_node.hpp"
#include "mesh_client/call_error.hpp"
#include "mesh_client/mesh_client.hpp"
#include "mesh_client/mesh_connect.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/endpoint_bind.hpp"

namespace fakes {

namespace asio = boost::asio;

ProviderScript ProviderScript::answer(std::string whole) {
  ProviderScript s;
  s.whole = std::move(whole);
  return s;
}

ProviderScript ProviderScript::in_pieces(std::vector<std::string> pieces) {
  ProviderScript s;
  s.kind = Kind::Pieces;
  s.pieces = std::move(pieces);
  return s;
}

ProviderScript ProviderScript::refuse(std::string error) {
  ProviderScript s;
  s.kind = Kind::Refuse;
  s.error = std::move(error);
  return s;
}

ProviderScript ProviderScript::silence() {
  ProviderScript s;
  s.kind = Kind::Silence;
  return s;
}

// No piece is marked as the last one. With an error, a failure ends the call; without one, the
// call is left open. refuse_after tells an empty error text from no error.
ProviderScript ProviderScript::pieces_then(std::vector<std::string> pieces,
                                           std::optional<std::string> error) {
  ProviderScript s;
  s.kind = Kind::PiecesThen;
  s.pieces = std::move(pieces);
  s.refuse_after = error.has_value();
  s.error = error.value_or("");
  return s;
}

ProviderScript ProviderScript::from_another_sender(std::string whole) {
  ProviderScript s;
  s.kind = Kind::OtherSender;
  s.whole = std::move(whole);
  return s;
}

ProviderScript ProviderScript::held(std::string whole) {
  ProviderScript s;
  s.kind = Kind::Held;
  s.whole = std::move(whole);
  return s;
}

// Splits the pairs into two lists that share an index: {{1, "a"}, {3, "b"}} gives numbers 1, 3 and
// pieces "a", "b", a run with a gap at 2. `held_from` is a zero-based index; one past the end
// holds nothing back.
ProviderScript ProviderScript::numbered(std::vector<std::pair<std::uint32_t, std::string>> results,
                                        std::size_t held_from) {
  ProviderScript s;
  s.kind = Kind::Numbered;
  for (auto& [number, value] : results) {
    s.numbers.push_back(number);
    s.pieces.push_back(std::move(value));
  }
  s.held_from = held_from;
  return s;
}

// Id, time and token counts are fixed, so equal arguments give equal text and a test can compare
// whole answers.
std::string chat_completion_json(const std::string& content, const std::string& model) {
  nlohmann::ordered_json message = {{"role", "assistant"}, {"content", content}};
  nlohmann::ordered_json choice = {{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  nlohmann::ordered_json usage = {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}};
  nlohmann::ordered_json out = {{"id", "chatcmpl-fake"},
                                {"object", "chat.completion"},
                                {"created", 1700000000},
                                {"model", model},
                                {"choices", nlohmann::ordered_json::array({choice})},
                                {"usage", usage}};
  return out.dump();
}

struct FakeProvider::Impl {
  // Members are initialised in declaration order, so `gate` must stay declared before `held_back`,
  // which locks it here. The provider thus starts with the gate shut.
  explicit Impl(crypto::Ed25519KeyPair k) : key(std::move(k)), held_back(gate.try_lock()) {}
  crypto::Ed25519KeyPair key;
  // Empty until start() has bound and connected, since neither can be made without waiting.
  std::optional<p2p::Endpoint> endpoint;
  std::optional<mesh_client::MeshClient> client;
  // Also taken around keep_calls and held_back.
  mutable std::mutex state_lock;  // guards script, calls and received
  mutable std::condition_variable call_came;
  ProviderScript script;
  std::vector<mesh::Command> calls;
  // Counts calls even while keep_calls is false, so wait_for_calls() works without the stored
  // list.
  std::size_t received = 0;
  bool keep_calls = true;
  std::atomic<bool> served{false};  // the serving loop has ended
  // A held answer passes the gate, which is locked until release().
  base::AsyncMutex gate;
  base::AsyncLock held_back;
};

namespace fake_provider_detail {

// An empty value leaves the result member unset instead of sending an empty one.
mesh::CommandResult result_of(bool ok, std::string value, bool done, std::string error = {}) {
  mesh::CommandResult r;
  r.set_ok(ok);
  r.set_done(done);
  r.set_error(std::move(error));
  if (!value.empty()) {
    r.mutable_result()->set_type_url("openai.chat.v1");
    r.mutable_result()->set_value(std::move(value));
  }
  return r;
}

// Numbered as a gateway numbers a call's results: 1, 2, 3, …, the last and a failure too.
asio::awaitable<void> send_result(const mesh_client::MeshClient& client, const p2p::NodeId& from,
                                  const mesh::Gram& call, const mesh::CommandResult& result,
                                  std::uint32_t& seq) {
  // Numbers a copy and leaves the caller's result alone. `seq` holds the last number used:
  // starting at 0, the first result gets 1. The reference parameters stay valid because callers
  // await this within the same expression.
  mesh::CommandResult numbered = result;
  numbered.set_seq(++seq);
  mesh::Gram frame = result_frame(from, call.gram_id(), numbered);
  // The result goes back to whoever sent the call, and the call's gram_id ties the two together.
  frame.set_receiver(call.sender());
  (void)co_await mesh_client::send_gram(client, frame);
}

}  // namespace fake_provider_detail

FakeProvider::FakeProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeProvider::~FakeProvider() = default;

asio::awaitable<std::shared_ptr<FakeProvider>> FakeProvider::start(p2p::NodeAddress node,
                                                                   crypto::Ed25519KeyPair key,
                                                                   mesh_client::RenewOptions renew) {
  // Copied now because `node` is moved into mesh_connect() below, while the renewal still needs
  // the id.
  const p2p::NodeId node_id = node.node_id;
  auto impl = std::make_unique<Impl>(std::move(key));
  std::vector<std::string> alpns(1, std::string(p2p::kMeshAlpn));
  // A named config: GCC 12 destroys a braced temporary inside co_await twice.
  p2p::EndpointConfig config{impl->key, alpns, p2p::mesh_transport_settings(), {}};
  auto endpoint = co_await p2p::Endpoint::bind(std::move(config));
  if (!endpoint) throw std::runtime_error("fake provider bind failed: " + endpoint.error().message);
  impl->endpoint.emplace(std::move(*endpoint));
  const mesh_client::ReaderOptions options;
  auto client = co_await mesh_client::mesh_connect(*impl->endpoint, std::move(node), options);
  if (!client)
    throw std::runtime_error("fake provider dial failed: " + mesh_client::fmt_call_error(client.error()));
  impl->client.emplace(std::move(*client));
  // As a gateway does, the provider renews its connection past a number of pushed calls.
  mesh_client::Renewal renewal;
  // Captures copies, since the renewal may dial long after this coroutine's locals are gone.
  renewal.dial = [endpoint = *impl->endpoint, node = node_id] {
    return mesh_client::dial_node_again(endpoint, node);
  };
  mesh_client::enable_renewal(*impl->client, std::move(renewal), renew);
  // A shared_ptr must own the provider before serve() runs, because serve() calls
  // shared_from_this().
  auto provider = std::make_shared<FakeProvider>(std::move(impl));
  asio::co_spawn(co_await asio::this_coro::executor, provider->serve(), asio::detached);
  co_return provider;
}

const p2p::NodeId& FakeProvider::id() const { return impl_->key.public_key(); }

// Applies to calls that arrive from now on; each earlier call is answered from its own copy.
void FakeProvider::script(ProviderScript script) {
  std::lock_guard lock(impl_->state_lock);
  impl_->script = std::move(script);
}

void FakeProvider::keep_calls(bool keep) {
  std::lock_guard lock(impl_->state_lock);
  impl_->keep_calls = keep;
}

std::vector<mesh::Command> FakeProvider::calls() const {
  std::lock_guard lock(impl_->state_lock);
  return impl_->calls;
}

// Blocks the calling thread. Called on the only thread that runs the executor, it would keep
// serve() from receiving the calls it waits for. The count runs from the start of the provider.
void FakeProvider::wait_for_calls(std::size_t count) const {
  std::unique_lock lock(impl_->state_lock);
  impl_->call_came.wait(lock, [&] { return impl_->received >= count; });
}

void FakeProvider::release() {
  std::lock_guard lock(impl_->state_lock);
  impl_->held_back.unlock();
}

void FakeProvider::hold() {
  std::lock_guard lock(impl_->state_lock);
  // Only tries when the lock is not held already: a second try_lock() would fail, and assigning
  // its empty result would give up the lock that keeps the gate shut.
  if (!impl_->held_back.owns_lock()) impl_->held_back = impl_->gate.try_lock();
}

namespace fake_provider_detail {

// Answers one call as `script` says. `keep` holds the provider (and so `client`) alive.
asio::awaitable<void> answer_call(std::shared_ptr<FakeProvider> keep, const mesh_client::MeshClient& client,
                                  mesh_client::IncomingCall call, ProviderScript script,
                                  base::AsyncMutex& gate) {
  const p2p::NodeId& id = keep->id();
  // Each call has its own numbering, so calls answered side by side do not disturb each other's.
  std::uint32_t seq = 0;
  switch (script.kind) {
    case ProviderScript::Kind::Whole:
      co_await send_result(client, id, call.gram, result_of(true, script.whole, true), seq);
      break;
    case ProviderScript::Kind::Pieces:
      // Only the last piece is marked done: of three pieces, the one at index 2. An empty list
      // sends nothing at all.
      for (std::size_t i = 0; i < script.pieces.size(); ++i) {
        nlohmann::ordered_json delta = {{"delta", script.pieces[i]}};
        co_await send_result(client, id, call.gram,
                             result_of(true, delta.dump(), i + 1 == script.pieces.size()), seq);
      }
      break;
    // One result carries the failure and ends the call.
    case ProviderScript::Kind::Refuse:
      co_await send_result(client, id, call.gram, result_of(false, "", true, script.error), seq);
      break;
    case ProviderScript::Kind::Silence:
      break;
    case ProviderScript::Kind::PiecesThen:
      for (const auto& piece : script.pieces) {
        nlohmann::ordered_json delta = {{"delta", piece}};
        co_await send_result(client, id, call.gram, result_of(true, delta.dump(), false), seq);
      }
      if (script.refuse_after) {
        co_await send_result(client, id, call.gram, result_of(false, "", true, script.error), seq);
      }
      break;
    case ProviderScript::Kind::Held:
      (void)co_await gate.lock();
      co_await send_result(client, id, call.gram, result_of(true, script.whole, true), seq);
      break;
    case ProviderScript::Kind::Numbered:
      for (std::size_t i = 0; i < script.pieces.size(); ++i) {
        // The gate is passed once, at this index: with held_from 1, the first result goes out at
        // once and the rest wait for release(). The lock is not kept, so other held answers can
        // pass as well.
        if (i == script.held_from) (void)co_await gate.lock();
        // For the number 3, seq becomes 2 and send_result() raises it to 3. The number 0 works
        // too, as the unsigned value wraps round and back.
        seq = script.numbers[i] - 1;  // send_result numbers it with the next one
        // Unlike the other piecewise kinds, this sends the text as given, without a "delta" object
        // around it.
        co_await send_result(client, id, call.gram,
                             result_of(true, script.pieces[i], i + 1 == script.pieces.size()), seq);
      }
      break;
    case ProviderScript::Kind::OtherSender: {
      // The id of a key made just for this answer: the frame names a sender other than this
      // provider but travels over the provider's own connection.
      const p2p::NodeId other = crypto::Ed25519KeyPair::generate().public_key();
      co_await send_result(client, other, call.gram, result_of(true, script.whole, true), seq);
      break;
    }
  }
}

}  // namespace fake_provider_detail

asio::awaitable<void> FakeProvider::serve() {
  namespace d = fake_provider_detail;
  // Keeps the provider and its client alive while the loop runs, even if the test has dropped its
  // own pointer.
  auto self = shared_from_this();
  auto& client = *impl_->client;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto call = co_await client.incoming_calls.next();
    if (!call) break;
    // Other methods are neither answered, recorded nor counted.
    if (call->command.method() != "model.infer") continue;
    ProviderScript script;
    {
      std::lock_guard lock(impl_->state_lock);
      if (impl_->keep_calls) impl_->calls.push_back(call->command);
      ++impl_->received;
      // Copied under the same lock that counts the call, so once wait_for_calls() has seen a call,
      // a later script() no longer changes its answer.
      script = impl_->script;
    }
    // Notified after the lock is released, so a woken waiter does not run straight into it.
    impl_->call_came.notify_all();
    // Calls are answered side by side, as a provider serving several clients does; the
    // results of one call still go out in order.
    asio::co_spawn(executor, d::answer_call(self, client, std::move(*call), std::move(script), impl_->gate),
                   asio::detached);
  }
  // Set last, as stop() takes it to mean that the loop is over.
  impl_->served = true;
}

asio::awaitable<void> FakeProvider::stop() {
  // Closing comes first, because it is what ends the stream of incoming calls and so lets serve()
  // leave its loop.
  if (impl_->endpoint) co_await impl_->endpoint->close();
  // The loop ends with the connection's reader; its last results go out before.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Polls with a timer instead of blocking, so serve() can finish even when it shares this thread.
  while (!impl_->served) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace fakes
