#include "app/ipc/update_bindings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "app/updater/update_check.hpp"
#include "app/updater/update_run.hpp"

namespace app::ipc {
namespace update_bindings_detail {

namespace asio = boost::asio;

// The reply is the text of a JSON document, which the page parses.
asio::awaitable<CommandResult> check_update(std::shared_ptr<const updater::UpdaterApp> app) {
  auto reply = co_await updater::check_update(*app);
  if (!reply) co_return base::fail(std::move(reply.error()));
  co_return base::Json(std::move(*reply));
}

// A withdrawn update answers null. An installed one never answers: the application restarts into
// the new version, and the page keeps waiting until then (it would otherwise take the answer for a
// withdrawn update).
asio::awaitable<CommandResult> download_and_install(std::shared_ptr<const updater::UpdaterApp> app) {
  auto ran = co_await updater::run_update_flow(*app);
  if (!ran) co_return base::fail(std::move(ran.error()));
  if (*ran == updater::UpdateRunEnd::Restarting) {
    asio::steady_timer until_exit(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await until_exit.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return base::Json(nullptr);
}

}  // namespace update_bindings_detail

base::Status register_update_commands(Dispatcher& dispatcher,
                                      std::shared_ptr<const updater::UpdaterApp> app) {
  namespace d = update_bindings_detail;
  auto done = dispatcher.register_async("check_update", [app](CommandArgs) { return d::check_update(app); });
  if (!done) return done;
  return dispatcher.register_async("download_and_install",
                                   [app](CommandArgs) { return d::download_and_install(app); });
}

}  // namespace app::ipc
