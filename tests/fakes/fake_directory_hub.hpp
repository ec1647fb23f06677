// The home node's names and directory, for the fake home node. Installed on a node, it answers
// "name.claim" (the caller's local part, lower-cased, under the node's domain; a name held by
// another key is refused with "name_taken"), "name.resolve" ("local@domain", any domain it
// knows), "name.reverse" (the names of a key), "directory.register" (the caller's own entity,
// replaced by each registration) and "directory.query" (entities whose kind begins with the
// prefix, in the order first registered). The caller of a method is the frame's sender.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_home_node.hpp"
#include "mesh/records.hpp"

namespace fakes {

inline constexpr const char* kFakeNodeDomain = "fake.quorvel";

class FakeDirectoryHub {
 public:
  static std::shared_ptr<FakeDirectoryHub> install(FakeHomeNode& node, std::string domain = kFakeNodeDomain);

  // Seeds entities ({"id", "kind", "name", "bio", "attributes"}) and names ({"local", "domain",
  // "id"}) from the "entities" and "names" members of `seed`; ids as hexadecimal. A name that is
  // already held is left as it is.
  void seed(const nlohmann::json& seed);
  // The names held, in the seed's form: [{"local", "domain", "id"}].
  nlohmann::json names_json() const;

  std::vector<mesh::Entity> entities() const;

  FakeDirectoryHub(p2p::NodeId node_id, std::string domain);

 private:
  struct Name {
    std::string local;
    std::string domain;
    std::string key;  // 32 bytes
  };

  FakeReply claim(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply resolve(const mesh::Command& command, bool by_key);
  FakeReply register_entity(const mesh::Gram& frame, const mesh::Command& command);
  FakeReply query(const mesh::Command& command);
  void keep(mesh::Entity entity);
  mesh::NameRecord record_of(const Name& name) const;

  const p2p::NodeId node_id_;
  const std::string domain_;
  mutable std::mutex directory_lock;  // guards everything below
  std::vector<Name> names_;
  std::vector<mesh::Entity> entities_;
  std::uint64_t serial_ = 0;
};

}  // namespace fakes
