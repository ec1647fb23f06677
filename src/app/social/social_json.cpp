#include "app/social/social_json.hpp"

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/text_filters.hpp"

namespace app::social {

namespace social_json_detail {

std::string hex_of(const std::string& bytes) { return base::hex_encode(base::as_bytes(bytes)); }

template <class Repeated>
base::Json hex_array(const Repeated& keys) {
  base::Json out = base::Json::array();
  for (const std::string& key : keys) out.push_back(hex_of(key));
  return out;
}

}  // namespace social_json_detail

base::Json channel_json(const mesh::Channel& channel) {
  using social_json_detail::hex_of;
  base::Json out = base::Json::object();
  out["id"] = hex_of(channel.channel_id());
  out["name"] = base::take_plain_line(channel.name(), base::kPlainNameChars);
  out["owner"] = hex_of(channel.owner());
  out["topic"] = channel.topic();
  out["avatar"] = channel.avatar_url();
  out["cover"] = channel.cover_url();
  out["homeNode"] = hex_of(channel.home_node());
  out["pubPolicy"] = static_cast<std::int32_t>(channel.pub_policy());
  out["keyed"] = channel.keyed();
  out["nodeName"] = channel.name();
  return out;
}

base::Json channel_msg_json(const mesh::ChannelMsg& msg) {
  base::Json out = base::Json::object();
  out["from"] = social_json_detail::hex_of(msg.sender());
  // A decimal text, as the live path gives a post's seq: a JavaScript number loses seqs above 2^53.
  out["seq"] = std::to_string(msg.seq());
  out["ts"] = static_cast<std::int64_t>(msg.ts());
  out["body"] = msg.body();
  return out;
}

base::Json group_json(const mesh::Group& group) {
  using namespace social_json_detail;
  base::Json out = base::Json::object();
  out["id"] = hex_of(group.group_id());
  out["name"] = base::take_plain_line(group.name(), base::kPlainNameChars);
  out["owner"] = hex_of(group.owner());
  out["members"] = hex_array(group.members());
  out["admins"] = hex_array(group.admins());
  out["topic"] = group.topic();
  out["avatar"] = group.avatar_url();
  out["homeNode"] = hex_of(group.home_node());
  out["nodeName"] = group.name();
  return out;
}

void hex_id_list(std::span<const p2p::NodeId> ids, base::Json& out) {
  if (!out.is_array()) out = base::Json::array();
  for (const p2p::NodeId& id : ids) out.push_back(base::hex_encode(id));
}

}  // namespace app::social
