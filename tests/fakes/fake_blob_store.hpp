// The home node's blob store, for the fake home node: "blob.put" keeps the data under its BLAKE3
// hash and answers that hash with the node's own key as the holding node; "blob.get" answers the
// data, its hash and its mime type, or "blob not found" for a hash it does not hold. Switches make
// it name no holding node, or answer other bytes than were asked for (a node that lies).
//
// A store given a folder keeps each blob there as it is put (one file, DIR/<hash>.blob: the mime
// type, a line feed, the data) and holds only their index in memory; a later store over the same
// folder serves them again, so a node that restarts over its records still has the pictures and
// files of the messages it handed over. A name there that is a link, a FIFO or anything but a
// regular file of the folder is no blob: it is neither followed nor waited on. Either way the store holds at
// most `bound` bytes of blob data: an upload past it is refused with kBlobStoreFullText and nothing already
// held goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/fake_home_node.hpp"
#include "p2p/node_id.hpp"

namespace fakes {

inline constexpr const char* kBlobNotFoundText = "blob not found";
// The most bytes of blob data one store holds (a blob put again is counted once).
inline constexpr std::uint64_t kBlobStoreBytes = std::uint64_t{512} << 20;
inline constexpr const char* kBlobStoreFullText =
    "blob store full: the node keeps at most 512 MiB of blobs and takes no more";

class FakeBlobStore : public std::enable_shared_from_this<FakeBlobStore> {
 public:
  // The store answers the node's blob methods from now on, holding the blobs in memory.
  static std::shared_ptr<FakeBlobStore> install(FakeHomeNode& node);
  // The same, keeping the blobs in `dir` (created when missing) and serving those an earlier store
  // kept there. A folder that cannot be made throws.
  static std::shared_ptr<FakeBlobStore> install(FakeHomeNode& node, std::filesystem::path dir,
                                                std::uint64_t bound = kBlobStoreBytes);

  // From now on "blob.put" answers an empty holding node.
  void name_no_holder(bool on);
  // From now on "blob.put" answers the hash of other bytes and "blob.get" other bytes (under the
  // hash asked for).
  void answer_other_bytes(bool on);
  // How many blobs the store holds, and how many bytes of data.
  std::size_t size() const;
  std::uint64_t bytes() const;

  FakeBlobStore(p2p::NodeId node_id, std::filesystem::path dir, std::uint64_t bound);

 private:
  struct Blob {
    std::string mime;
    std::uint64_t size = 0;
    std::optional<std::string> data;  // in memory; in the folder otherwise
  };

  FakeReply put(const mesh::Command& command);
  FakeReply get(const mesh::Command& command);
  // The index of the blobs kept in the folder.
  void load();
  // The data of a blob kept in the folder, when its file still reads and hashes to `hash`.
  std::optional<std::string> read_kept(const std::string& hash) const;

  const p2p::NodeId node_id_;
  const std::filesystem::path dir_;  // empty: in memory
  const std::uint64_t bound_;
  mutable std::mutex store_lock;       // guards everything below
  std::map<std::string, Blob> blobs_;  // by the 32-byte hash
  std::uint64_t used_ = 0;             // bytes of data held or being written
  bool no_holder_ = false;
  bool other_bytes_ = false;
};

}  // namespace fakes
