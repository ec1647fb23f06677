// The JSON forms of channels, channel messages, groups and id lists, and invite links.
#include <gtest/gtest.h>

#include "app/social/invite_link.hpp"
#include "app/social/social_json.hpp"
#include "app/social/social_sends.hpp"
#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/signed_payload.hpp"

namespace {

using base::Json;

// 32 bytes of one value, the size of an id or key; different fill values show in the expected text
// which field ended up where.
std::string key_bytes(std::uint8_t fill) { return std::string(32, static_cast<char>(fill)); }
std::string key_hex(std::uint8_t fill) { return base::hex_encode(base::as_bytes(key_bytes(fill))); }

TEST(SocialJson, ChannelMembersInOrderWithEmptyAndNegativeFields) {
  mesh::Channel full;
  full.set_channel_id(key_bytes(0xAB));
  full.set_name(" 频道 ");
  full.set_owner(key_bytes(1));
  full.set_created_at(5);
  full.set_topic("t\n");
  full.set_avatar_url("b3:00");
  full.set_home_node(key_bytes(2));
  full.set_pub_policy(mesh::PubPolicy::OWNER_ONLY);
  full.set_keyed(true);
  full.set_earliest_seq(9);
  full.set_cover_url("data:image/png;base64,AA==");
  mesh::Channel bare;
  // The enum is open, so a number without a name is kept; it has to come out as -3 and not as a
  // large unsigned value.
  bare.set_pub_policy(static_cast<mesh::PubPolicy>(-3));

  struct Case {
    mesh::Channel channel;
    std::string json;
  };
  // The dumps are compared as text, which fixes the order of the members too. The name keeps its
  // blanks and shows up again as nodeName, created_at and earliest_seq are left out, and unset ids
  // become empty texts, not rows of zeros.
  const Case cases[] = {
      {full, R"({"id":")" + key_hex(0xAB) + R"(","name":" 频道 ","owner":")" + key_hex(1) +
                 R"(","topic":"t\n","avatar":"b3:00","cover":"data:image/png;base64,AA==","homeNode":")" +
                 key_hex(2) + R"(","pubPolicy":1,"keyed":true,"nodeName":" 频道 "})"},
      {bare,
       R"({"id":"","name":"","owner":"","topic":"","avatar":"","cover":"","homeNode":"","pubPolicy":-3,"keyed":false,"nodeName":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::social::channel_json(c.channel).dump(), c.json);
}

TEST(SocialJson, MessageGroupAndIdList) {
  mesh::ChannelMsg msg;
  msg.set_sender(key_bytes(3));
  // The largest 64-bit value. It has to be written as text because a JavaScript number is exact
  // only up to 2 to the power 53; ts is far below that and stays a number.
  msg.set_seq(18446744073709551615ULL);
  msg.set_ts(1700000000123);
  msg.set_body("**hi**");
  // Set to show that it does not appear in the JSON.
  msg.set_nonce("n");
  EXPECT_EQ(
      app::social::channel_msg_json(msg).dump(),
      R"({"from":")" + key_hex(3) + R"(","seq":"18446744073709551615","ts":1700000000123,"body":"**hi**"})");

  mesh::Group group;
  group.set_group_id(key_bytes(4));
  group.set_name("g");
  group.set_owner(key_bytes(5));
  // Added as 7 and then 6, so a sorted list would fail the comparison: members keep their order in
  // the record. Having no admins gives an empty array.
  group.add_members(key_bytes(7));
  group.add_members(key_bytes(6));
  group.set_updated_at(1);
  group.set_topic("");
  EXPECT_EQ(app::social::group_json(group).dump(),
            R"({"id":")" + key_hex(4) + R"(","name":"g","owner":")" + key_hex(5) + R"(","members":[")" +
                key_hex(7) + R"(",")" + key_hex(6) +
                R"("],"admins":[],"topic":"","avatar":"","homeNode":"","nodeName":"g"})");

  // The list starts with an entry to show that hex_id_list appends and does not clear what is
  // there.
  Json list = Json::array({"kept"});
  p2p::NodeId a{};
  a.fill(0xCD);
  const std::vector<p2p::NodeId> ids = {a, a};
  app::social::hex_id_list(ids, list);
  EXPECT_EQ(list.dump(), R"(["kept",")" + key_hex(0xCD) + R"(",")" + key_hex(0xCD) + R"("])");

  // The first text is no hex and the last has 63 digits, so both are dropped without an error. The
  // padded one and the one with upper case digits read as the same id, and both stay, as
  // duplicates are not removed.
  const auto keys = app::social::collect_entity_ids(
      {"zz", " " + key_hex(0xCD) + " ", "CDCD" + key_hex(0xCD).substr(4), key_hex(0xCD).substr(1)});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], a);
  EXPECT_EQ(keys[1], a);
  EXPECT_TRUE(app::social::collect_entity_ids({}).empty());
}

