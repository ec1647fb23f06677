/*
 * Takes a pasted link apart in stages: cut out the payload, decode the base64, decode the record,
 * verify it, and only then copy its fields into JSON. Each stage has its own error text, so the
 * page can tell a malformed link from an invite that failed verification.
 */
#include "app/social/invite_link.hpp"

#include <nlohmann/json.hpp>

#include "app/connection/text_rules.hpp"
#include "base/encoding.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/signed_payload.hpp"

namespace app::social {

namespace invite_link_detail {

std::string hex_of(const std::string& bytes) { return base::hex_encode(base::as_bytes(bytes)); }

// An id that is not set reaches the page as null, not as empty text.
base::Json hex_or_null(const std::string& bytes) {
  if (bytes.empty()) return base::Json(nullptr);
  return base::Json(hex_of(bytes));
}

}  // namespace invite_link_detail

base::Result<base::Json> parse_invite_link(std::string_view link, std::uint64_t now_ms) {
  using namespace invite_link_detail;
  const std::string_view whole = connection::trim_unicode(link);
  const std::size_t slash = whole.rfind('/');
  const std::string_view tail = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  // The first trim does not reach blanks directly after the slash; this one does.
  const std::string_view payload = connection::trim_unicode(tail);

  auto bytes = base::base64url_decode(payload);
  if (!bytes) return base::fail(kInviteFormatText);
  auto invite = mesh::decode_invite(*bytes);
  if (!invite) return base::fail(kInviteDecodeText);
  if (auto checked = mesh::verify_invite(*invite, now_ms); !checked) {
    return base::fail(std::string(kInviteCheckPrefix) + std::string(checked.error().display()));
  }

  base::Json out = base::Json::object();
  out["federation"] = invite->federation();
  out["seedNode"] = hex_of(invite->seed_node());
  base::Json relays = base::Json::array();
  for (const std::string& url : invite->relay_urls()) relays.push_back(url);
  out["relayUrls"] = std::move(relays);
  out["pkarrUrl"] = invite->pkarr_url();
  out["groupId"] = hex_or_null(invite->group_id());
  out["channelId"] = hex_or_null(invite->channel_id());
  out["expiresMs"] = invite->expires_ms();
  return out;
}

}  // namespace app::social
