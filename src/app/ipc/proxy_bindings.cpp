/*
 * Connects eight model proxy and grant commands in the dispatcher to their coroutines in the llm
 * namespace. Each call builds a fresh ProxyEnv from a copy of the services, the least timeout and
 * the ports, then hands it on with the call's arguments. Commands that take a whole record decode
 * it before the environment is built, so a malformed record never reaches the proxy code. Those
 * that need only a provider id share one small registration helper.
 */
#include "app/ipc/proxy_bindings.hpp"

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "app/llm/proxy_commands.hpp"

namespace app::ipc {

namespace asio = boost::asio;

namespace proxy_bindings_detail {

// The proxies' view of the application; the servers run where the command runs.
asio::awaitable<llm::ProxyEnv> env_here(const CommandServices& services, std::chrono::seconds min_timeout,
                                        llm::ProxyPorts ports) {
  // An awaited coroutine inherits its caller's executor, so this yields the one the command runs
  // on. The initialisers are matched by position and must follow the field order of ProxyEnv.
  co_return llm::ProxyEnv{services.state, services.data_dir,
                          services.emit,  co_await asio::this_coro::executor,
                          min_timeout,    ports};
}

// Args cannot be deduced and is named by the caller; Decode comes from the function passed in. Any
// decoding failure is reported as InvalidInput, with the decoder's message worked into a text that
// names the command and the argument "args".
template <class Args, class Decode>
base::Result<Args> record_arg(const CommandArgs& args, Decode decode) {
  auto decoded = decode(args.json("args"));
  if (!decoded) {
    return base::fail(argument_error_text("args", args.command(), decoded.error().message),
                      base::ErrorKind::InvalidInput);
  }
  return std::move(*decoded);
}

}  // namespace proxy_bindings_detail

base::Status register_proxy_commands(Dispatcher& dispatcher, const CommandServices& services,
                                     std::chrono::seconds min_timeout, llm::ProxyPorts ports) {
  namespace d = proxy_bindings_detail;
  const CommandServices s = services;
  // For commands whose only argument is providerId. The inner lambda is itself a coroutine: its
  // captures live in the closure, not in the coroutine frame, so the closure must outlive a
  // running call. The env is a local of the frame and lasts until body has finished.
  auto with_provider = [&dispatcher, s, min_timeout, ports](std::string_view name, auto body) {
    return dispatcher.register_async(
        name, [s, body, min_timeout, ports](CommandArgs args) -> asio::awaitable<CommandResult> {
          const llm::ProxyEnv env = co_await d::env_here(s, min_timeout, ports);
          co_return co_await body(env, args.text("providerId"));
        });
  };
  // The initialisers run in order and all of them are attempted before a status is looked at, so
  // one failed registration does not keep the later ones from being made. The loop below then
  // returns the first failure in this order.
  const base::Status done[] = {
      dispatcher.register_async("llm_grant_save",
                                [s, min_timeout, ports](CommandArgs args) -> asio::awaitable<CommandResult> {
                                  const llm::ProxyEnv env = co_await d::env_here(s, min_timeout, ports);
                                  co_return co_await llm::llm_grant_save(env, args.text("providerId"),
                                                                         args.text("grantB64"));
                                }),
      dispatcher.register_async("llm_proxy_start",
                                [s, min_timeout, ports](CommandArgs args) -> asio::awaitable<CommandResult> {
                                  auto start =
                                      d::record_arg<llm::ProxyStartArgs>(args, llm::decode_proxy_start_args);
                                  if (!start) co_return base::fail(std::move(start.error()));
                                  const llm::ProxyEnv env = co_await d::env_here(s, min_timeout, ports);
                                  co_return co_await llm::llm_proxy_start(env, std::move(*start));
                                }),
      dispatcher.register_async("llm_proxy_update",
                                [s, min_timeout, ports](CommandArgs args) -> asio::awaitable<CommandResult> {
                                  auto update = d::record_arg<llm::ProxyUpdateArgs>(
                                      args, llm::decode_proxy_update_args);
                                  if (!update) co_return base::fail(std::move(update.error()));
                                  const llm::ProxyEnv env = co_await d::env_here(s, min_timeout, ports);
                                  co_return co_await llm::llm_proxy_update(env, std::move(*update));
                                }),
      dispatcher.register_async("llm_proxy_list",
                                [s, min_timeout, ports](CommandArgs) -> asio::awaitable<CommandResult> {
                                  const llm::ProxyEnv env = co_await d::env_here(s, min_timeout, ports);
                                  co_return co_await llm::llm_proxy_list(env);
                                }),
      with_provider("llm_proxy_stop", &llm::llm_proxy_stop),
      with_provider("llm_proxy_status", &llm::llm_proxy_status),
      with_provider("llm_proxy_detail", &llm::llm_proxy_detail),
      with_provider("llm_proxy_clear_stats", &llm::llm_proxy_clear_stats),
  };
  for (const auto& status : done) {
    if (!status) return status;
  }
  return {};
}

}  // namespace app::ipc
