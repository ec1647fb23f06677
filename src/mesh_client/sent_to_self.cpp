/*
 * Remembers sent frames as keys in a set, with a queue of their order that bounds it, both changed
 * under one lock.
 */
#include "mesh_client/sent_to_self.hpp"

namespace mesh_client {

SentToSelf::Key SentToSelf::key_of(const mesh::Gram& gram) {
  return Key{static_cast<int>(gram.kind()), gram.gram_id(), gram.timestamp_ms(), gram.receiver(), gram.crc()};
}

void SentToSelf::record(const mesh::Gram& gram) {
  Key key = key_of(gram);
  std::lock_guard guard(sent_lock_);
  // A repeat is not queued again and keeps its old place for eviction.
  if (!sent_.insert(key).second) return;
  order_.push_back(std::move(key));
  while (order_.size() > kept_) {
    sent_.erase(order_.front());
    order_.pop_front();
  }
}

bool SentToSelf::sent_here(const mesh::Gram& gram) const {
  const Key key = key_of(gram);
  std::lock_guard guard(sent_lock_);
  return sent_.contains(key);
}

}  // namespace mesh_client
