#include "app/connection/inbox_pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <limits>
#include <nlohmann/json.hpp>

#include "app/connection/event_members.hpp"
#include "app/connection/held_retry.hpp"
#include "app/connection/message_sends.hpp"
#include "base/async.hpp"
#include "base/background.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text_filters.hpp"
#include "crypto/blake3.hpp"
#include "mesh/social_codec.hpp"

namespace app::connection {

namespace inbox_pump_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::connection"};

std::string hex_of(const std::string& bytes) { return base::hex_encode(base::as_bytes(bytes)); }

bool is_id(const std::string& bytes, const p2p::NodeId& id) {
  return bytes.size() == id.size() &&
         std::equal(id.begin(), id.end(), bytes.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

std::int64_t updated_at_member(const base::Json& object) {
  auto it = object.find("updatedAt");
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// Read markers and group updates come from the home node, or from another device of
// this identity; a peer may not mark conversations read or rename groups.
bool may_send_state(const PumpInputs& in, const mesh::Gram& gram) {
  return is_id(gram.sender(), in.node_id) || is_id(gram.sender(), in.self_id);
}

boost::asio::awaitable<void> handle_pair(PumpInputs& in, const mesh::Gram& gram) {
  if (gram.payload().type_url() != kPairRequestTypeUrl || gram.sender().size() != p2p::kNodeIdSize) co_return;
  if (!in.app.pairing) co_return;
  auto request = pushed_object(gram.payload().value());
  if (!request) {
    kLog.debug("丢弃无法读取的配对请求",
               {{"from", hex_of(gram.sender())}, {"error", request.error().display()}});
    co_return;
  }
  p2p::NodeId sender{};
  std::copy(gram.sender().begin(), gram.sender().end(), sender.begin());
  auto record = co_await in.app.pairing->migration_request_check(*request, sender);
  if (record) in.app.emit(kPairEvent, *record);
}

// Holds `event` for the page; kept on disk, the write runs on the blocking workers and has reached
// the disk when this answers Kept. Without a hold every event counts as kept.
struct HoldOnWorkers {
  std::shared_ptr<HeldMessages> held;
  const base::Json* event;
  std::optional<OwedReceipt> receipt;
  bool is_receipt = false;
  Keeping operator()() const { return is_receipt ? held->hold_receipt(*event) : held->hold(*event, receipt); }
};

boost::asio::awaitable<Keeping> hold_event(PumpInputs& in, const HoldOnWorkers& work) {
  if (!in.held) co_return Keeping::Kept;
  if (auto workers = in.held->workers()) co_return co_await base::run_blocking(*workers, work);
  co_return work();
}

// The receipt runs as a task of its own: the pump never waits for it.
boost::asio::awaitable<void> send_receipt(const mesh::Gram& gram,
                                          std::shared_ptr<mesh_client::MeshClient> client) {
  auto executor = co_await boost::asio::this_coro::executor;
  base::spawn_detached(executor, "receipt send", send_receipt_gram(std::move(client), gram));
}

// One frame; answers nothing, emits what the frame means.
boost::asio::awaitable<void> handle_frame(PumpInputs& in, mesh::Gram gram) {
  const mesh::GramKind kind = mesh::gram_kind(gram);
  if (gram.has_payload() && gram.payload().type_url().size() >= 16) {
    const std::string& type_url = gram.payload().type_url();
    if (type_url.starts_with(kPairPrefix)) {
      co_await handle_pair(in, gram);
      co_return;
    }
    if (type_url == kGroupUpdatedTypeUrl) {
      if (may_send_state(in, gram)) {
        in.app.emit(kCoreEvent, group_updated_event(gram.payload().value()));
      } else {
        kLog.debug("丢弃非本节点发来的群更新", {{"from", hex_of(gram.sender())}});
      }
      co_return;
    }
    if (type_url == kDeviceEventTypeUrl) {
      if (!is_id(gram.sender(), in.node_id)) co_return;
      auto event = pushed_object(gram.payload().value());
      if (event) {
        in.app.emit(kDeviceEvent, *event);
      } else {
        kLog.debug("丢弃无法读取的设备事件", {{"error", event.error().display()}});
      }
      co_return;
    }
  }
  if (kind == mesh::GramKind::Receipt) {
    if (gram.has_ref_gram_id()) {
      if (in.unanswered) in.unanswered->receipted(base::as_bytes(gram.sender()), gram.ref_gram_id());
      // Held like a message: the page may be dead or loading, and the copy it names would stay
      // without its delivered mark.
      const base::Json event = receipt_event(gram);
      const HoldOnWorkers work{in.held, &event, std::nullopt, true};
      (void)co_await hold_event(in, work);
      in.app.emit(kCoreEvent, event);
    }
    co_return;
  }
  // Every direct message from someone else gets its receipt, once what the page is to store of it
  // is held (on the disk when kept there): the sender counts it delivered from then on.
  const bool receipt_due =
      kind == mesh::GramKind::DirectMessage && !is_id(gram.sender(), in.self_id) && in.client;
  if (kind == mesh::GramKind::RpcRequest || kind == mesh::GramKind::RpcResponse) {
    if (gram.has_ref_gram_id()) {
      kLog.debug("丢弃落入 inbox 的游离 RPC 帧(非聊天消息)", {{"refid", gram.ref_gram_id()}});
    } else {
      kLog.debug("丢弃落入 inbox 的游离 RPC 帧(非聊天消息)", {{"refid", "none"}});
    }
    co_return;
  }
  if (gram.has_payload() && gram.payload().type_url() == kReadMarkerTypeUrl) {
    if (receipt_due) co_await send_receipt(gram, in.client);
    if (!may_send_state(in, gram)) {
      kLog.debug("丢弃非本节点发来的已读标记", {{"from", hex_of(gram.sender())}});
      co_return;
    }
    auto marker = mesh::decode_read_marker(base::as_bytes(gram.payload().value()));
    if (marker) in.app.emit(kCoreEvent, read_event(*marker));
    co_return;
  }
  // The session's own control frames (kinds below 10: hello, bye, ping) carry no conversation.
  if (static_cast<int>(kind) < static_cast<int>(mesh::GramKind::DirectMessage)) {
    kLog.debug("丢弃不显示的帧", {{"kind", static_cast<int>(gram.kind())}});
    co_return;
  }
  // A note to self comes back to the device that sent it as well, where the page shows its own copy
  // already: only this client's own frame is dropped, another device's note to self goes on.
  if (in.client && is_id(gram.sender(), in.self_id) && in.client->sent_to_self->sent_here(gram)) {
    kLog.debug("丢弃本客户端发给自己的消息回送", {{"seq", std::to_string(gram.gram_id())}});
    co_return;
  }
  // Every other kind goes on as a message, payload and all: kinds added by newer nodes reach
  // the page, which decides what it shows. It is held first: the page may die before storing it.
  // A message the disk refused waits in memory with its receipt owed: the sender is told it arrived
  // only once it is kept (by the journal's retry or by the page's store).
  if (kind == mesh::GramKind::ChannelMessage && !in.channel_seqs.note(gram)) {
    kLog.warn("节点把同一序号给了另一条频道帖子：保留先到的一条",
              {{"channel", hex_of(gram.receiver())}, {"seq", std::to_string(gram.gram_id())}});
  }
  if (kind == mesh::GramKind::ChannelMessage && in.channel_posts &&
      gram.receiver().size() == p2p::kNodeIdSize) {
    p2p::NodeId channel{};
    std::copy(gram.receiver().begin(), gram.receiver().end(), channel.begin());
    if (is_id(gram.sender(), in.self_id)) {
      const std::string body = gram.has_payload() ? gram.payload().value() : std::string();
      in.channel_posts->note_own(channel, gram.gram_id(), body,
                                 static_cast<std::int64_t>(gram.timestamp_ms()));
    } else {
      in.channel_posts->note_seq(channel, gram.gram_id());
    }
  }
  const base::Json event = message_event(gram);
  std::optional<OwedReceipt> owed;
  if (receipt_due) owed = OwedReceipt{gram.sender(), gram.gram_id()};
  const HoldOnWorkers work{in.held, &event, std::move(owed), false};
  const Keeping keeping = co_await hold_event(in, work);
  if (receipt_due && keeping == Keeping::Kept) {
    // Through the hold when there is one: a connection that ends before the node took it leaves it
    // owed to the next.
    if (in.held) {
      in.held->receipts_due({OwedReceipt{gram.sender(), gram.gram_id()}});
    } else {
      co_await send_receipt(gram, in.client);
    }
  }
  in.app.emit(kCoreEvent, event);
}

}  // namespace inbox_pump_detail

bool ChannelSeqs::note(const mesh::Gram& gram) {
  std::string key = inbox_pump_detail::hex_of(gram.receiver()) + ":" + std::to_string(gram.gram_id());
  std::string said = gram.sender();
  said.push_back('\0');
  if (gram.has_payload()) said += gram.payload().type_url() + '\0' + gram.payload().value();
  const crypto::Blake3Digest digest = crypto::blake3_hash(base::as_bytes(said));
  std::string text(reinterpret_cast<const char*>(digest.data()), digest.size());
  auto it = seen_.find(key);
  if (it != seen_.end()) return it->second == text;
  if (order_.size() >= kKept) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  seen_.emplace(std::move(key), std::move(text));
  return true;
}

base::Json message_event(const mesh::Gram& gram) {
  using inbox_pump_detail::hex_of;
  const mesh::GramKind kind = mesh::gram_kind(gram);
  std::string id;
  if (kind == mesh::GramKind::ChannelMessage) {
    id = hex_of(gram.receiver()) + ":" + std::to_string(gram.gram_id());
  } else {
    id = hex_of(gram.sender()) + "-" + std::to_string(gram.timestamp_ms()) + "-" +
         std::to_string(gram.gram_id());
  }
  base::Json msg = base::Json::object();
  msg["id"] = id;
  msg["from"] = hex_of(gram.sender());
  msg["to"] = hex_of(gram.receiver());
  msg["group"] = kind == mesh::GramKind::GroupMessage;
  msg["channel"] = kind == mesh::GramKind::ChannelMessage;
  // Gram ids travel as decimal texts: a JavaScript number loses ids above 2^53.
  msg["seq"] = std::to_string(gram.gram_id());
  msg["typeUrl"] = gram.has_payload() ? gram.payload().type_url() : std::string();
  msg["body"] = gram.has_payload() ? base::lossy_utf8(base::as_bytes(gram.payload().value())) : std::string();
  msg["ts"] = gram.timestamp_ms();
  base::Json event = base::Json::object();
  event["type"] = "message";
  event["msg"] = std::move(msg);
  return event;
}

base::Json receipt_event(const mesh::Gram& gram) {
  base::Json event = base::Json::object();
  event["type"] = "receipt";
  event["ref"] = std::to_string(gram.ref_gram_id());
  event["from"] = inbox_pump_detail::hex_of(gram.sender());
  event["ts"] = gram.timestamp_ms();
  return event;
}

base::Json read_event(const mesh::ReadMarker& marker) {
  base::Json event = base::Json::object();
  event["type"] = "read";
  event["conversation"] = inbox_pump_detail::hex_of(marker.conversation());
  event["readUpToMs"] = marker.read_up_to_ms();
  return event;
}

base::Json group_updated_event(std::string_view payload) {
  using namespace inbox_pump_detail;
  auto read = pushed_object(payload);
  const base::Json parsed = read ? std::move(*read) : base::Json::object();
  base::Json event = base::Json::object();
  event["type"] = "group_updated";
  event["groupId"] = string_member(parsed, "groupId");
  // The name its owner writes, as the group list gives it.
  event["name"] = base::take_plain_line(string_member(parsed, "name"), base::kPlainNameChars);
  event["topic"] = string_member(parsed, "topic");
  event["avatar"] = string_member(parsed, "avatar");
  event["updatedAt"] = updated_at_member(parsed);
  return event;
}

base::JsonResult<base::Json> pushed_object(std::string_view payload) {
  auto value = base::parse_json_bytes(base::as_bytes(payload), &base::decode_json_value);
  if (!value) return value;
  if (!value->is_object())
    return std::unexpected(base::JsonError::invalid_type(base::json::found_text(*value), "a map"));
  return value;
}

boost::asio::awaitable<void> connection_event_pump(PumpInputs inputs) {
  // Receipts that come due later, and the retry of what waits for the disk, go by this connection.
  if (inputs.held && inputs.client)
    serve_held(inputs.held, inputs.app, inputs.client, co_await boost::asio::this_coro::executor,
               inputs.disk_retry);
  if (inputs.start_gate) {
    (void)co_await base::with_timeout(inputs.start_gate->next(), inputs.gate_limit);
    inputs.start_gate.reset();
  }
  for (;;) {
    std::optional<mesh::Gram> gram = co_await inputs.inbox.next();
    if (!gram) break;
    co_await inbox_pump_detail::handle_frame(inputs, std::move(*gram));
  }
  if (!inputs.client) co_return;
  if (auto reason = mesh_client::mesh_error_text(*inputs.client)) {
    if (reason->find("device_revoked") != std::string::npos) {
      base::Json event = base::Json::object();
      event["event"] = "self_revoked";
      inputs.app.emit(kDeviceEvent, event);
    }
  }
}

}  // namespace app::connection
