/*
 * Registers an account, signs in to it, resets its password and changes it, each by a call to the
 * home node that the registry names for the domain or over the live connection. Look-up, login and
 * reset go through temporary_call, which opens a client under a given key for one exchange and
 * closes it in the background. Register and login then replace the live connection with one under
 * the account's identity, while the password change uses the connection already there. Apart from
 * the password change, the commands open the device vault first, since later steps read its key
 * from the shared slot.
 */
#include "app/registry/account_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include <nlohmann/json.hpp>

#include "app/connection/connect_command.hpp"
#include "app/connection/open_client.hpp"
#include "app/connection/text_rules.hpp"
#include "app/directory/directory_query.hpp"
#include "app/registry/account_rules.hpp"
#include "app/registry/registry_http.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/identity_store.hpp"
#include "app/vault/opening_wait.hpp"
#include "base/async.hpp"
#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "mesh_client/rpc_call.hpp"
#include "mesh_client/session_rpc.hpp"

namespace app::registry {

namespace asio = boost::asio;

namespace account_commands_detail {

// A null password leaves the member out, as the name look-up needs; an empty one is still written.
std::string account_params(const AccountAddress& address, const std::string* password) {
  std::string out;
  base::JsonWriter writer(out);
  writer.begin_object();
  writer.key("local");
  writer.string(address.local);
  writer.key("domain");
  writer.string(address.domain);
  if (password != nullptr) {
    writer.key("password");
    writer.string(*password);
  }
  writer.end_object();
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Tests the node's answer before it is used as an identity to look for in the vault; 64 digits
// stand for 32 bytes.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

base::Json account_answer(const std::string& user, const AccountAddress& address, const std::string& node) {
  base::Json out = base::Json::object();
  out["user"] = user;
  out["name"] = account_name(address);
  out["node"] = node;
  return out;
}

// The typed nickname wins, then the registered name, then the account name. A nickname of white
// space only counts as none, and "  Ann " gives "Ann".
std::string display_name(const std::string& nickname, const AccountAddress& address,
                         const std::string& registered = {}) {
  const std::string_view trimmed = connection::trim_unicode(nickname);
  if (!trimmed.empty()) return std::string(trimmed);
  return registered.empty() ? account_name(address) : registered;
}

// One text call within the deadline; "call timed out" after it.
asio::awaitable<mesh_client::CallResult<std::string>> call_raw_within(const mesh_client::MeshClient& client,
                                                                      std::string method, std::string params,
                                                                      std::chrono::milliseconds timeout) {
  // Two levels of failure become one CallError: the outer result fails when the wait does, the
  // inner one is the call's own outcome and is passed on unchanged. `client` is only referenced,
  // so the caller must keep it alive until this ends.
  auto answer = co_await base::with_timeout(mesh_client::session_call_raw(client, method, params), timeout);
  if (!answer) co_return std::unexpected(mesh_client::call_error_of(answer.error()));
  co_return std::move(*answer);
}

// Runs on a blocking worker with its own copy of the path. The slot is only pointed at and must
// outlive the job.
struct CreateIdentity {
  vault::VaultKeySlot* slot;
  std::filesystem::path dir;
  base::Result<std::string> operator()() const { return vault::vault_create_identity(dir, *slot); }
};

// The device vault opened (or made) on the blocking pool; an opening under way is awaited without
// holding a worker.
asio::awaitable<base::Result<std::filesystem::path>> open_device_vault(const AccountServices& s) {
  auto dir = s.data_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto opened = co_await vault::load_device_key_awaited(s.blocking, *dir, *s.vault_key, *s.credentials);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return *dir;
}

asio::awaitable<base::Result<std::string>> node_key_of(const AccountServices& s, const AccountArgs& args,
                                                       const AccountAddress& address) {
  co_return co_await registry_lookup_node_pubkey(s.blocking, args.registry, address.domain);
}

connection::ConnectArgs connect_args(const AccountArgs& args, std::string user, std::string node,
                                     std::string display) {
  // temporary_call builds its options from the same three fields, so the live connection looks for
  // the node along the same routes as the temporary one.
  const connection::NodeService options =
      selfhost_client_options(args.relay_urls, args.pkarr_url, args.dns_origin);
  connection::ConnectArgs in;
  in.user = std::move(user);
  in.mode = options.mode;
  in.node = std::move(node);
  in.display_name = std::move(display);
  in.relay_urls = options.relay_urls;
  in.pkarr_url = options.pkarr_url;
  in.dns_origin = options.dns_origin;
  return in;
}

// The live connection ended with what ran through it, then `args` connected.
asio::awaitable<base::Result<std::string>> connect_anew(const AccountServices& s,
                                                        connection::ConnectArgs args) {
  // The old connection ends first, so the two do not overlap. If the new one then fails, the
  // device is left without a connection.
  co_await s.end_connection();
  co_return co_await connection::connect(s.connection, s.app, std::move(args));
}

// The identity made for a registration that did not bind the name: its files go, and its
// connection with it when it is the live one.
asio::awaitable<void> drop_new_identity(const AccountServices& s, const std::filesystem::path& dir,
                                        const std::string& id, bool connected) {
  // The connection ends before the files of the identity it runs under are removed. The error_code
  // form keeps a failed removal from throwing, so the caller can still report why the registration
  // failed.
  if (connected) co_await s.end_connection();
  std::error_code ignored;
  std::filesystem::remove(dir / "identities" / (id + std::string(vault::kIdentityFileSuffix)), ignored);
  vault::remove_device_file(dir, id);
}

}  // namespace account_commands_detail

namespace account_commands_detail {

// What a call over a temporary client answered: the node's text and, when asked for, the name
// that the identity the text names goes by in the node's directory.
struct TemporaryAnswer {
  std::string text;
  std::string owner_name;
};

// node_call_as_key's exchange. With `owner_name`, the answer is an identity key, and the name of
// that identity's person entry is asked over the same client before it closes: a device that
// does not know the account's nickname yet (a new device) learns it before it registers.
asio::awaitable<base::Result<TemporaryAnswer>> temporary_call(const AccountServices& services,
                                                              const crypto::SecretKey& secret,
                                                              std::string node_key, std::string method,
                                                              std::string params, const AccountArgs& args,
                                                              bool owner_name) {
  connection::NodeService service = selfhost_client_options(args.relay_urls, args.pkarr_url, args.dns_origin);
  service.node = std::move(node_key);
  auto opened = co_await connection::open_mesh_client(service, secret, nullptr, services.timings);
  if (!opened) co_return base::fail(std::move(opened.error()));
  auto answer =
      co_await call_raw_within(opened->client, std::move(method), std::move(params), services.call_timeout);
  TemporaryAnswer out;
  // The name is an extra: an answer that is not the hex of 32 bytes, or a person without an entry,
  // leaves owner_name empty and the call still succeeds. It has to be asked here, while the client
  // is open.
  if (answer && owner_name) {
    auto owner = base::hex_decode(connection::trim_unicode(*answer));
    if (owner && owner->size() == 32) {
      out.owner_name = co_await directory::registered_person_name(
          opened->client, std::string(base::as_text(*owner)), services.call_timeout);
    }
  }
  // Closing is handed off before the answer is examined, so a failed call gives up its client as
  // well, and the caller does not wait for the close.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  close_client_in_background(executor, std::move(*opened));
  if (!answer) {
    // The message is turned into the registry's text, but a timeout keeps its own kind, so callers
    // can still tell it from a refusal.
    const mesh_client::CallError& error = answer.error();
    co_return base::fail(registry_error_message(mesh_client::fmt_call_error(error)),
                         error.kind == mesh_client::CallError::Kind::Timeout ? base::ErrorKind::Timeout
                                                                             : base::ErrorKind::Other);
  }
  out.text = std::move(*answer);
  co_return out;
}

}  // namespace account_commands_detail

asio::awaitable<base::Result<std::string>> node_call_as_key(const AccountServices& services,
                                                            const crypto::SecretKey& secret,
                                                            std::string node_key, std::string method,
                                                            std::string params, const AccountArgs& args) {
  auto answer = co_await account_commands_detail::temporary_call(
      services, secret, std::move(node_key), std::move(method), std::move(params), args, false);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->text);
}

// The order limits what has to be undone. Password, address and node are settled and the name is
// looked up before an identity is made. The registration then runs over that identity's own
// connection, so the device must connect before the name is bound, and the failures that follow
// decide whether the new identity stays.
asio::awaitable<base::Result<base::Json>> account_register(AccountServices s, AccountArgs args) {
  using namespace account_commands_detail;
  auto dir = co_await open_device_vault(s);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  if (password_chars(args.password) < kMinPasswordChars) co_return base::fail(kPasswordTooShortText);
  auto address = validate_account_address(args.local, args.domain);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto node = co_await node_key_of(s, args, *address);
  if (!node) co_return std::unexpected(std::move(node.error()));

  {
    // The look-up runs under a random key that is dropped afterwards, because the account has no
    // identity yet.
    const crypto::SecretKey lookup_key = crypto::SecretKey::random();
    auto taken = co_await node_call_as_key(s, lookup_key, *node, "name.lookup",
                                           account_params(*address, nullptr), args);
    // The answer "1" means that the name is taken. An error saying "unknown method" is let
    // through, since such a node cannot answer the look-up and name.register will decide; other
    // errors stop here, before an identity exists.
    if (taken && connection::trim_unicode(*taken) == "1") co_return base::fail(kNameTakenCode);
    if (!taken && taken.error().message.find("unknown method") == std::string::npos)
      co_return std::unexpected(std::move(taken.error()));
  }

  vault::VaultKeySlot* slot = s.vault_key;
  const std::filesystem::path path = *dir;
  CreateIdentity create{slot, path};
  auto created = co_await base::run_blocking(s.blocking, std::move(create));
  if (!created) co_return std::unexpected(std::move(created.error()));
  const std::string user = *created;

  auto own = co_await connect_anew(s, connect_args(args, user, *node, display_name(args.nickname, *address)));
  // The old connection has ended and no new one came up, so only the files are dropped and
  // `connected` is false.
  if (!own) {
    co_await drop_new_identity(s, path, user, false);
    co_return std::unexpected(std::move(own.error()));
  }
  auto client = co_await connection::require_connection(*s.connection);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);

