/*
 * Connects two page commands to the chat streaming functions in app/llm. Each handler builds an
 * llm::ChatEnv from the services and timings and awaits the matching function with it.
 * llm_chat_stream decodes its message list first, so a bad list is refused before any environment
 * exists.
 */
#include "app/ipc/chat_bindings.hpp"

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "app/llm/chat_stream.hpp"

namespace app::ipc {

namespace chat_bindings_detail {

boost::asio::awaitable<llm::ChatEnv> chat_env_here(const CommandServices& services,
                                                   const ChatTimings& timings) {
  // The executor is that of the awaiting coroutine, so the environment is built inside each call
  // and not once at registration.
  co_return llm::ChatEnv{
      services.state,           services.data_dir, services.emit, co_await boost::asio::this_coro::executor,
      timings.upstream_silence, timings.peer_wait};
}

}  // namespace chat_bindings_detail

base::Status register_chat_commands(Dispatcher& dispatcher, const CommandServices& services,
                                    ChatTimings timings) {
  namespace d = chat_bindings_detail;
  // The handlers outlive this call, so they capture a copy; its state and credentials members are
  // references and still need their owners alive.
  const CommandServices s = services;
  if (auto done = dispatcher.register_async(
          "llm_chat_stream",
          [s, timings](CommandArgs args) -> boost::asio::awaitable<CommandResult> {
            // Extraction only refuses a null or absent list; the rows are decoded here, with
            // failures worded like extraction errors.
            auto messages = llm::chat_message_list(args.json("messages"));
            if (!messages) {
              co_return base::fail(argument_error_text("messages", args.command(), messages.error().message),
                                   base::ErrorKind::InvalidInput);
            }
            llm::ChatEnv env = co_await d::chat_env_here(s, timings);
            co_return co_await llm::llm_chat_stream(std::move(env), args.text("target"), std::move(*messages),
                                                    args.text("streamId"));
          });
      !done) {
    return done;
  }
  return dispatcher.register_async("llm_chat_cancel",
                                   [s, timings](CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                                     const llm::ChatEnv env = co_await d::chat_env_here(s, timings);
                                     co_return co_await llm::llm_chat_cancel(env, args.text("streamId"));
                                   });
}

}  // namespace app::ipc
