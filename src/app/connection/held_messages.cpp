#include "app/connection/held_messages.hpp"

#include <nlohmann/json.hpp>

#include "app/local_store/inbox_journal.hpp"
#include "app/local_store/store_keys.hpp"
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

std::string string_member(const base::Json& event, const char* key) {
  if (!event.is_object()) return {};
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace held_messages_detail

std::string held_receipt_id(std::string_view conv, std::uint64_t gram_id) {
  return "receipt/" + local_store::ascii_lower(conv) + "/" + std::to_string(gram_id);
}

HeldMessages::HeldMessages(std::size_t limit, std::size_t byte_limit)
    : limit_(limit), byte_limit_(byte_limit) {}

HeldMessages::~HeldMessages() = default;

void HeldMessages::keep_on_disk(DataDir data_dir, base::Executor workers) {
  std::lock_guard guard(journal_lock_);
  data_dir_ = std::move(data_dir);
  workers_ = std::move(workers);
}

std::optional<base::Executor> HeldMessages::workers() const {
  std::lock_guard guard(journal_lock_);
  return workers_;
}

std::string held_message_id(const base::Json& event) {
  if (!event.is_object()) return {};
  auto msg = event.find("msg");
  if (msg == event.end()) return {};
  return held_messages_detail::id_of(*msg);
}

void HeldMessages::begin(std::string_view owner) {
  using held_messages_detail::kLog;
  std::lock_guard journal_guard(journal_lock_);
  {
    std::lock_guard guard(held_lock_);
    if (owner == owner_) return;
    owner_ = std::string(owner);
    order_.clear();
    by_id_.clear();
    bytes_ = 0;
  }
  journal_.reset();
  if (!data_dir_) return;
  auto dir = data_dir_();
  base::Result<local_store::InboxJournal> journal =
      dir ? local_store::InboxJournal::open(*dir, owner) : std::unexpected(dir.error());
  if (!journal) {
    // Held in memory only: a crash of the application now loses what the page has not stored.
    kLog.warn("the inbox journal does not open; held messages stay in memory only",
              {{"error", journal.error().text()}});
    return;
  }
  journal_ = std::make_unique<local_store::InboxJournal>(std::move(*journal));
  auto kept = journal_->held();
  if (!kept) {
    kLog.warn("the inbox journal does not read", {{"error", kept.error().text()}});
    return;
  }
  if (!kept->empty())
    kLog.info("events the page had not stored before the application ended are held again",
              {{"count", static_cast<std::int64_t>(kept->size())}});
  std::lock_guard guard(held_lock_);
  for (auto& entry : *kept) {
    if (by_id_.contains(entry.id)) continue;
    bytes_ += entry.event.size();
    order_.push_back(Entry{entry.id, std::move(entry.event)});
    by_id_.emplace(std::move(entry.id), std::prev(order_.end()));
  }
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
  hold_text(std::move(id), base::write_json_value(event));
}

void HeldMessages::hold_receipt(const base::Json& event) {
  using held_messages_detail::string_member;
  const std::string from = string_member(event, "from");
  const std::string ref = string_member(event, "ref");
  if (from.empty() || ref.empty() || ref == "0") return;
  hold_text("receipt/" + local_store::ascii_lower(from) + "/" + ref, base::write_json_value(event));
}

void HeldMessages::hold_text(std::string id, std::string text) {
  std::vector<std::string> dropped;
  std::lock_guard journal_guard(journal_lock_);
  {
    std::lock_guard guard(held_lock_);
    if (by_id_.contains(id)) return;
  }
  // On the disk first: the caller tells the node next that the message arrived.
  if (journal_) {
    if (auto kept = journal_->hold(id, text); !kept)
      held_messages_detail::kLog.warn("an event is held in memory only: the inbox journal does not write",
                                      {{"error", kept.error().text()}});
  }
  {
    std::lock_guard guard(held_lock_);
    if (by_id_.contains(id)) return;
    bytes_ += text.size();
    order_.push_back(Entry{id, std::move(text)});
    by_id_.emplace(std::move(id), std::prev(order_.end()));
    // The newest stays even when it alone is over the byte bound.
    while (order_.size() > limit_ || (bytes_ > byte_limit_ && order_.size() > 1)) {
      dropped.push_back(order_.front().id);
      drop_oldest();
    }
  }
  if (journal_)
    for (const auto& gone : dropped) (void)journal_->forget(gone);
  if (!dropped.empty())
    held_messages_detail::kLog.warn("the page stores no messages: the oldest held ones are let go",
                                    {{"dropped", static_cast<std::int64_t>(dropped.size())}});
}

bool HeldMessages::release(std::string_view id) {
  std::lock_guard journal_guard(journal_lock_);
  {
    std::lock_guard guard(held_lock_);
    auto it = by_id_.find(std::string(id));
    if (it == by_id_.end()) return false;
    bytes_ -= it->second->event.size();
    order_.erase(it->second);
    by_id_.erase(it);
  }
  // A crash before this reaches the disk hands the event again, which the page's store answers as
  // not new.
  if (journal_) (void)journal_->forget(id);
  return true;
}

bool HeldMessages::release_receipt(std::string_view conv, std::uint64_t gram_id) {
  return release(held_receipt_id(conv, gram_id));
}

bool HeldMessages::holds_receipt(std::string_view conv, std::uint64_t gram_id) const {
  std::lock_guard guard(held_lock_);
  return by_id_.contains(held_receipt_id(conv, gram_id));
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

void HeldMessages::keep_sent(const std::string& local_id, std::uint64_t gram_id) {
  std::lock_guard journal_guard(journal_lock_);
  if (!journal_) return;
  if (auto kept = journal_->keep_sent(local_id, gram_id, kKeptSentOnDisk); !kept)
    held_messages_detail::kLog.warn("a send's outcome is not kept: the inbox journal does not write",
                                    {{"error", kept.error().text()}});
}

std::optional<std::uint64_t> HeldMessages::kept_sent(const std::string& local_id) {
  std::lock_guard journal_guard(journal_lock_);
  if (!journal_) return std::nullopt;
  auto kept = journal_->sent(local_id);
  return kept ? *kept : std::nullopt;
}

std::uint64_t HeldMessages::highest_sent() {
  std::lock_guard journal_guard(journal_lock_);
  if (!journal_) return 0;
  auto highest = journal_->highest_sent();
  return highest ? *highest : 0;
}

std::size_t HeldMessages::size() const {
  std::lock_guard guard(held_lock_);
  return order_.size();
}

}  // namespace app::connection
