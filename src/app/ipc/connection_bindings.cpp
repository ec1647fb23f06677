#include "app/ipc/connection_bindings.hpp"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/connection/connect_command.hpp"
#include "app/connection/send_to_command.hpp"
#include "app/connection/vault_keys.hpp"
#include "app/ipc/pairing_bindings.hpp"
#include "app/vault/vault_commands.hpp"
#include "base/async.hpp"
#include "base/encoding.hpp"

namespace app::ipc {
namespace connection_bindings_detail {

namespace conn = connection;

// Page events through the application's emitter.
class ServicesEmitter final : public conn::EventEmitter {
 public:
  explicit ServicesEmitter(std::function<void(std::string_view, const base::Json&)> emit)
      : emit_(std::move(emit)) {}
  void emit(std::string_view channel, const base::Json& payload) override {
    if (emit_) emit_(channel, payload);
  }

 private:
  std::function<void(std::string_view, const base::Json&)> emit_;
};

// A gram id as the page receives it.
CommandResult gram_id_answer(const base::Result<std::uint64_t>& id) {
  if (!id) return std::unexpected(id.error());
  return base::Json(std::to_string(*id));
}

// What every body of this file shares; copied into each registered body.
struct Bound {
  std::shared_ptr<conn::ConnectionState> state;
  conn::AppHandle app;
};

boost::asio::awaitable<CommandResult> connect_body(Bound b, CommandArgs args) {
  conn::ConnectArgs in;
  in.user = args.text("user");
  in.mode = args.text("mode");
  in.node = args.text("node");
  in.display_name = args.text("displayName");
  in.relay_urls = args.texts("relayUrls");
  in.pkarr_url = args.opt_text("pkarrUrl");
  in.dns_origin = args.opt_text("dnsOrigin");
  auto own_id = co_await conn::connect(b.state, b.app, std::move(in));
  if (!own_id) co_return std::unexpected(std::move(own_id.error()));
  co_return base::Json(std::move(*own_id));
}

boost::asio::awaitable<CommandResult> send_body(Bound b, conn::MessageSend what, std::string target,
                                                std::string body) {
  auto id = co_await conn::send_message(b.state, b.app, what, std::move(target), std::move(body));
  co_return gram_id_answer(id);
}

boost::asio::awaitable<CommandResult> im_ready_body(Bound b) {
  co_await conn::im_ready(*b.state);
  co_return base::Json(nullptr);
}

boost::asio::awaitable<CommandResult> disconnect_body(Bound b) {
  co_await conn::close_connection(*b.state);
  co_return base::Json(nullptr);
}

boost::asio::awaitable<CommandResult> my_id_body(Bound b) {
  auto slot = co_await b.state->connection.lock();
  if (!slot->has_value()) co_return base::fail(conn::kNotConnectedText);
  co_return base::Json(base::hex_encode((*slot)->own_id));
}

// The vault's part of `lock`; blocks on the audit file.
struct LockVault {
  CommandServices services;
  CommandResult operator()() const {
    auto dir = services.data_dir();
    if (!dir) {
      // The vault locks all the same; only the audit line is skipped.
      services.state.vault_key.clear();
      return base::Json(nullptr);
    }
    const vault::VaultContext ctx{*dir, services.state.vault_key, services.credentials};
    return vault::commands::lock(ctx);
  }
};

// The connection goes first, so nothing keeps talking for an identity whose vault is locked.
boost::asio::awaitable<CommandResult> lock_body(Bound b, CommandServices services,
                                                boost::asio::any_io_executor blocking) {
  co_await conn::close_connection(*b.state);
  LockVault work{services};
  co_return co_await base::run_blocking(blocking, std::move(work));
}

}  // namespace connection_bindings_detail

connection::AppHandle connection_app_handle(const CommandServices& services) {
  namespace d = connection_bindings_detail;
  return connection::AppHandle{
      std::make_shared<d::ServicesEmitter>(services.emit),
      std::make_shared<connection::VaultIdentityKeys>(services.data_dir, services.state.vault_key),
      pairing_service(services),
  };
}

base::Status register_connection_commands(Dispatcher& dispatcher, const CommandServices& services,
                                          boost::asio::any_io_executor blocking) {
  namespace d = connection_bindings_detail;
  using connection::MessageSend;
  const d::Bound b{services.state.connection, connection_app_handle(services)};

  const std::pair<const char*, AsyncBody> bodies[] = {
      {"connect", [b](CommandArgs a) { return d::connect_body(b, std::move(a)); }},
      {"send_to",
       [b](CommandArgs a) { return d::send_body(b, MessageSend::Text, a.text("target"), a.text("text")); }},
      {"send_group",
       [b](CommandArgs a) {
         return d::send_body(b, MessageSend::GroupText, a.text("groupId"), a.text("text"));
       }},
      {"send_rich",
       [b](CommandArgs a) {
         const MessageSend what = a.flag("group") ? MessageSend::GroupRich : MessageSend::Rich;
         return d::send_body(b, what, a.text("target"), a.text("body"));
       }},
      {"im_ready", [b](CommandArgs) { return d::im_ready_body(b); }},
      {"disconnect", [b](CommandArgs) { return d::disconnect_body(b); }},
      {"my_id", [b](CommandArgs) { return d::my_id_body(b); }},
      {"lock", [b, services, blocking](CommandArgs) { return d::lock_body(b, services, blocking); }},
  };
  for (const auto& [name, body] : bodies) {
    if (auto done = dispatcher.register_async(name, body); !done) return done;
  }
  return {};
}

}  // namespace app::ipc
