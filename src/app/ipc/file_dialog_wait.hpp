// Waiting for a file dialog from a coroutine of the runtime.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "shell/main_thread.hpp"

namespace app::ipc {

// What opens a dialog and calls its argument with the choice.
template <class Chosen>
using ShowDialog = std::function<void(std::function<void(Chosen)>)>;

// The failure of a dialog task that ended without an answer (its callback was dropped uncalled).
inline constexpr const char* kDialogTaskCancelledText = "task was cancelled";

namespace file_dialog_wait_detail {

// Hands the waiting coroutine exactly one outcome: the choice, the exception that opening the
// dialog threw, or, when every callback was dropped without an answer, a cancellation.
template <class Chosen, class Handler>
class DialogOutcome {
 public:
  explicit DialogOutcome(Handler handler) : handler_(std::move(handler)) {}
  DialogOutcome(const DialogOutcome&) = delete;
  DialogOutcome& operator=(const DialogOutcome&) = delete;
  ~DialogOutcome() {
    if (!given_) give(std::make_exception_ptr(std::runtime_error(kDialogTaskCancelledText)), Chosen{});
  }

  void give(std::exception_ptr failure, Chosen chosen) {
    if (given_) return;
    given_ = true;
    auto executor = boost::asio::get_associated_executor(handler_);
    // completion: the dialog's outcome, handed to the coroutine that awaits it.
    boost::asio::post(executor,
                      [handler = std::move(handler_), failure, chosen = std::move(chosen)]() mutable {
                        std::move(handler)(failure, std::move(chosen));
                      });
  }

 private:
  Handler handler_;
  bool given_ = false;
};

}  // namespace file_dialog_wait_detail

// Runs `show` on the main thread and gives the choice back on the waiting coroutine's own
// executor. Throws what `show` threw, or std::runtime_error(kDialogTaskCancelledText) when the
// dialog ended without answering.
template <class Chosen>
boost::asio::awaitable<Chosen> wait_for_dialog(ShowDialog<Chosen> show) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Chosen)>(
      [](auto handler, ShowDialog<Chosen> show) {
        using Outcome = file_dialog_wait_detail::DialogOutcome<Chosen, decltype(handler)>;
        auto outcome = std::make_shared<Outcome>(std::move(handler));
        shell::post([show = std::move(show), outcome]() mutable {
          try {
            show([outcome](Chosen chosen) { outcome->give(nullptr, std::move(chosen)); });
          } catch (...) {
            outcome->give(std::current_exception(), Chosen{});
          }
          // From here on only the dialog's callback keeps the outcome.
          outcome.reset();
        });
      },
      asio::use_awaitable, std::move(show));
}

// wait_for_dialog for a command: a dialog task that failed is answered `failure_prefix` followed
// by its error's text.
template <class Chosen>
boost::asio::awaitable<base::Result<Chosen>> wait_for_dialog_answer(ShowDialog<Chosen> show,
                                                                    std::string failure_prefix) {
  std::string failure;
  try {
    co_return co_await wait_for_dialog<Chosen>(std::move(show));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return base::fail(failure_prefix + failure);
}

}  // namespace app::ipc