  mesh::Any params;
  params.set_type_url("text/plain");
  params.set_value(account_params(*address, &args.password));
  // This call keeps a missing answer apart from a refusal: the outer result fails when no answer
  // came, while ok() tells what the node decided. The two need opposite handling of the new
  // identity.
  auto registered =
      co_await mesh_client::rpc_call_within(*held, "name.register", std::move(params), s.call_timeout);
  if (!registered) {
    // No answer: the node may have bound the name, so the identity stays.
    co_return base::fail(registry_error_message(mesh_client::fmt_call_error(registered.error())));
  }
  // A refusal shows that the name was not bound to this identity, so the identity goes, together
  // with the live connection that runs under it.
  if (!registered->ok()) {
    co_await drop_new_identity(s, path, user, true);
    co_return base::fail(registry_error_message(registered->error()));
  }
  co_return account_answer(user, *address, *node);
}

// The password is checked at the node, which answers with the account's identity key. This device
// can go on only if it was given that identity by the caller or has it in the vault; the password
// alone does not bring the key here.
asio::awaitable<base::Result<base::Json>> account_login(AccountServices s, AccountArgs args) {
  using namespace account_commands_detail;
  auto dir = co_await open_device_vault(s);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto address = validate_account_address(args.local, args.domain);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto node = co_await node_key_of(s, args, *address);
  if (!node) co_return std::unexpected(std::move(node.error()));
  const std::string user(connection::trim_unicode(args.user));

  // Without a nickname typed, the device connects under the name the account already goes by.
  const bool unnamed = connection::trim_unicode(args.nickname).empty();
  std::string account_key;
  std::string registered;
  {
    const crypto::SecretKey login_key = crypto::SecretKey::random();
    auto answer = co_await temporary_call(s, login_key, *node, "name.login",
                                          account_params(*address, &args.password), args, unnamed);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Lower case makes the comparison and the vault look-ups independent of how the node spells
    // the hex digits: "AB12" and "ab12" name the same key.
    account_key = lower_ascii(connection::trim_unicode(answer->text));
    registered = std::move(answer->owner_name);
  }

  std::string chosen;
  // The test for an empty user keeps a blank argument from matching a blank answer. A match keeps
  // the caller's spelling of the key; otherwise the identity must be in the vault under the node's
  // key. If it is not, a revoked device gets its own text, and the rest are told that they do not
  // own the key.
  if (!user.empty() && lower_ascii(user) == account_key) {
    chosen = user;
  } else if (is_hex64(account_key) && vault::identity_present(*dir, account_key)) {
    chosen = account_key;
  } else if (is_hex64(account_key) && vault::device_revoked_here(*dir, account_key)) {
    // The account's key is not here because the node revoked this device of it: the way back is
    // a new grant (换了设备？), not a backup of a key this machine never held.
    co_return base::fail(connection::kDeviceRevokedText);
  } else {
    co_return base::fail(kNotKeyOwnerCode);
  }
  const std::string display = display_name(args.nickname, *address, registered);
  auto own = co_await connect_anew(s, connect_args(args, chosen, *node, display));
  if (!own) co_return std::unexpected(std::move(own.error()));
  base::Json out = account_answer(chosen, *address, *node);
  out["nickname"] = display;
  co_return out;
}

