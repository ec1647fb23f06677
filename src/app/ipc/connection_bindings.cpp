#include "app/ipc/connection_bindings.hpp"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/connection/connect_command.hpp"
#include "app/connection/send_to_command.hpp"
#include "app/connection/vault_keys.hpp"
#include "app/ipc/pairing_bindings.hpp"
#include "app/llm/proxy_commands.hpp"
#include "app/local_store/chat_store.hpp"
#include "app/vault/opening_wait.hpp"
#include "app/vault/vault_commands.hpp"
#include "base/async.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"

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

// The old connection, and the proxies that ran through it, end at connect's own step that closes
// it (through the handle's end_connection), after its checks. A log-in while the vault's opening
// is under way (the person perhaps at the keyring's unlock prompt) waits for it, and answers its
// failure when it did not open.
boost::asio::awaitable<CommandResult> connect_body(Bound b, CommandServices services, CommandArgs args) {
  if (auto dir = services.data_dir()) {
    auto opened = co_await vault::opening_under_way(std::move(*dir), services.state.vault_key);
    if (opened && !*opened) co_return std::unexpected(std::move(opened->error()));
  }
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

// What is held for the page, on the disk (blocking).
struct KeepSent {
  std::shared_ptr<conn::HeldMessages> held;
  std::string local_id;
  std::uint64_t gram_id = 0;
  void operator()() const { held->keep_sent(local_id, gram_id); }
};
// The gram id an earlier run kept for the copy; 0 when it failed or is not known.
struct KeptSent {
  std::shared_ptr<conn::HeldMessages> held;
  std::string local_id;
  std::uint64_t operator()() const { return held->kept_sent(local_id).value_or(0); }
};
struct ReleaseReceipt {
  std::shared_ptr<conn::HeldMessages> held;
  std::string conv;
  std::uint64_t gram_id = 0;
  void operator()() const { (void)held->release_receipt(conv, gram_id); }
};

// `local_id`: the page's id of the copy it stored, when it gives one; the ledger then keeps the
// outcome for a page that starts again before it has the answer, and the outcome is on the disk
// before the page has the answer, so that a restart of the application still settles the copy as
// what it became.
boost::asio::awaitable<CommandResult> send_body(Bound b, conn::MessageSend what, std::string target,
                                                std::string body, std::optional<std::string> local_id) {
  if (local_id) {
    b.state->sends.start(*local_id);
    // Sent all the same (a copy the store did not keep): no failed send while it runs.
    b.state->unkept_copies.sending(*local_id);
  }
  auto id = co_await conn::send_message(b.state, b.app, what, std::move(target), std::move(body));
  if (local_id) {
    b.state->sends.finish(*local_id, id);
    // A copy the store did not keep is what its send became: sent, it is stored once the disk
    // takes writes again; failed, it offers 重试 again.
    if (b.state->unkept_copies.sent(*local_id, id ? *id : 0)) b.state->held_messages->copies_wait();
    // Named: a temporary in the awaited call is freed twice by this compiler.
    const KeepSent keep{b.state->held_messages, *local_id, id ? *id : 0};
    if (auto workers = b.state->held_messages->workers()) co_await base::run_blocking(*workers, keep);
  }
  co_return gram_id_answer(id);
}

boost::asio::awaitable<CommandResult> im_ready_body(Bound b) {
  co_await conn::im_ready(*b.state);
  co_return base::Json(nullptr);
}

boost::asio::awaitable<CommandResult> disconnect_body(CommandServices services) {
  co_await ipc::end_connection(services);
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
boost::asio::awaitable<CommandResult> lock_body(CommandServices services,
                                                boost::asio::any_io_executor blocking) {
  co_await ipc::end_connection(services);
  LockVault work{services};
  co_return co_await base::run_blocking(blocking, std::move(work));
}

// The copies of `me` left "sending" before `before` (blocking: the chat store).
struct FindSending {
  CommandServices services;
  std::string user, me;
  std::uint64_t before = 0;
  base::Result<std::vector<local_store::SendingCopy>> operator()() const {
    auto dir = services.data_dir();
    if (!dir) return std::unexpected(dir.error());
    return local_store::chat_sending(*dir, user, me, before);
  }
};

// Marks them as their sends ended; answers the copies the store changed.
struct MarkSettled {
  CommandServices services;
  std::string user, me;
  std::vector<local_store::SettledCopy> copies;
  base::Result<std::vector<local_store::SettledCopy>> operator()() const {
    auto dir = services.data_dir();
    if (!dir) return std::unexpected(dir.error());
    return local_store::chat_settle_marks(*dir, user, me, copies);
  }
};

// chat_settle: every copy that a page before this one left "sending" gets what became of its send
// (sent with its gram id, or failed so that it can be sent again), awaiting sends still running.
// Answers [{"conv", "id", "status", "gramId"}] for the copies the store changed.
boost::asio::awaitable<CommandResult> settle_body(Bound b, CommandServices services,
                                                  boost::asio::any_io_executor blocking, CommandArgs a) {
  FindSending find{services, a.text("user"), a.text("me"), a.u64("before")};
  auto sending = co_await base::run_blocking(blocking, find);
  if (!sending) co_return std::unexpected(std::move(sending.error()));
  MarkSettled mark{services, find.user, find.me, {}};
  const std::shared_ptr<conn::HeldMessages> held = b.state->held_messages;
  for (auto& copy : *sending) {
    auto outcome = co_await b.state->sends.outcome(copy.id);
    std::uint64_t gram_id = outcome && *outcome ? **outcome : 0;
    // Sent by an earlier run of the application: its outcome is on the disk.
    if (!outcome) {
      const KeptSent kept{held, copy.id};
      gram_id = co_await base::run_blocking(blocking, kept);
    }
    // Its receipt came while no page could take it.
    const bool delivered = gram_id > 0 && held->holds_receipt(copy.conv, gram_id);
    mark.copies.push_back(local_store::SettledCopy{std::move(copy), gram_id, delivered});
  }
  auto settled = co_await base::run_blocking(blocking, mark);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  for (const auto& c : *settled) {
    if (!c.delivered) continue;
    const ReleaseReceipt release{held, c.copy.conv, c.gram_id};
    co_await base::run_blocking(blocking, release);
  }
  if (!settled->empty())
    base::Logger{"quorvel_app_lib::ipc"}.info("copies an earlier page left sending are settled",
                                              {{"count", static_cast<std::int64_t>(settled->size())}});
  base::Json answer = base::Json::array();
  for (const auto& c : *settled) {
    base::Json row = base::Json::object();
    row["conv"] = c.copy.conv;
    row["id"] = c.copy.id;
    row["status"] = local_store::settled_status(c);
    if (c.gram_id > 0) row["gramId"] = std::to_string(c.gram_id);
    answer.push_back(std::move(row));
  }
  co_return answer;
}

}  // namespace connection_bindings_detail

boost::asio::awaitable<void> end_connection(CommandServices services) {
  co_await connection::close_connection(*services.state.connection);
  co_await llm::stop_account_proxies(services.state, services.emit);
}

connection::AppHandle connection_app_handle(const CommandServices& services) {
  namespace d = connection_bindings_detail;
  return connection::AppHandle{
      std::make_shared<d::ServicesEmitter>(services.emit),
      std::make_shared<connection::VaultIdentityKeys>(services.data_dir, services.state.vault_key),
      pairing_service(services),
      [services] { return end_connection(services); },
  };
}

base::Status register_connection_commands(Dispatcher& dispatcher, const CommandServices& services,
                                          boost::asio::any_io_executor blocking) {
  namespace d = connection_bindings_detail;
  using connection::MessageSend;
  const d::Bound b{services.state.connection, connection_app_handle(services)};
  // What is held for the page outlives a crash of the application.
  b.state->held_messages->keep_on_disk(services.data_dir, blocking);

  const std::pair<const char*, AsyncBody> bodies[] = {
      {"connect", [b, services](CommandArgs a) { return d::connect_body(b, services, std::move(a)); }},
      {"send_to",
       [b](CommandArgs a) {
         return d::send_body(b, MessageSend::Text, a.text("target"), a.text("text"), a.opt_text("localId"));
       }},
      {"send_group",
       [b](CommandArgs a) {
         return d::send_body(b, MessageSend::GroupText, a.text("groupId"), a.text("text"),
                             a.opt_text("localId"));
       }},
      {"send_rich",
       [b](CommandArgs a) {
         const MessageSend what = a.flag("group") ? MessageSend::GroupRich : MessageSend::Rich;
         return d::send_body(b, what, a.text("target"), a.text("body"), a.opt_text("localId"));
       }},
      {"im_ready", [b](CommandArgs) { return d::im_ready_body(b); }},
      {"disconnect", [services](CommandArgs) { return d::disconnect_body(services); }},
      {"my_id", [b](CommandArgs) { return d::my_id_body(b); }},
      {"lock", [services, blocking](CommandArgs) { return d::lock_body(services, blocking); }},
      {"chat_settle", [b, services, blocking](
                          CommandArgs a) { return d::settle_body(b, services, blocking, std::move(a)); }},
  };
  for (const auto& [name, body] : bodies) {
    if (auto done = dispatcher.register_async(name, body); !done) return done;
  }
  return {};
}

}  // namespace app::ipc
