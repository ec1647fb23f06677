// Invite links: "quorvel://invite/" followed by an Invite record in URL-safe base64 without
// padding. Parsing checks the issuer's signature and the expiry and answers what the page
// needs to reach the inviting node.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::social {

inline constexpr const char* kInviteFormatText = "邀请链接格式错误";
inline constexpr const char* kInviteDecodeText = "邀请链接解析失败";
inline constexpr const char* kInviteCheckPrefix = "邀请校验失败: ";

// {"federation", "seedNode", "relayUrls", "pkarrUrl", "groupId", "channelId", "expiresMs"},
// checked against `now_ms` (Unix milliseconds).
base::Result<base::Json> parse_invite_link(std::string_view link, std::uint64_t now_ms);

}  // namespace app::social