// The reset has to be asked under the account's own identity key, so it needs a seed and not just
// a device certificate. With `user` given, only that identity is tried; without it, the vault's
// identities are tried in turn until the node accepts one, and the answer is the identity that
// worked.
asio::awaitable<base::Result<std::string>> account_reset(AccountServices s, AccountArgs args) {
  using namespace account_commands_detail;
  auto dir = co_await open_device_vault(s);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  if (password_chars(args.password) < kMinPasswordChars) co_return base::fail(kPasswordShortCode);
  auto address = validate_account_address(args.local, args.domain);
  if (!address) co_return std::unexpected(std::move(address.error()));
  const std::string user(connection::trim_unicode(args.user));
  auto node = co_await node_key_of(s, args, *address);
  if (!node) co_return std::unexpected(std::move(node.error()));
  auto vault_key = vault::unlocked_vault_key(*s.vault_key);
  if (!vault_key) co_return std::unexpected(std::move(vault_key.error()));
  const std::string params = account_params(*address, &args.password);

  if (!user.empty()) {
    // An identity can be here without a seed, as when its grant held only a certificate. Such a
    // device cannot reset the password.
    auto seed = vault::load_identity_seed(*dir, *vault_key, user);
    if (!seed) co_return base::fail(kNotAdminDeviceCode);
    auto done = co_await node_call_as_key(s, *seed, *node, "name.reset", params, args);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return user;
  }

  auto ids = vault::vault_list_identities(*dir, *s.vault_key);
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  for (const std::string& id : *ids) {
    auto seed = vault::load_identity_seed(*dir, *vault_key, id);
    // Identities whose seed cannot be loaded are passed over, as the right one may still follow.
    if (!seed) continue;
    auto done = co_await node_call_as_key(s, *seed, *node, "name.reset", params, args);
    if (done) co_return id;
    // Only the node's "not the owner" answer leads on to the next identity; a timeout or another
    // error stops the search. With three identities, where the first has no seed, the second is
    // not the owner and the third is accepted, two calls are made and the third is returned.
    if (done.error().message.find(kNotKeyOwnerCode) == std::string::npos)
      co_return std::unexpected(std::move(done.error()));
  }
  // Reached as well when the vault lists no identity or none of them has a seed that loads.
  co_return base::fail(kNotKeyOwnerCode);
}

