/*
 * Registers one asynchronous command whose handler keeps its own copy of the blocking executor and
 * hands registry::ticker_feed four flags from the call's arguments.
 */
#include "app/ipc/ticker_bindings.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/registry/ticker_feed.hpp"

namespace app::ipc {

base::Status register_ticker_commands(Dispatcher& dispatcher, boost::asio::any_io_executor blocking) {
  return dispatcher.register_async("ticker_feed", [blocking](CommandArgs a) {
    return registry::ticker_feed(blocking, a.flag("fx"), a.flag("crypto"), a.flag("news"), a.flag("weather"));
  });
}

}  // namespace app::ipc
