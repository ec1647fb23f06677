/*
 * One directory.query call is packed, sent and awaited within the caller's timeout, and its
 * payload decoded into an entity list. The name lookup runs on top of it, asking for person
 * entries and scanning the answer for one identity. The query reports what went wrong, while the
 * lookup folds each failure into an empty name.
 */
#include "app/directory/directory_query.hpp"

#include <utility>

#include "app/connection/text_rules.hpp"
#include "app/state/node_user_entries.hpp"
#include "base/text_filters.hpp"
#include "mesh/records.hpp"
#include "mesh_client/call_error.hpp"
#include "mesh_client/mesh_client.hpp"
#include "mesh_client/rpc_call.hpp"

namespace app::directory {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kQueryMethod = "directory.query";
constexpr std::string_view kQueryTypeUrl = "quorvel.v1.DirectoryQuery";
constexpr std::string_view kPersonKind = "person";

}  // namespace

asio::awaitable<base::Result<mesh::EntityList>> query_entities(const mesh_client::MeshClient& client,
                                                               std::string kind_prefix,
                                                               std::chrono::milliseconds timeout) {
  mesh::DirectoryQuery query;
  if (!kind_prefix.empty()) query.set_kind_prefix(std::move(kind_prefix));
  const base::Bytes encoded = mesh::encode_directory_query(query);
  mesh::Any params;
  params.set_type_url(std::string(kQueryTypeUrl));
  params.set_value(std::string(base::as_text(encoded)));

  auto outcome = co_await mesh_client::rpc_call_within(client, kQueryMethod, std::move(params), timeout);
  if (!outcome) co_return std::unexpected(mesh_client::call_error_text(outcome.error()));
  const mesh::CommandResult& result = *outcome;
  // The refusal is tested before the payload, so a node that answers with an error is reported in
  // its own words and not as a missing payload.
  if (!result.ok()) co_return base::fail(result.error());
  if (!result.has_result()) co_return base::fail(kNoQueryPayloadText);
  auto list = mesh::decode_entity_list(base::as_bytes(result.result().value()));
  if (!list) co_return base::fail(list.error().text());
  co_return std::move(*list);
}

asio::awaitable<std::string> registered_person_name(const mesh_client::MeshClient& client,
                                                    std::string identity, std::chrono::milliseconds timeout) {
  auto listed = co_await query_entities(client, std::string(kPersonKind), timeout);
  if (!listed) co_return std::string();
  for (const mesh::Entity& entity : listed->entities()) {
    // The kind is compared again because the query matches by prefix: a kind such as "person-x"
    // would be listed too. The id is compared as raw bytes, not as hexadecimal text. The first
    // match ends the search, even if its name turns out empty.
    if (entity.entity_id() == identity && entity.kind() == kPersonKind)
      co_return std::string(
          connection::trim_unicode(base::take_plain_name(entity.display_name(), state::kEntityNameChars)));
  }
  co_return std::string();
}

}  // namespace app::directory