// A signed invite, changed by `edit` after signing.
std::string invite_link(const crypto::Ed25519KeyPair& issuer, std::uint64_t expires_ms,
                        const std::function<void(mesh::Invite&)>& edit = {}) {
  // The payload is encoded and signed once the other fields are in place; the signature is added
  // after that, and edit runs last. A change by edit to a signed field therefore no longer fits
  // the signature.
  mesh::Invite invite;
  invite.set_federation("quorvel");
  invite.set_seed_node(key_bytes(0x5E));
  invite.add_relay_urls("https://relay-a.example");
  invite.add_relay_urls("https://relay-b.example");
  invite.set_pkarr_url("https://pkarr.example");
  invite.set_channel_id(key_bytes(0xC4));
  invite.set_expires_ms(expires_ms);
  invite.set_nonce("nonce-16-bytes!!");
  invite.set_issuer(std::string(base::as_text(issuer.public_key())));
  const auto sig = issuer.sign(mesh::encode_invite_payload(invite));
  invite.set_sig(std::string(base::as_text(sig)));
  if (edit) edit(invite);
  return "quorvel://invite/" + base::base64url_encode(mesh::encode_invite(invite));
}

TEST(InviteLink, AnswersTheFieldsOrTheFirstFailingCheck) {
  const auto issuer = crypto::Ed25519KeyPair::generate();
  // The time is handed to the parser, so the expiry cases do not depend on the clock.
  const std::uint64_t now = 1'800'000'000'000;
  // An expiry of 0 means no expiry: the link parses although 0 lies far before now.
  const std::string good = invite_link(issuer, 0);
  // The base64url alphabet has no slash, so the last one in the link is where the payload begins.
  const std::string payload = good.substr(good.rfind('/') + 1);

  auto parsed = app::social::parse_invite_link(good, now);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The absent group reads as null, not as an empty text. The nonce, issuer and signature serve
  // the check and are not answered.
  EXPECT_EQ(parsed->dump(), R"({"federation":"quorvel","seedNode":")" + key_hex(0x5E) +
                                R"(","relayUrls":["https://relay-a.example","https://relay-b.example"],)"
                                R"("pkarrUrl":"https://pkarr.example","groupId":null,"channelId":")" +
                                key_hex(0xC4) + R"(","expiresMs":0})");

  const std::string check = app::social::kInviteCheckPrefix;
  struct Case {
    std::string name;
    std::string link;
    std::string error;  // empty: parses
  };
  // The errors show the order of the checks: first the base64url form, then the record, then the
  // expiry and the signature. now + 1 still passes and now - 1 has expired, and an expired invite
  // with a wrong signature reports the expiry. An empty payload decodes to an empty record, so it
  // fails on its missing key and signature and not on the format.
  const Case cases[] = {
      {"blanks around and after the last slash",
       "  " + good.substr(0, good.size() - payload.size()) + " " + payload + "\t\n", ""},
      {"bare payload", payload, ""},
      {"not yet expired", invite_link(issuer, now + 1), ""},
      {"relay changed after signing",
       invite_link(issuer, 0, [](mesh::Invite& i) { i.set_relay_urls(0, "https://evil.example"); }),
       check + "bad signature"},
      {"group added after signing",
       invite_link(issuer, 0, [](mesh::Invite& i) { i.set_group_id(key_bytes(1)); }),
       check + "bad signature"},
      {"expired a millisecond ago, bad signature too",
       invite_link(issuer, now - 1, [](mesh::Invite& i) { i.set_sig(std::string(64, 'x')); }),
       check + "grant expired"},
      {"short signature", invite_link(issuer, 0, [](mesh::Invite& i) { i.set_sig("abc"); }),
       check + "bad key/signature bytes"},
      {"empty link", "", check + "bad key/signature bytes"},
      {"ends with a slash", "quorvel://invite/", check + "bad key/signature bytes"},
      {"padded", good + "==", app::social::kInviteFormatText},
      {"standard alphabet", "quorvel://invite/ab+c", app::social::kInviteFormatText},
      {"percent sequence", "quorvel://invite/%E4%ZZ", app::social::kInviteFormatText},
      {"lone percent", good + "%", app::social::kInviteFormatText},
      {"query string", good + "?x=1", app::social::kInviteFormatText},
      {"blank inside", good.substr(0, good.size() - 4) + " " + good.substr(good.size() - 4),
       app::social::kInviteFormatText},
      {"not an invite record", "quorvel://invite/_w", app::social::kInviteDecodeText},
  };
  for (const Case& c : cases) {
    auto outcome = app::social::parse_invite_link(c.link, now);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << c.name << ": " << (outcome ? "" : outcome.error().message);
    } else {
      // Asserted, not just expected, because the error may be read only from a failed outcome.
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
