// The connection's side of events that wait for the disk (HeldMessages): receipts that come due go
// out on the connected client (and back to the hold, owed, when it cannot send them), a task
// retries the waiting events until the disk takes them, then hands them (or, when the page's store
// refused, everything held) to the page again, and a task gives the journal's log back once nothing
// has been held for a while.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "app/connection/app_handle.hpp"
#include "app/connection/held_messages.hpp"
#include "mesh_client/mesh_client.hpp"

namespace app::connection {

// The first pause before a retry of what waits for the disk, and the longest one while nothing
// is taken.
inline constexpr std::chrono::milliseconds kDiskRetryFirst{2000};
inline constexpr std::chrono::milliseconds kDiskRetryLongest{10000};
// How long the journal goes without a write before its log is given back.
inline constexpr std::chrono::milliseconds kJournalRest{5000};

// Gives `held` the client's receipt sender, the retry task (on `executor`, pausing `first` at
// first) and the rest task (pausing `rest`). The client is held weakly: a connection gone sends
// nothing, and what it was to send stays owed.
void serve_held(const std::shared_ptr<HeldMessages>& held, const AppHandle& app,
                const std::shared_ptr<mesh_client::MeshClient>& client, boost::asio::any_io_executor executor,
                std::chrono::milliseconds first = kDiskRetryFirst,
                std::chrono::milliseconds rest = kJournalRest);

// The first pause of a retry after `refusals` refusals of the page's store in a row: a store that
// keeps refusing is not handed everything again every `first`.
std::chrono::milliseconds first_retry_pause(std::chrono::milliseconds first, std::size_t refusals);

// The retry task: ends once nothing waits and the page refused nothing since its last round.
boost::asio::awaitable<void> retry_held(std::shared_ptr<HeldMessages> held, AppHandle app,
                                        std::chrono::milliseconds first);

}  // namespace app::connection
