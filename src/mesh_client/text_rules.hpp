// Small text rules of connections to a node: Unicode trimming, entity ids in hexadecimal, the
// blank-entry filter for lists of texts, and the wall clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "p2p/node_id.hpp"

namespace mesh_client {

inline constexpr const char* kEntityIdLengthText = "需要 64 位十六进制的公钥/EntityId";
inline constexpr const char* kEntityIdHexText = "非法十六进制";

// `text` without the characters of the Unicode White_Space property at both ends.
std::string_view trim_unicode(std::string_view text);
// Trims ASCII white space only (modes and node texts).
std::string_view trim_ascii(std::string_view text);

// 64 hexadecimal digits (either case, white space around allowed) as 32 bytes.
base::Result<p2p::NodeId> parse_entity_id(std::string_view text);

// The entries that are not empty or white space only, unchanged and in order.
std::vector<std::string> drop_blank_strings(std::vector<std::string> list);

// Milliseconds since the Unix epoch; 0 for a clock before the epoch.
std::uint64_t now_ms();

}  // namespace mesh_client
