// A reply channel for dispatcher tests: records every answer in arrival order and lets the test
// wait until a number of answers have come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ipc/dispatcher.hpp"

namespace ipc_test {

struct Answer {
  std::string tag;
  bool ok = false;
  nlohmann::ordered_json value;  // ok
  std::string error;             // !ok
};

class RecordingReplies {
 public:
  app::ipc::Responder responder(std::string tag) {
    return [this, tag](const app::ipc::CommandResult& outcome) {
      Answer a{tag, outcome.has_value(), {}, {}};
      if (outcome) {
        a.value = *outcome;
      } else {
        a.error = outcome.error().message;
      }
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
      arrived_.notify_all();
    };
  }

  // Once at least `count` have arrived, copying nothing (memory may be short meanwhile).
  void wait_until(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return answers_.size() >= count; });
  }

  // Every answer so far once at least `count` have arrived.
  std::vector<Answer> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return answers_.size() >= count; });
    return answers_;
  }

  // The last answer of `tag`, once one came within `limit`; none when none did.
  std::optional<Answer> of(const std::string& tag, std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    std::optional<Answer> found;
    arrived_.wait_for(lock, limit, [&] {
      for (const auto& a : answers_)
        if (a.tag == tag) found = a;
      return found.has_value();
    });
    return found;
  }

  // Every answer so far, without waiting.
  std::vector<Answer> so_far() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Answer> answers_;
};

}  // namespace ipc_test
