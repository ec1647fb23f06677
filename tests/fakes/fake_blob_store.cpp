#include "fakes/fake_blob_store.hpp"

#include "base/bytes.hpp"
#include "crypto/blake3.hpp"
#include "mesh/records.hpp"
#include "mesh/social_codec.hpp"

namespace fakes {

namespace fake_blob_store_detail {

std::string hash_of(const std::string& data) {
  const auto digest = crypto::blake3_hash(base::as_bytes(data));
  return std::string(base::as_text(digest));
}

FakeReply ok_with(std::string type_url, std::string value) {
  mesh::CommandResult result;
  result.set_ok(true);
  result.mutable_result()->set_type_url(std::move(type_url));
  result.mutable_result()->set_value(std::move(value));
  return FakeReply::with_result(std::move(result));
}

}  // namespace fake_blob_store_detail

std::shared_ptr<FakeBlobStore> FakeBlobStore::install(FakeHomeNode& node) {
  auto store = std::make_shared<FakeBlobStore>(node.node_id());
  std::weak_ptr<FakeBlobStore> weak = store;
  node.on("blob.put", [weak](const mesh::Gram&, const mesh::Command& command) {
    auto self = weak.lock();
    return self ? self->put(command) : FakeReply::refuse("node is shutting down");
  });
  node.on("blob.get", [weak](const mesh::Gram&, const mesh::Command& command) {
    auto self = weak.lock();
    return self ? self->get(command) : FakeReply::refuse("node is shutting down");
  });
  return store;
}

FakeBlobStore::FakeBlobStore(p2p::NodeId node_id) : node_id_(node_id) {}

void FakeBlobStore::name_no_holder(bool on) {
  std::lock_guard lock(store_lock);
  no_holder_ = on;
}

void FakeBlobStore::answer_other_bytes(bool on) {
  std::lock_guard lock(store_lock);
  other_bytes_ = on;
}

std::size_t FakeBlobStore::size() const {
  std::lock_guard lock(store_lock);
  return blobs_.size();
}

FakeReply FakeBlobStore::put(const mesh::Command& command) {
  namespace d = fake_blob_store_detail;
  mesh::BlobPut put;
  if (!put.ParseFromString(command.params().value())) return FakeReply::refuse("bad BlobPut");
  const std::string hash = d::hash_of(put.data());
  mesh::BlobRef ref;
  {
    std::lock_guard lock(store_lock);
    blobs_[hash] = Blob{put.data(), put.mime()};
    ref.set_hash(other_bytes_ ? d::hash_of(put.data() + "!") : hash);
    if (!no_holder_) ref.set_home_node(std::string(base::as_text(node_id_)));
  }
  return d::ok_with("quorvel.v1.BlobRef", ref.SerializeAsString());
}

FakeReply FakeBlobStore::get(const mesh::Command& command) {
  namespace d = fake_blob_store_detail;
  mesh::BlobRef ref;
  if (!ref.ParseFromString(command.params().value())) return FakeReply::refuse("bad BlobRef");
  mesh::BlobData answer;
  {
    std::lock_guard lock(store_lock);
    const auto found = blobs_.find(ref.hash());
    if (found == blobs_.end()) return FakeReply::refuse(kBlobNotFoundText);
    answer.set_hash(ref.hash());
    answer.set_data(other_bytes_ ? found->second.data + "!" : found->second.data);
    answer.set_mime(found->second.mime);
  }
  return d::ok_with("quorvel.v1.BlobData", answer.SerializeAsString());
}

}  // namespace fakes
