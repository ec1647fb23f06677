// The connection's side of events that wait for the disk (HeldMessages): receipts that come due go
// out on the connected client, and a task retries the waiting events until the disk takes them,
// then hands them (or, when the page's store refused, everything held) to the page again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "app/connection/app_handle.hpp"
#include "app/connection/held_messages.hpp"
#include "mesh_client/mesh_client.hpp"

namespace app::connection {

// The first pause before a retry, and the longest one while nothing is taken.
inline constexpr std::chrono::milliseconds kDiskRetryFirst{2000};
inline constexpr std::chrono::milliseconds kDiskRetryLongest{10000};

// Gives `held` the client's receipt sender and the retry task (on `executor`, pausing `first` at
// first). The client is held weakly: a connection gone sends nothing.
void serve_held(const std::shared_ptr<HeldMessages>& held, const AppHandle& app,
                const std::shared_ptr<mesh_client::MeshClient>& client, boost::asio::any_io_executor executor,
                std::chrono::milliseconds first = kDiskRetryFirst);

// The retry task: ends once nothing waits and the page refused nothing since its last round.
boost::asio::awaitable<void> retry_held(std::shared_ptr<HeldMessages> held, AppHandle app,
                                        std::chrono::milliseconds first);

}  // namespace app::connection
