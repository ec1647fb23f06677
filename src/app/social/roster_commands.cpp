#include "app/social/roster_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/connection/text_rules.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "mesh/social_codec.hpp"
#include "mesh_client/bounded_call.hpp"
#include "mesh_client/rpc_call.hpp"
#include "mesh_client/session_rpc.hpp"

namespace app::social {

namespace roster_commands_detail {

using Client = std::shared_ptr<mesh_client::MeshClient>;

// The id first (its error is answered even without a connection), then the live client.
boost::asio::awaitable<base::Result<std::pair<std::string, Client>>> id_and_client(
    connection::ConnectionState& state, const std::string& id) {
  auto key = connection::parse_entity_id(id);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return std::pair{base::hex_encode(*key), std::move(*client)};
}

// One roster method with its compact JSON text; the answer text as the node gave it.
boost::asio::awaitable<base::Result<std::string>> roster_call(const Client& client, std::string_view method,
                                                              const base::Json& params,
                                                              std::chrono::milliseconds timeout) {
  co_return co_await mesh_client::bounded_call(mesh_client::session_call_raw(*client, method, params.dump()),
                                               timeout);
}

// Anything the reader refuses (no JSON, bad UTF-8, nesting past its budget) reads as null.
base::Json json_or_null(const std::string& text) {
  auto parsed = base::parse_json_bytes(base::as_bytes(text), &base::decode_json_value);
  if (!parsed) return base::Json(nullptr);
  return std::move(*parsed);
}

}  // namespace roster_commands_detail

boost::asio::awaitable<base::Result<base::Json>> roster_add(connection::ConnectionState& state,
                                                            RosterEntry entry,
                                                            std::chrono::milliseconds timeout) {
  using namespace roster_commands_detail;
  auto target = co_await id_and_client(state, entry.id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  base::Json params = base::Json::object();
  params["id"] = target->first;
  params["kind"] = std::move(entry.kind);
  params["name"] = std::move(entry.name);
  params["handle"] = std::move(entry.handle);
  params["remark"] = std::move(entry.remark);
  auto text = co_await roster_call(target->second, "roster.add", params, timeout);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return json_or_null(*text);
}

boost::asio::awaitable<base::Result<base::Json>> roster_update(connection::ConnectionState& state,
                                                               RosterChange change,
                                                               std::chrono::milliseconds timeout) {
  using namespace roster_commands_detail;
  auto target = co_await id_and_client(state, change.id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  base::Json params = base::Json::object();
  params["id"] = target->first;
  if (change.name) params["name"] = std::move(*change.name);
  if (change.handle) params["handle"] = std::move(*change.handle);
  if (change.remark) params["remark"] = std::move(*change.remark);
  auto text = co_await roster_call(target->second, "roster.update", params, timeout);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return json_or_null(*text);
}

boost::asio::awaitable<base::Status> roster_remove(connection::ConnectionState& state, std::string id,
                                                   std::chrono::milliseconds timeout) {
  using namespace roster_commands_detail;
  auto target = co_await id_and_client(state, id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  base::Json params = base::Json::object();
  params["id"] = target->first;
  auto text = co_await roster_call(target->second, "roster.remove", params, timeout);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return base::Status{};
}

boost::asio::awaitable<base::Result<base::Json>> read_list(connection::ConnectionState& state,
                                                           std::chrono::milliseconds timeout) {
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);
  auto outcome = co_await mesh_client::rpc_call_within(*held, "read.list", mesh::Any{}, timeout);
  if (!outcome) co_return std::unexpected(mesh_client::call_error_text(outcome.error()));
  if (!outcome->ok()) co_return base::fail(outcome->error());
  // No payload reads as empty bytes, which decode to an empty list.
  auto list = mesh::decode_read_marker_list(base::as_bytes(outcome->result().value()));
  if (!list) co_return base::fail(list.error().text());
  base::Json out = base::Json::array();
  for (const mesh::ReadMarker& marker : list->markers()) {
    if (marker.conversation().size() != 32) continue;
    base::Json row = base::Json::array();
    row.push_back(base::hex_encode(base::as_bytes(marker.conversation())));
    row.push_back(marker.read_up_to_ms());
    out.push_back(std::move(row));
  }
  co_return out;
}

}  // namespace app::social
