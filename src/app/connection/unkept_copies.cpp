/*
 * Holds in memory the user's own messages that the disk refused, so that they can still be shown
 * and be stored later. refused adds a copy, sending and sent move its state along, and stored
 * removes it once a write has succeeded. Copies already sent are offered for storing by to_store.
 * The two free functions at the end merge held copies into the message list and conversation index
 * read from the store. Every method that touches the list takes lock_, except forget, which relies
 * on its caller's.
 */
#include "app/connection/unkept_copies.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "app/local_store/chat_store.hpp"
#include "app/local_store/store_keys.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace app::connection {

namespace unkept_copies_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::connection"};

struct Keys {
  std::string user;
  std::string conv;
};

// Adding and looking up both go through this normalisation, so differently written forms of one
// key can meet. If either key is invalid there is no pair at all.
std::optional<Keys> keys_of(std::string_view user, std::string_view conv) {
  auto u = local_store::normalize_user_key(user);
  auto c = local_store::normalize_conv_key(conv);
  if (!u || !c) return std::nullopt;
  return Keys{std::move(*u), std::move(*c)};
}

// A missing member and one of another type both read as empty, which the callers treat as having
// no id or sender.
std::string text_member(const base::Json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A message without a numeric time counts as time 0.
std::int64_t ts_of(const base::Json& msg) {
  auto it = msg.find("ts");
  return it != msg.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

}  // namespace unkept_copies_detail

// Answers true only when a copy was newly taken in and is already sent, that is, when there is now
// something more to store. Invalid input, a failed message (negative status) and a copy already
// held all answer false.
bool UnkeptCopies::refused(std::string_view user, std::string_view conv, std::string_view msg) {
  using namespace unkept_copies_detail;
  auto keys = keys_of(user, conv);
  if (!keys) return false;
  auto value = base::parse_json_text(msg, &base::decode_json_value);
  if (!value || !value->is_object()) return false;
  const std::string id = text_member(*value, "id");
  const auto status = value->find("status");
  // Only a copy of the user's own: a message of someone else waits in the connection's hold.
  if (id.empty() || local_store::ascii_lower(text_member(*value, "from")) != keys->user ||
      status == value->end() || !status->is_number_integer() || status->get<std::int64_t>() < 0)
    return false;
  // Moves the keys out, so the comparison with keys->user has to stay above.
  Copy copy{std::move(keys->user), std::move(keys->conv), id, std::string(msg)};
  if (status->get<std::int64_t>() > 0) {
    copy.send = Send::Sent;
    copy.status = status->get<std::int64_t>();
    const auto gram = value->find("gramId");
    // An absent or unreadable gram id becomes 0, and shown then writes none.
    copy.gram_id = gram == value->end() ? 0 : local_store::gram_id_from_json(*gram).value_or(0);
  }
  // Read now, because the copy is moved into the list below.
  const bool sent = copy.send == Send::Sent;
  std::size_t dropped = 0;
  {
    std::lock_guard guard(lock_);
    // Refused again (a 重试 on a disk still full): it keeps its place.
    for (const auto& c : copies_)
      if (c.id == id && c.conv == copy.conv && c.user == copy.user) return false;
    copies_.push_back(std::move(copy));
    // With a limit of 3, a fourth copy pushes out the oldest. The count is logged after the lock
    // is released.
    for (; copies_.size() > limit_; ++dropped) copies_.pop_front();
  }
  if (dropped > 0)
    kLog.warn("copies of the user's own that the disk did not keep are let go",
              {{"dropped", static_cast<std::int64_t>(dropped)}});
  return sent;
}

void UnkeptCopies::stored(std::string_view user, std::string_view conv, std::string_view messages) {
  using namespace unkept_copies_detail;
  auto keys = keys_of(user, conv);
  if (!keys) return;
  // Accepts one message or an array of them, and parses before locking so that other callers do
  // not wait for it.
  auto value = base::parse_json_text(messages, &base::decode_json_value);
  if (!value) return;
  std::lock_guard guard(lock_);
  if (copies_.empty()) return;
  auto one = [&](const base::Json& m) {
    if (m.is_object()) forget(keys->user, keys->conv, text_member(m, "id"));
  };
  if (value->is_array()) {
    for (const auto& m : *value) one(m);
  } else {
    one(*value);
  }
}

// Matches by local id alone. Only a failed copy changes: one already sent stays sent.
void UnkeptCopies::sending(std::string_view local_id) {
  std::lock_guard guard(lock_);
  for (auto& c : copies_)
    if (c.id == local_id && c.send == Send::Failed) c.send = Send::Sending;
}

// Settles copies that are being sent and leaves the rest alone. An id of 7 makes such a copy sent
// with status 1; a later call with 0 cannot turn it back into a failed one. True means that
// to_store has gained a copy.
bool UnkeptCopies::sent(std::string_view local_id, std::uint64_t gram_id) {
  std::lock_guard guard(lock_);
  bool now_sent = false;
  for (auto& c : copies_) {
    if (c.id != local_id || c.send != Send::Sending) continue;
    if (gram_id == 0) {
      c.send = Send::Failed;
      continue;
    }
    c.send = Send::Sent;
    c.gram_id = gram_id;
    c.status = 1;
    now_sent = true;
  }
  return now_sent;
}

// The refused text is kept unchanged, and the current state is written over a fresh parse of it
// each time: -1 failed, 0 sending, otherwise the status reached. Null stands for a text that is no
// object, and the callers skip it.
base::Json UnkeptCopies::shown(const Copy& copy) {
  auto value = base::parse_json_text(copy.msg, &base::decode_json_value);
  if (!value || !value->is_object()) return base::Json(nullptr);
  switch (copy.send) {
    case Send::Failed:
      (*value)["status"] = -1;
      break;
    case Send::Sending:
      (*value)["status"] = 0;
      break;
    case Send::Sent:
      (*value)["status"] = copy.status;
      // A decimal text, as the store writes it: the page's numbers round ids above 2^53.
      if (copy.gram_id > 0) (*value)["gramId"] = std::to_string(copy.gram_id);
      break;
  }
  (*value)["unkept"] = true;
  return std::move(*value);
}

std::vector<base::Json> UnkeptCopies::copies(std::string_view user, std::string_view conv) const {
  auto keys = unkept_copies_detail::keys_of(user, conv);
  if (!keys) return {};
  // Matching copies are taken out under the lock and parsed after it, which keeps the locked part
  // short. The order stays that of refusal, oldest first.
  std::vector<Copy> held;
  {
    std::lock_guard guard(lock_);
    for (const auto& c : copies_)
      if (c.user == keys->user && c.conv == keys->conv) held.push_back(c);
  }
  std::vector<base::Json> out;
  for (const auto& c : held)
    if (auto value = shown(c); !value.is_null()) out.push_back(std::move(value));
  return out;
}

std::map<std::string, base::Json> UnkeptCopies::newest(std::string_view user) const {
  auto u = local_store::normalize_user_key(user);
  if (!u) return {};
  std::vector<Copy> held;
  {
    std::lock_guard guard(lock_);
    for (const auto& c : copies_)
      if (c.user == *u) held.push_back(c);
  }
  std::map<std::string, base::Json> out;
  for (const auto& c : held) {
    auto value = shown(c);
    if (value.is_null()) continue;
    // try_emplace gets a copy of the value, so it is still whole for the comparison below. On
    // equal times the later refusal wins: of times 10, 12 and 12 the third is kept.
    auto [at, fresh] = out.try_emplace(c.conv, value);
    if (!fresh && unkept_copies_detail::ts_of(value) >= unkept_copies_detail::ts_of(at->second))
      at->second = std::move(value);
  }
  return out;
}

// Only reads: a copy handed out here stays held, and is handed out again, until stored reports its
// id.
std::vector<CopyToStore> UnkeptCopies::to_store() const {
  std::vector<Copy> held;
  {
    std::lock_guard guard(lock_);
    for (const auto& c : copies_)
      if (c.send == Send::Sent) held.push_back(c);
  }
  std::vector<CopyToStore> out;
  for (const auto& c : held) {
    auto value = shown(c);
    if (value.is_null()) continue;
    // The mark is for display only and must not reach the disk.
    value.erase("unkept");
    out.push_back(CopyToStore{c.user, c.conv, c.id, c.gram_id, std::move(value)});
  }
  return out;
}

std::size_t UnkeptCopies::waiting_to_store() const {
  std::lock_guard guard(lock_);
  std::size_t n = 0;
  for (const auto& c : copies_) n += c.send == Send::Sent;
  return n;
}

std::size_t UnkeptCopies::size() const {
  std::lock_guard guard(lock_);
  return copies_.size();
}

// Call with lock_ held. The id alone is not enough: user and conversation have to match too.
void UnkeptCopies::forget(const std::string& user, const std::string& conv, const std::string& id) {
  if (id.empty()) return;
  copies_.remove_if([&](const Copy& c) { return c.id == id && c.conv == conv && c.user == user; });
}

// Adds the copies after the stored rows, in the order given. A tail that does not parse as an
// array comes back unchanged.
std::string tail_with_unkept(std::string tail, const std::vector<base::Json>& copies) {
  if (copies.empty()) return tail;
  auto rows = base::parse_json_text(tail, &base::decode_json_value);
  if (!rows || !rows->is_array()) return tail;
  for (const auto& copy : copies) {
    const std::string id = unkept_copies_detail::text_member(copy, "id");
    // Stored meanwhile by another way: the stored row is the one shown.
    bool stored = false;
    for (const auto& row : *rows)
      if (row.is_object() && unkept_copies_detail::text_member(row, "id") == id) stored = true;
    if (!stored) rows->push_back(copy);
  }
  return base::write_json_value(*rows);
}

// Puts the newest held copy of each conversation in as its last message where it is not older than
// the stored one. An index without a convos object comes back unchanged.
std::string index_with_unkept(std::string index, const std::map<std::string, base::Json>& newest) {
  using unkept_copies_detail::ts_of;
  if (newest.empty()) return index;
  auto value = base::parse_json_text(index, &base::decode_json_value);
  if (!value || !value->is_object()) return index;
  auto convos = value->find("convos");
  if (convos == value->end() || !convos->is_object()) return index;
  for (const auto& [conv, copy] : newest) {
    auto entry = convos->find(conv);
    if (entry == convos->end() || !entry->is_object()) {
      // A first message the store did not keep: the conversation is listed with it, none stored.
      base::Json fresh = base::Json::object();
      fresh["count"] = 0;
      fresh["last"] = copy;
      (*convos)[conv] = std::move(fresh);
      continue;
    }
    auto last = entry->find("last");
    // Equal times favour the held copy: against a stored time of 50, a copy at 50 replaces it and
    // one at 49 does not. The stored count is left as it is.
    if (last == entry->end() || !last->is_object() || ts_of(copy) >= ts_of(*last)) (*entry)["last"] = copy;
  }
  return base::write_json_value(*value);
}

}  // namespace app::connection
