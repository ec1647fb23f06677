// A StreamSink that writes down every call, for the model client's tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/model/chat_model.hpp"

namespace model_test {

// Each callback becomes one string in arrival order, such as "retry:1/3" for attempt 1 of 3, so a
// test compares a whole stream with a plain list.
class RecordingSink : public agent::StreamSink {
 public:
  void text_delta(std::string_view text) override { note("text:" + std::string(text)); }
  void text_reset() override { note("text_reset"); }
  void reasoning_delta(std::string_view text) override { note("reasoning:" + std::string(text)); }
  void reasoning_reset() override { note("reasoning_reset"); }
  void stream_retry(std::uint64_t attempt, std::uint64_t max) override {
    note("retry:" + std::to_string(attempt) + "/" + std::to_string(max));
  }
  bool is_cancelled() override { return cancelled.load(); }

  // Returns a copy taken under the lock, so the result stays stable while another thread still
  // appends.
  std::vector<std::string> calls() const {
    std::lock_guard lock(calls_lock);
    return calls_;
  }

  // Atomic because is_cancelled() reads it without the lock.
  std::atomic<bool> cancelled{false};

 private:
  void note(std::string call) {
    std::lock_guard lock(calls_lock);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex calls_lock;  // guards calls_
  std::vector<std::string> calls_;
};

}  // namespace model_test
