#include "app/ipc/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/background.hpp"
#include "base/log.hpp"
#include "shell/app_window.hpp"

namespace app::ipc {
namespace dispatcher_detail {

namespace asio = boost::asio;

constexpr base::Logger kLog{"quorvel_app_lib::ipc"};

struct Entry {
  const CommandSpec* spec = nullptr;
  SyncBody sync;
  AsyncBody async;
};

CommandResult failed_body(std::string_view command, const std::exception& e) {
  kLog.error("command body threw", {{"command", command}, {"what", e.what()}});
  return base::fail(std::string(e.what()));
}

void run_sync(const Entry& entry, const std::string& args_json, const Responder& respond) {
  auto args = extract_args(*entry.spec, args_json);
  if (!args) {
    respond(std::unexpected(args.error()));
    return;
  }
  std::optional<CommandResult> outcome;
  try {
    outcome.emplace(entry.sync(*args));
  } catch (const std::exception& e) {
    outcome.emplace(failed_body(entry.spec->name, e));
  }
  respond(*outcome);
}

asio::awaitable<void> run_async(const Entry* entry, std::string args_json, Responder respond) {
  auto args = extract_args(*entry->spec, args_json);
  if (!args) {
    respond(std::unexpected(args.error()));
    co_return;
  }
  std::optional<CommandResult> outcome;
  try {
    CommandArgs taken = std::move(*args);
    outcome.emplace(co_await entry->async(std::move(taken)));
  } catch (const std::exception& e) {
    outcome.emplace(failed_body(entry->spec->name, e));
  }
  respond(*outcome);
}

}  // namespace dispatcher_detail

namespace dd = dispatcher_detail;

void invoke_respond(const shell::IpcReply& reply, const CommandResult& outcome) {
  if (outcome) {
    reply.ok(*outcome);
  } else {
    reply.error(outcome.error().message);
  }
}

struct Dispatcher::Impl {
  Impl(boost::asio::any_io_executor runtime_executor, boost::asio::any_io_executor blocking)
      : runtime(std::move(runtime_executor)), lane(boost::asio::make_strand(std::move(blocking))) {}

  base::Status add(std::string_view name, CommandKind kind_wanted, SyncBody sync, AsyncBody async) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr)
      return base::fail("no command named " + std::string(name), base::ErrorKind::NotFound);
    const bool wants_async = kind_wanted == CommandKind::Async;
    if ((spec->kind == CommandKind::Async) != wants_async)
      return base::fail("command " + std::string(name) + " is of another kind",
                        base::ErrorKind::InvalidInput);
    if (bodies.contains(spec->name))
      return base::fail("command " + std::string(name) + " has a body already",
                        base::ErrorKind::InvalidInput);
    bodies.emplace(spec->name, dd::Entry{spec, std::move(sync), std::move(async)});
    return {};
  }

  boost::asio::any_io_executor runtime;
  boost::asio::strand<boost::asio::any_io_executor> lane;
  // Keys view the table's names; entries never move once inserted.
  std::unordered_map<std::string_view, dd::Entry> bodies;
};

Dispatcher::Dispatcher(boost::asio::any_io_executor runtime, boost::asio::any_io_executor blocking)
    : impl_(std::make_unique<Impl>(std::move(runtime), std::move(blocking))) {}

Dispatcher::~Dispatcher() = default;

base::Status Dispatcher::register_sync(std::string_view name, SyncBody body) {
  return impl_->add(name, CommandKind::Sync, std::move(body), {});
}

base::Status Dispatcher::register_async(std::string_view name, AsyncBody body) {
  return impl_->add(name, CommandKind::Async, {}, std::move(body));
}

bool Dispatcher::has_body(std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  return spec != nullptr && impl_->bodies.contains(spec->name);
}

bool Dispatcher::invoke(std::string_view name, std::string_view args_json, Responder respond) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  const auto it = impl_->bodies.find(spec->name);
  if (it == impl_->bodies.end()) return false;
  const dd::Entry* entry = &it->second;
  base::start_job(
      impl_->lane, "ipc command",
      [impl = impl_.get(), entry, args = std::string(args_json), respond = std::move(respond)]() mutable {
        if (entry->spec->kind == CommandKind::Async) {
          base::spawn_detached(impl->runtime, "ipc async command",
                               dd::run_async(entry, std::move(args), std::move(respond)));
        } else {
          dd::run_sync(*entry, args, respond);
        }
      });
  return true;
}

}  // namespace app::ipc