// Both password rules are tested before a connection is asked for. The call needs a live
// connection and does not open one, and it leaves the vault alone. `held` shares ownership of the
// client, so the client outlives the call even if the connection is replaced meanwhile.
asio::awaitable<base::Status> account_passwd(AccountServices s, std::string local, std::string domain,
                                             std::string old_password, std::string new_password) {
  using namespace account_commands_detail;
  if (password_chars(new_password) < kMinPasswordChars) co_return base::fail(kPasswordShortCode);
  if (new_password == old_password) co_return base::fail(kSamePasswordCode);
  auto address = validate_account_address(local, domain);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto client = co_await connection::require_connection(*s.connection);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);

  // Written out here because account_params has no place for the old password; "password" carries
  // the new one.
  std::string params;
  base::JsonWriter writer(params);
  writer.begin_object();
  writer.key("local");
  writer.string(address->local);
  writer.key("domain");
  writer.string(address->domain);
  writer.key("old");
  writer.string(old_password);
  writer.key("password");
  writer.string(new_password);
  writer.end_object();
  auto answer = co_await call_raw_within(*held, "name.passwd", std::move(params), s.call_timeout);
  if (!answer) co_return base::fail(registry_error_message(mesh_client::fmt_call_error(answer.error())));
  co_return base::Status{};
}

}  // namespace app::registry
