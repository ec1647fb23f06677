#include "app/connection/held_messages.hpp"

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace app::connection {

namespace held_messages_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::connection"};

std::string id_of(const base::Json& msg) {
  if (!msg.is_object()) return {};
  auto it = msg.find("id");
  if (it == msg.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace held_messages_detail

std::string held_message_id(const base::Json& event) {
  if (!event.is_object()) return {};
  auto msg = event.find("msg");
  if (msg == event.end()) return {};
  return held_messages_detail::id_of(*msg);
}

void HeldMessages::begin(std::string_view owner) {
  std::lock_guard guard(held_lock_);
  if (owner == owner_) return;
  owner_ = std::string(owner);
  order_.clear();
  by_id_.clear();
  bytes_ = 0;
}

void HeldMessages::drop_oldest() {
  bytes_ -= order_.front().event.size();
  by_id_.erase(order_.front().id);
  order_.pop_front();
}

void HeldMessages::hold(const base::Json& event) {
  std::string id = held_message_id(event);
  if (id.empty()) return;
  if (const auto& msg = event["msg"]; msg.contains("typeUrl") && msg["typeUrl"] == kAgentDeltaTypeUrl) return;
  std::string text = base::write_json_value(event);
  std::size_t dropped = 0;
  {
    std::lock_guard guard(held_lock_);
    if (by_id_.contains(id)) return;
    bytes_ += text.size();
    order_.push_back(Entry{id, std::move(text)});
    by_id_.emplace(std::move(id), std::prev(order_.end()));
    // The newest stays even when it alone is over the byte bound.
    while (order_.size() > limit_ || (bytes_ > byte_limit_ && order_.size() > 1)) {
      drop_oldest();
      ++dropped;
    }
  }
  if (dropped > 0)
    held_messages_detail::kLog.warn("the page stores no messages: the oldest held ones are let go",
                                    {{"dropped", static_cast<std::int64_t>(dropped)}});
}

bool HeldMessages::release(std::string_view id) {
  std::lock_guard guard(held_lock_);
  auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return false;
  bytes_ -= it->second->event.size();
  order_.erase(it->second);
  by_id_.erase(it);
  return true;
}

void HeldMessages::release_all(const base::Json& messages) {
  if (messages.is_array()) {
    for (const auto& m : messages) (void)release(held_messages_detail::id_of(m));
  } else {
    (void)release(held_messages_detail::id_of(messages));
  }
}

std::vector<base::Json> HeldMessages::events() const {
  std::vector<std::string> texts;
  {
    std::lock_guard guard(held_lock_);
    texts.reserve(order_.size());
    for (const auto& entry : order_) texts.push_back(entry.event);
  }
  std::vector<base::Json> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto value = base::parse_json_text(text, &base::decode_json_value);
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

std::size_t HeldMessages::size() const {
  std::lock_guard guard(held_lock_);
  return order_.size();
}

}  // namespace app::connection
