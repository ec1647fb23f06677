// The JSON forms in which the page receives the home node's social records: a channel, a
// channel message, a group and a list of ids. Keys and byte ids are written in a fixed order,
// ids as lower-case hexadecimal; a group's or a channel's name as base::take_plain_line gives it (its
// owner writes it), other texts copied unchanged.
#pragma once

#include <span>

#include "base/json_fwd.hpp"
#include "mesh/records.hpp"
#include "p2p/node_id.hpp"

namespace app::social {

// "name" is the name as it may be shown (base::take_plain_line, at most kPlainNameChars); "nodeName"
// the name as the node holds it, for the owner's editor to edit and write back unchanged.
//
// {"id", "name", "owner", "topic", "avatar", "cover", "homeNode", "pubPolicy", "keyed", "nodeName"}
base::Json channel_json(const mesh::Channel& channel);
// {"from", "seq", "ts", "body"}
base::Json channel_msg_json(const mesh::ChannelMsg& msg);
// {"id", "name", "owner", "members", "admins", "topic", "avatar", "homeNode", "nodeName"}
base::Json group_json(const mesh::Group& group);
// Appends the 64-digit hexadecimal text of each key to `out` (a JSON array), in order.
void hex_id_list(std::span<const p2p::NodeId> ids, base::Json& out);

}  // namespace app::social
