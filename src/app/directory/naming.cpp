/*
 * Each command first obtains the live client, then encodes a request, has call_for_payload send
 * it, and turns the decoded record into a JSON value. The two lookups share query_names, which
 * adds the decoding of a record list. A failure at one step ends the command with that step's
 * error, while a lookup that finds nothing succeeds with null.
 */
#include "app/directory/naming.hpp"

#include <nlohmann/json.hpp>

#include "app/connection/text_rules.hpp"
#include "base/encoding.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh_client/rpc_call.hpp"

namespace app::directory {

namespace naming_detail {

using Client = std::shared_ptr<mesh_client::MeshClient>;

// A local part "ann" under the domain "home" gives "ann@home".
std::string handle_of(const mesh::NameRecord& record) { return record.local_part() + "@" + record.domain(); }

// The value bytes of an ok result, or the text that ends the command.
boost::asio::awaitable<base::Result<std::string>> call_for_payload(const Client& client,
                                                                   std::string_view method,
                                                                   std::string_view type_url,
                                                                   const base::Bytes& request,
                                                                   std::chrono::milliseconds timeout) {
  // The request is wrapped as its type name plus its encoded bytes; the type name has to match the
  // message that was encoded, as nothing here compares the two.
  mesh::Any params;
  params.set_type_url(std::string(type_url));
  params.set_value(std::string(base::as_text(request)));
  auto outcome = co_await mesh_client::rpc_call_within(*client, method, std::move(params), timeout);
  // Three failures are told apart in this order: the call itself did not complete, the node
  // answered with a refusal, or it answered ok but sent no result. The last test keeps an absent
  // payload from reaching a decoder as if it were a value.
  if (!outcome) co_return std::unexpected(mesh_client::call_error_text(outcome.error()));
  if (!outcome->ok()) co_return base::fail(outcome->error());
  if (!outcome->has_result()) co_return base::fail(kNoPayloadText);
  // The outcome is local to this coroutine, so its bytes are moved out; the mutable accessors are
  // needed for that, as a const one would force a copy.
  co_return std::move(*outcome->mutable_result()->mutable_value());
}

boost::asio::awaitable<base::Result<mesh::NameList>> query_names(const Client& client,
                                                                 std::string_view method,
                                                                 const mesh::NameQuery& query,
                                                                 std::chrono::milliseconds timeout) {
  // The encoded query is a temporary bound to a reference parameter. It lives until the whole
  // co_await expression is done, so it is still there when the call resumes. Starting the call
  // here and awaiting it in a later statement would leave that reference dangling.
  auto payload = co_await call_for_payload(client, method, "quorvel.v1.NameQuery",
                                           mesh::encode_name_query(query), timeout);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto list = mesh::decode_name_list(base::as_bytes(*payload));
  if (!list) co_return base::fail(list.error().text());
  co_return std::move(*list);
}

}  // namespace naming_detail

boost::asio::awaitable<base::Result<base::Json>> name_claim(connection::ConnectionState& state,
                                                            std::string local_part,
                                                            std::chrono::milliseconds timeout) {
  using namespace naming_detail;
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // This shared pointer keeps the client alive while the command is suspended, even if the
  // connection state lets go of it meanwhile. The helpers take it by reference and rely on this
  // frame to own it.
  const Client held = std::move(*client);
  mesh::NameOp op;
  op.set_local_part(std::string(connection::trim_unicode(local_part)));
  auto payload =
      co_await call_for_payload(held, "name.claim", "quorvel.v1.NameOp", mesh::encode_name_op(op), timeout);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto record = mesh::decode_name_record(base::as_bytes(*payload));
  if (!record) co_return base::fail(record.error().text());
  // The handle is built from the record in the node's answer, not from the text that was asked
  // for, so it carries the node's domain and its spelling of the local part.
  co_return base::Json(handle_of(*record));
}

boost::asio::awaitable<base::Result<base::Json>> name_resolve(connection::ConnectionState& state,
                                                              std::string name,
                                                              std::chrono::milliseconds timeout) {
  using namespace naming_detail;
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const Client held = std::move(*client);
  mesh::NameQuery query;
  query.set_name(std::string(connection::trim_unicode(name)));
  auto list = co_await query_names(held, "name.resolve", query, timeout);
  if (!list) co_return std::unexpected(std::move(list.error()));
  // An unknown name is an answer, not an error. The test also guards the access to record 0 below.
  if (list->records().empty()) co_return base::Json(nullptr);
  // Further records in the list are ignored. The key is raw bytes in the record and becomes two
  // hexadecimal digits per byte.
  co_return base::Json(base::hex_encode(base::as_bytes(list->records(0).client_pubkey())));
}

boost::asio::awaitable<base::Result<base::Json>> name_reverse(connection::ConnectionState& state,
                                                              std::string pubkey,
                                                              std::chrono::milliseconds timeout) {
  using namespace naming_detail;
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const Client held = std::move(*client);
  // The key is parsed only after the connection was obtained, so a malformed key given while there
  // is no connection is answered with the connection's error.
  auto key = connection::parse_entity_id(pubkey);
  if (!key) co_return std::unexpected(std::move(key.error()));
  mesh::NameQuery query;
  // The query carries the parsed bytes of the key, not the text the caller typed.
  query.set_pubkey(std::string(base::as_text(*key)));
  auto list = co_await query_names(held, "name.reverse", query, timeout);
  if (!list) co_return std::unexpected(std::move(list.error()));
  if (list->records().empty()) co_return base::Json(nullptr);
  co_return base::Json(handle_of(list->records(0)));
}

}  // namespace app::directory
