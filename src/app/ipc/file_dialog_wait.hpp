// Waiting for a file dialog from a coroutine of the runtime.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "shell/main_thread.hpp"

namespace app::ipc {

// What opens a dialog and calls its argument with the choice.
template <class Chosen>
using ShowDialog = std::function<void(std::function<void(Chosen)>)>;

// Runs `show` on the main thread and gives the choice back on the waiting coroutine's
// own executor.
template <class Chosen>
boost::asio::awaitable<Chosen> wait_for_dialog(ShowDialog<Chosen> show) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Chosen)>(
      [](auto handler, ShowDialog<Chosen> show) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        shell::post([show = std::move(show), waiting] {
          show([waiting](Chosen chosen) {
            auto executor = asio::get_associated_executor(*waiting);
            asio::post(executor, [waiting, chosen = std::move(chosen)]() mutable {
              std::move (*waiting)(std::move(chosen));
            });
          });
        });
      },
      asio::use_awaitable, std::move(show));
}

}  // namespace app::ipc
