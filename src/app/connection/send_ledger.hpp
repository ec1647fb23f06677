// The page's sends as the back end saw them, by the page's own id of the stored copy. The page marks a
// copy sent when the send command answers; a page that dies (or is loaded again) before the answer
// leaves its copy "sending" in the chat store. The ledger keeps what became of each send, so that the
// page that comes next can have every such copy settled: sent when the back end sent it, failed
// (to retry) when it failed or never arrived.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/wake_signal.hpp"

namespace app::connection {

// Finished sends remembered at most (the oldest are forgotten first).
inline constexpr std::size_t kKeptSendOutcomes = 2000;

class SendLedger {
 public:
  explicit SendLedger(std::size_t kept = kKeptSendOutcomes) : kept_(kept) {}

  // A send of the copy `local_id` begins.
  void start(const std::string& local_id);
  // It ended with a gram id (0: the node answered none) or an error.
  void finish(const std::string& local_id, const base::Result<std::uint64_t>& outcome);
  // What became of the send of `local_id`, awaited while it runs; nothing when this process never
  // saw it (or has forgotten it).
  boost::asio::awaitable<std::optional<base::Result<std::uint64_t>>> outcome(std::string local_id);

 private:
  using DoneOrder = std::list<std::string>;
  struct Entry {
    bool done = false;
    base::Result<std::uint64_t> result{0};
    std::vector<std::shared_ptr<base::WakeSignal>> waiters;
    // Its place in done_order_ while it is done: a copy sent again holds one place only.
    std::optional<DoneOrder::iterator> place;
  };
  const std::size_t kept_;
  std::mutex sends_lock_;  // guards sends_ and done_order_
  std::map<std::string, Entry, std::less<>> sends_;
  DoneOrder done_order_;  // the done entries, the oldest finish first
};

}  // namespace app::connection
