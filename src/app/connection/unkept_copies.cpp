#include "app/connection/unkept_copies.hpp"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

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

std::optional<Keys> keys_of(std::string_view user, std::string_view conv) {
  auto u = local_store::normalize_user_key(user);
  auto c = local_store::normalize_conv_key(conv);
  if (!u || !c) return std::nullopt;
  return Keys{std::move(*u), std::move(*c)};
}

std::string text_member(const base::Json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace unkept_copies_detail

void UnkeptCopies::refused(std::string_view user, std::string_view conv, std::string_view msg) {
  using namespace unkept_copies_detail;
  auto keys = keys_of(user, conv);
  if (!keys) return;
  auto value = base::parse_json_text(msg, &base::decode_json_value);
  if (!value || !value->is_object()) return;
  const std::string id = text_member(*value, "id");
  const auto status = value->find("status");
  // Only a copy of the user's own about to be sent: a message of someone else waits in the
  // connection's hold, and a copy sent already is no failed send.
  if (id.empty() || local_store::ascii_lower(text_member(*value, "from")) != keys->user ||
      status == value->end() || !status->is_number_integer() || status->get<std::int64_t>() != 0)
    return;
  std::size_t dropped = 0;
  {
    std::lock_guard guard(lock_);
    // Refused again (a 重试 on a disk still full): it keeps its place.
    for (const auto& c : copies_)
      if (c.id == id && c.conv == keys->conv && c.user == keys->user) return;
    copies_.push_back(Copy{std::move(keys->user), std::move(keys->conv), id, std::string(msg)});
    for (; copies_.size() > limit_; ++dropped) copies_.pop_front();
  }
  if (dropped > 0)
    kLog.warn("copies of the user's own that the disk did not keep are let go",
              {{"dropped", static_cast<std::int64_t>(dropped)}});
}

void UnkeptCopies::stored(std::string_view user, std::string_view conv, std::string_view messages) {
  using namespace unkept_copies_detail;
  auto keys = keys_of(user, conv);
  if (!keys) return;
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

void UnkeptCopies::sending(std::string_view local_id) {
  std::lock_guard guard(lock_);
  copies_.remove_if([&](const Copy& c) { return c.id == local_id; });
}

std::vector<base::Json> UnkeptCopies::copies(std::string_view user, std::string_view conv) const {
  auto keys = unkept_copies_detail::keys_of(user, conv);
  if (!keys) return {};
  std::vector<std::string> texts;
  {
    std::lock_guard guard(lock_);
    for (const auto& c : copies_)
      if (c.user == keys->user && c.conv == keys->conv) texts.push_back(c.msg);
  }
  std::vector<base::Json> out;
  for (const auto& text : texts) {
    auto value = base::parse_json_text(text, &base::decode_json_value);
    if (!value) continue;
    (*value)["status"] = -1;
    (*value)["unkept"] = true;
    out.push_back(std::move(*value));
  }
  return out;
}

std::size_t UnkeptCopies::size() const {
  std::lock_guard guard(lock_);
  return copies_.size();
}

void UnkeptCopies::forget(const std::string& user, const std::string& conv, const std::string& id) {
  if (id.empty()) return;
  copies_.remove_if([&](const Copy& c) { return c.id == id && c.conv == conv && c.user == user; });
}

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

}  // namespace app::connection
