// The home node's blob store, for the fake home node: "blob.put" keeps the data under its BLAKE3
// hash and answers that hash with the node's own key as the holding node; "blob.get" answers the
// data, its hash and its mime type, or "blob not found" for a hash it does not hold. Switches make
// it name no holding node, or answer other bytes than were asked for (a node that lies).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fakes/fake_home_node.hpp"
#include "p2p/node_id.hpp"

namespace fakes {

inline constexpr const char* kBlobNotFoundText = "blob not found";

class FakeBlobStore : public std::enable_shared_from_this<FakeBlobStore> {
 public:
  // The store answers the node's blob methods from now on.
  static std::shared_ptr<FakeBlobStore> install(FakeHomeNode& node);

  // From now on "blob.put" answers an empty holding node.
  void name_no_holder(bool on);
  // From now on "blob.put" answers the hash of other bytes and "blob.get" other bytes (under the
  // hash asked for).
  void answer_other_bytes(bool on);
  // How many blobs the store holds.
  std::size_t size() const;

  explicit FakeBlobStore(p2p::NodeId node_id);

 private:
  struct Blob {
    std::string data;
    std::string mime;
  };

  FakeReply put(const mesh::Command& command);
  FakeReply get(const mesh::Command& command);

  const p2p::NodeId node_id_;
  mutable std::mutex store_lock;       // guards everything below
  std::map<std::string, Blob> blobs_;  // by the 32-byte hash
  bool no_holder_ = false;
  bool other_bytes_ = false;
};

}  // namespace fakes
