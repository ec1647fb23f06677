/*
 * Wraps the payload of a node method in an Any, sends it through rpc_call and reduces the reply to
 * one CallResult. call_ok merges a failed exchange and the node's own refusal into a single error
 * path; call_unit then drops the result, while the blob calls pass it to decode_result.
 * session_call_raw reads the value as text instead. The awaitables refer to `client` and the text
 * views across their waits, so a caller must leave both alive until the call has finished.
 */
#include "mesh_client/session_rpc.hpp"

#include "mesh/social_codec.hpp"
#include "base/lossy_utf8.hpp"
#include "mesh_client/rpc_call.hpp"

namespace mesh_client {

namespace session_rpc_detail {

// Copies both views, so the Any depends on neither the caller's text nor the encoder's buffer once
// it is moved into the call.
mesh::Any make_any(std::string_view type_url, base::ByteView value) {
  mesh::Any any;
  any.set_type_url(std::string(type_url));
  any.set_value(std::string(base::as_text(value)));
  return any;
}

// The call's result when ok, else its error text.
boost::asio::awaitable<CallResult<mesh::CommandResult>> call_ok(const MeshClient& client,
                                                                std::string_view method, mesh::Any params) {
  auto result = co_await rpc_call(client, method, std::move(params), client.self_id);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // An answer that arrived but says ok false becomes a failure here: with the error "not a member"
  // the caller gets that text and never sees the CommandResult.
  if (!result->ok()) co_return call_failed(result->error());
  co_return std::move(*result);
}

// Success means only that the node answered ok; a result value it sent along is dropped unread, so
// its absence is no error.
boost::asio::awaitable<CallResult<void>> call_unit(const MeshClient& client, std::string_view method,
                                                   mesh::Any params) {
  auto result = co_await call_ok(client, method, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return CallResult<void>{};
}

template <class Record, class Decode>
CallResult<Record> decode_result(const mesh::CommandResult& result, Decode decode) {
  // Expects a result that call_ok let through: ok true without a value is still a failure here,
  // and a value that does not decode gives the decoder's error text.
  if (!result.has_result()) return call_failed("no payload");
  auto record = decode(base::as_bytes(result.result().value()));
  if (!record) return call_failed(record.error().text());
  return std::move(*record);
}

}  // namespace session_rpc_detail

boost::asio::awaitable<CallResult<void>> rpc_presence_set(const MeshClient& client, std::string_view status) {
  using namespace session_rpc_detail;
  // The status goes as its plain bytes; unlike ReadMarker or GroupOp there is no record to encode.
  co_return co_await call_unit(client, "presence.set",
                               make_any("quorvel.v1/presence.status", base::as_bytes(status)));
}

boost::asio::awaitable<CallResult<void>> rpc_channel_publish(const MeshClient& client,
                                                             const p2p::NodeId& channel_id,
                                                             std::string_view text) {
  using namespace session_rpc_detail;
  mesh::ChannelPub pub;
  // The id goes as its 32 raw bytes, not as 64 hexadecimal digits.
  pub.set_channel_id(std::string(base::as_text(channel_id)));
  pub.set_body(std::string(text));
  co_return co_await call_unit(client, "channel.publish",
                               make_any("quorvel.v1.ChannelPub", mesh::encode_channel_pub(pub)));
}

boost::asio::awaitable<CallResult<void>> rpc_read_mark(const MeshClient& client,
                                                       const p2p::NodeId& conversation,
                                                       std::uint64_t read_up_to_ms) {
  using namespace session_rpc_detail;
  mesh::ReadMarker marker;
  marker.set_conversation(std::string(base::as_text(conversation)));
  marker.set_read_up_to_ms(read_up_to_ms);
  co_return co_await call_unit(client, "read.mark",
                               make_any("quorvel.v1.ReadMarker", mesh::encode_read_marker(marker)));
}

boost::asio::awaitable<CallResult<mesh::BlobData>> rpc_blob_get(const MeshClient& client, mesh::BlobRef ref) {
  using namespace session_rpc_detail;
  auto result =
      co_await call_ok(client, "blob.get", make_any("quorvel.v1.BlobRef", mesh::encode_blob_ref(ref)));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return decode_result<mesh::BlobData>(*result, mesh::decode_blob_data);
}

boost::asio::awaitable<CallResult<mesh::BlobRef>> rpc_blob_put(const MeshClient& client, base::Bytes data,
                                                               std::string_view mime) {
  using namespace session_rpc_detail;
  mesh::BlobPut put;
  put.set_data(std::string(base::as_text(data)));
  // `put` has its own copy by now; clearing earlier would send an empty blob.
  data.clear();
  put.set_mime(std::string(mime));
  auto result =
      co_await call_ok(client, "blob.put", make_any("quorvel.v1.BlobPut", mesh::encode_blob_put(put)));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return decode_result<mesh::BlobRef>(*result, mesh::decode_blob_ref);
}

boost::asio::awaitable<CallResult<void>> rpc_group_op(const MeshClient& client, std::string_view method,
                                                      mesh::GroupOp op) {
  using namespace session_rpc_detail;
  co_return co_await call_unit(client, method, make_any("quorvel.v1.GroupOp", mesh::encode_group_op(op)));
}

boost::asio::awaitable<CallResult<void>> rpc_channel_op(const MeshClient& client, std::string_view method,
                                                        mesh::ChannelOp op) {
  using namespace session_rpc_detail;
  co_return co_await call_unit(client, method, make_any("quorvel.v1.ChannelOp", mesh::encode_channel_op(op)));
}

boost::asio::awaitable<CallResult<std::string>> session_call_raw(const MeshClient& client,
                                                                 std::string_view method,
                                                                 std::string_view text) {
  using namespace session_rpc_detail;
  auto result = co_await call_ok(client, method, make_any("text/plain", base::as_bytes(text)));
  if (!result) co_return std::unexpected(std::move(result.error()));
  // An ok answer without a value is an empty text here, where decode_result would fail with "no
  // payload".
  if (!result->has_result()) co_return std::string();
  co_return base::lossy_utf8(base::as_bytes(result->result().value()));
}

}  // namespace mesh_client
