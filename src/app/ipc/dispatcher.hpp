// The single handler of the page's IPC commands: looks a name up in the command table, takes the
// arguments out of the invoke and runs the registered body.
//
// Order. The page relies on the answers of synchronous commands coming back in the order it sent
// them, and on a command that follows a synchronous one seeing its effect. The slow synchronous
// bodies (files, SQLite, the vault's key derivation, the credential store) must not hold up the
// main thread, so every invoke goes through one serial lane on the blocking workers: synchronous
// and inline bodies run there one at a time in arrival order, and an asynchronous command is
// started from the lane when its turn comes, then runs on the runtime concurrently with the rest.
// A synchronous body about to wait for the person (the desktop keyring's unlock prompt at the
// vault's opening, base::about_to_wait_for_person) lets the lane go on: the commands after it
// run and answer while it waits, and its own answer comes when the person has answered.
// A synchronous command registered to wait first for work under way (WaitFirst) steps out of the
// lane the same way, without holding a worker while it waits. Answers are queued to the main
// thread in the order they are given.
//
// Registration. The table fixes every name, kind and argument; an owner registers only the body,
// before the window opens. A name whose body is not registered yet is answered as an unknown one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/ipc/command_args.hpp"
#include "app/ipc/command_table.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace shell {
class IpcReply;
}

namespace app::ipc {

// What a body answers: a JSON value (null for an empty success) or the text for the page.
using CommandResult = base::Result<base::Json>;

// Runs on the serial lane; may block.
using SyncBody = std::function<CommandResult(const CommandArgs& args)>;
// Runs on the asynchronous runtime; blocking work goes to the blocking workers (run_blocking).
using AsyncBody = std::function<boost::asio::awaitable<CommandResult>(CommandArgs args)>;

// Receives the outcome of one invoke exactly once, on any thread.
using Responder = std::function<void(const CommandResult& outcome)>;

// Asked when a synchronous command's turn comes on the lane, before its body: whether the command
// waits first for work under way elsewhere (the vault's opening, the person perhaps at the
// keyring's unlock prompt). When it answers true it keeps `go_on` and calls it once, from any
// thread, when that work ends: with the command's answer, or with nothing to run the body then.
// The lane goes on with the commands after it meanwhile, and no worker waits with it.
using GoOn = std::function<void(std::optional<CommandResult> answer)>;
using WaitFirst = std::function<bool(GoOn go_on)>;

// Answers the page: a success value as JSON, a failure as its text.
void invoke_respond(const shell::IpcReply& reply, const CommandResult& outcome);

class Dispatcher {
 public:
  // `runtime`: where asynchronous bodies run; `blocking`: the pool whose one serial lane runs
  // the synchronous bodies.
  Dispatcher(boost::asio::any_io_executor runtime, boost::asio::any_io_executor blocking);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers the body of a synchronous or inline command (register_sync) or of an asynchronous
  // one (register_async). Fails when the name is not in the table, its kind differs or a body is
  // registered already. Call before the first invoke.
  base::Status register_sync(std::string_view name, SyncBody body);
  // A synchronous command whose turn asks `wait_first` before its body runs (see WaitFirst).
  base::Status register_sync(std::string_view name, SyncBody body, WaitFirst wait_first);
  base::Status register_async(std::string_view name, AsyncBody body);

  bool has_body(std::string_view name) const;

  // The invoke handler. False for a name that is no command (or has no body yet): nothing ran
  // and `respond` is dropped unused. True when `respond` was taken; it is called later, from the
  // lane or the runtime, also for bad arguments.
  bool invoke(std::string_view name, std::string_view args_json, Responder respond);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::ipc
