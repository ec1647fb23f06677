#include "p2p/internal/packet_sender.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/background.hpp"

namespace p2p::internal {

PacketSender::PacketSender(SendFn send) : send_(std::move(send)) {}

PacketSender::~PacketSender() { stop(); }

void PacketSender::send(const RawAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  {
    std::unique_lock lock(queue_mutex_);
    if (!stopped_ && !idle()) {
      // Behind batches that wait: in line, as a copy.
      Batch batch{to, take_buffer(len), len, segment, {}};
      std::memcpy(batch.buffer.data(), data, len);
      lock.unlock();
      queue(std::move(batch));
      return;
    }
  }
  send_(to, data, len, segment);
}

void PacketSender::send_batch(const RawAddr& to, base::Bytes& buffer, std::size_t len, std::size_t segment) {
  SealList none;
  send_batch(to, buffer, len, segment, none);
}

void PacketSender::send_batch(const RawAddr& to, base::Bytes& buffer, std::size_t len, std::size_t segment,
                              SealList& seals) {
  {
    std::unique_lock lock(queue_mutex_);
    if (!stopped_ && (len >= hand_over_bytes_ || !idle())) {
      Batch batch{to, std::exchange(buffer, take_buffer(buffer.size())), len, segment, {}};
      if (!seals.empty()) {
        batch.seals.seals.swap(seals.seals);
        // The next batch of the same size needs as many (one allocation, not one per doubling).
        seals.seals.reserve(batch.seals.seals.size());
        batch.seals.tracker = seals.tracker;
        if (batch.seals.tracker) batch.seals.tracker->add();
      }
      lock.unlock();
      queue(std::move(batch));
      return;
    }
  }
  // Nothing waits and the thread is in no system call, and only this strand adds
  // batches: these packets leave next either way.
  if (!seals.apply_here(buffer.data())) return;
  send_(to, buffer.data(), len, segment);
}

void PacketSender::drop(Batch& batch) {
  if (!batch.seals.empty() && batch.seals.tracker) batch.seals.tracker->done();
  batch.seals.seals.clear();
}

base::Bytes PacketSender::take_buffer(std::size_t size) {
  for (auto it = spare_.rbegin(); it != spare_.rend(); ++it) {
    if (it->size() >= size) {
      base::Bytes out = std::move(*it);
      spare_.erase(std::next(it).base());
      unused_spares_ = std::min(unused_spares_, spare_.size());
      return out;
    }
  }
  return base::Bytes(size);
}

void PacketSender::queue(Batch batch) {
  {
    std::unique_lock lock(queue_mutex_);
    // A stop that came between the caller's look and here has joined the thread, or will find
    // it: nothing starts a thread or queues once stopped (the socket is closing).
    if (stopped_) {
      lock.unlock();
      drop(batch);
      return;
    }
    if (!thread_.joinable()) thread_ = base::start_thread("packet sender", [this] { run(); });
    if (queue_.size() >= kMaxQueued) {
      // A full queue drops the packets, as a full send buffer would; QUIC sends them again.
      if (spare_.size() < kMaxQueued) spare_.push_back(std::move(batch.buffer));
      lock.unlock();
      drop(batch);
      return;
    }
    queue_.push_back(std::move(batch));
  }
  queued_.notify_one();
}

void PacketSender::run() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return !queue_.empty() || stopped_; });
    if (queue_.empty()) return;  // stopped, and everything sent
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    if (!batch.seals.empty()) {
      const bool sealed = batch.seals.apply(batch.buffer.data());
      // The connection's keys are not touched after this.
      drop(batch);
      if (sealed) send_(batch.to, batch.buffer.data(), batch.len, batch.segment);
    } else {
      send_(batch.to, batch.buffer.data(), batch.len, batch.segment);
    }
    lock.lock();
    sending_ = false;
    ++handed_over_;
    if (spare_.size() < kMaxQueued) spare_.push_back(std::move(batch.buffer));
    if (queue_.empty()) {
      // The spell of sending is over. The spares it never reached for (the fewest it had at any
      // time) are more than the next one is likely to need: beyond a few, they go back to the
      // allocator, the largest staying. A spell as deep as the one before allocates nothing.
      const std::size_t above = spare_.size() - std::min(spare_.size(), kIdleSpares);
      const std::size_t keep = spare_.size() - std::min(unused_spares_, above);
      std::vector<base::Bytes> let_go;
      if (keep < spare_.size()) {
        std::nth_element(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(keep), spare_.end(),
                         [](const base::Bytes& a, const base::Bytes& b) { return a.size() > b.size(); });
        let_go.assign(std::make_move_iterator(spare_.begin() + static_cast<std::ptrdiff_t>(keep)),
                      std::make_move_iterator(spare_.end()));
        spare_.resize(keep);
      }
      unused_spares_ = spare_.size();
      if (!let_go.empty()) {
        lock.unlock();
        let_go.clear();
        lock.lock();
      }
    }
  }
}

void PacketSender::stop() {
  {
    std::lock_guard lock(queue_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  queued_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::size_t PacketSender::spare_buffers() const {
  std::lock_guard lock(queue_mutex_);
  return spare_.size();
}

std::uint64_t PacketSender::handed_over() const {
  std::lock_guard lock(queue_mutex_);
  return handed_over_;
}

void PacketSender::testing_set_hand_over_bytes(std::size_t bytes) {
  std::lock_guard lock(queue_mutex_);
  hand_over_bytes_ = bytes;
}

}  // namespace p2p::internal
