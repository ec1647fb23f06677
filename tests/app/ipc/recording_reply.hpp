// A reply channel for dispatcher tests: records every answer in arrival order and lets the test
// wait until a number of answers have come.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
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

  // Every answer so far once at least `count` have arrived.
  std::vector<Answer> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return answers_.size() >= count; });
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Answer> answers_;
};

}  // namespace ipc_test
