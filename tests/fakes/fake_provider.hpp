// A model provider on the mesh: a client of the home node under its own key that answers every
// model.infer call with pushed result frames, numbered 1, 2, 3, … as a provider's gateway numbers
// them. What it answers is scripted: a whole answer, pieces, a refusal (ok false), silence, a
// whole answer sent under another sender's id, or a whole answer held back until the test lets it
// go. Its connection renews itself as a gateway's does.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/ed25519.hpp"
#include "mesh/records.hpp"
#include "mesh_client/connection_link.hpp"
#include "p2p/node_address.hpp"

namespace fakes {

struct ProviderScript {
  enum class Kind { Whole, Pieces, Refuse, Silence, OtherSender, PiecesThen, Held, Numbered };
  Kind kind = Kind::Whole;
  std::string whole;                // Whole, OtherSender, Held: the result's value (may be empty: no result)
  std::vector<std::string> pieces;  // Pieces: one result each, the last one marked done
  std::string error;                // Refuse; PiecesThen: the refusal after the pieces, if refuse_after
  bool refuse_after = false;        // PiecesThen: refuse after the pieces, else fall silent
  // Numbered: each piece's number (`pieces` are then the results' values as they stand), and
  // the first piece that waits for release().
  std::vector<std::uint32_t> numbers;
  std::size_t held_from = SIZE_MAX;

  static ProviderScript answer(std::string whole);
  static ProviderScript in_pieces(std::vector<std::string> pieces);
  static ProviderScript refuse(std::string error);
  static ProviderScript silence();
  // Pieces none of which is marked done, then a refusal with `error` or, without one, silence.
  static ProviderScript pieces_then(std::vector<std::string> pieces, std::optional<std::string> error);
  static ProviderScript from_another_sender(std::string whole);
  // A whole answer that goes out once FakeProvider::release() has been called.
  static ProviderScript held(std::string whole);
  // Results numbered as given rather than 1, 2, 3, … (a provider that skips a number), in this
  // order, the last one marked done; those from `held_from` on go out once release() has been
  // called.
  static ProviderScript numbered(std::vector<std::pair<std::uint32_t, std::string>> results,
                                 std::size_t held_from = SIZE_MAX);
};

// A chat completion as an OpenAI-compatible server answers it, with `content` as the answer.
std::string chat_completion_json(const std::string& content, const std::string& model = "fake-model");

class FakeProvider : public std::enable_shared_from_this<FakeProvider> {
 public:
  // Connects to the node and serves until stop().
  static boost::asio::awaitable<std::shared_ptr<FakeProvider>> start(p2p::NodeAddress node,
                                                                     crypto::Ed25519KeyPair key,
                                                                     mesh_client::RenewOptions renew = {});
  ~FakeProvider();

  const p2p::NodeId& id() const;
  void script(ProviderScript script);
  // Every model.infer command received, in order.
  std::vector<mesh::Command> calls() const;
  // Benchmarks that make many calls keep none of them (kept by default).
  void keep_calls(bool keep);
  // Blocks the calling thread until `count` model.infer calls have arrived in all.
  void wait_for_calls(std::size_t count) const;
  // Lets the held answers go, those waiting and those of later calls.
  void release();
  // Holds the answers of later calls again, until the next release().
  void hold();
  boost::asio::awaitable<void> stop();

  struct Impl;
  explicit FakeProvider(std::unique_ptr<Impl> impl);

 private:
  boost::asio::awaitable<void> serve();
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
