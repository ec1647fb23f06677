// Groups, rosters, read markers, channel history, presence and invites through the command
// handler against the fake home node: the checks in their order, the requests sent, the
// answers as the page reads them.
#include <limits>

#include "app/social/invite_create.hpp"
#include "base/encoding.hpp"
#include "home_node_fixture.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/signed_payload.hpp"
#include "mesh/social_codec.hpp"

namespace {

using namespace home_node_test;

// Ids that pass the length and digit checks, so a call using them fails for some other reason.
const std::string kGroup = std::string(64, 'a');
const std::string kPeer = std::string(64, 'b');

TEST_F(HomeNodeTest, ChecksComeInEachCommandsOrder) {
  struct Case {
    bool connected;
    std::string command;
    Json args;
    std::string error;
  };
  // One character above the limit of 131072.
  const std::string big_avatar(131073, 'x');
  // Several cases hold more than one fault, and the expected text tells which check ran first. The
  // first one has a bad group id, no connection and an oversized avatar, and the avatar is what
  // gets reported. Cases that need a connection must stay at the end, because the loop never
  // disconnects again.
  const std::vector<Case> cases = {
      // The avatar limits come before the connection.
      {false,
       "group_set_meta",
       {{"groupId", "bad"}, {"name", ""}, {"topic", ""}, {"avatar", big_avatar}},
       "头像过大（请用更小的图）"},
      {false,
       "update_profile",
       {{"displayName", ""},
        {"bio", ""},
        {"statusText", ""},
        {"links", Json::array()},
        {"locale", ""},
        {"status", ""},
        {"avatar", big_avatar}},
       "头像过大（请用更小的图；上限约 96KB 图片）"},
      // Group, invite and name commands take the connection before their ids.
      {false, "group_kick", {{"groupId", "x"}, {"target", "y"}}, kNotConnected},
      {false,
       "group_set_meta",
       {{"groupId", "x"}, {"name", ""}, {"topic", ""}, {"avatar", ""}},
       kNotConnected},
      {false, "invite_create", {{"groupId", "x"}, {"ttlSecs", 0}}, kNotConnected},
      {false, "name_reverse", {{"pubkey", std::string(62, 'a')}}, kNotConnected},
      {false, "channel_backfill", {{"channelId", "x"}, {"sinceSeq", 0}}, kNotConnected},
      {false, "read_list", Json::object(), kNotConnected},
      // Roster commands parse their id first.
      {false,
       "roster_add",
       {{"id", "x"}, {"kind", ""}, {"name", ""}, {"handle", ""}, {"remark", ""}},
       kIdLength},
      {false, "roster_remove", {{"id", kPeer}}, kNotConnected},
      {true, "group_kick", {{"groupId", "x"}, {"target", "y"}}, kIdLength},
      {true, "group_kick", {{"groupId", kGroup}, {"target", std::string(64, 'g')}}, kIdHex},
      {true, "group_join", {{"groupId", std::string(63, 'a')}}, kIdLength},
      {true,
       "invite_create",
       {{"groupId", kGroup}, {"channelId", std::string(65, 'c')}, {"ttlSecs", 0}},
       kIdLength},
      {true, "name_reverse", {{"pubkey", std::string(62, 'a')}}, kIdLength},
      {true, "roster_update", {{"id", std::string(64, 'z')}}, kIdHex},
  };
  bool connected = false;
  for (const Case& c : cases) {
    // Connects once, at the first case that asks for it. Until then each case runs on a core that
    // is not connected.
    if (c.connected && !connected) {
      ASSERT_TRUE(connect().ok);
      connected = true;
    }
    const Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    // The arguments are cut to 200 characters because two cases carry the oversized avatar.
    EXPECT_EQ(answer.error, c.error) << c.command << " " << c.args.dump().substr(0, 200);
  }
  // The refusals have to be made locally: none of these methods may have reached the node, not
  // even for the cases that ran while connected.
  for (const char* method :
       {"group.kick", "group.join", "group.set_meta", "invite.create", "roster.update"}) {
    EXPECT_TRUE(params_of(method).empty()) << method;
  }
}

TEST_F(HomeNodeTest, GroupsAreCreatedListedAndChanged) {
  ASSERT_TRUE(connect().ok);
  const Answer first = call("group_create", {{"name", "   "}});
  const Answer second = call("group_create", {{"name", " 周末 "}});
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(second.ok) << second.error;
  // The same id is found in the request further down, so it is chosen on the client's side and not
  // assigned by the node.
  const std::string id = first.value.get<std::string>();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_NE(id, second.value.get<std::string>());

  // A blank name is no field at all: the record holds only the 32-byte id.
  const auto sent = params_of("group.create");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type_url(), "quorvel.v1.GroupOp");
  // One tag byte, one length byte and the 32 bytes of the id make 34. An empty name field would
  // add two more. Skipping the first two bytes leaves the id itself.
  EXPECT_EQ(sent[0].value().size(), 34u);
  EXPECT_EQ(base::hex_encode(base::as_bytes(sent[0].value().substr(2))), id);

  const Answer listed = call("group_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 2u);
  // Index 1 is the second group, the one whose name was sent trimmed.
  const Json& group = listed.value[1];
  std::vector<std::string> keys;
  // The JSON type keeps its keys in insertion order, so this checks the order of the fields as
  // well as their names.
  for (const auto& [key, value] : group.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "owner", "members", "admins", "topic", "avatar",
                                            "homeNode", "nodeName"}));
  EXPECT_EQ(group["name"], "周末");
  EXPECT_EQ(group["owner"], core->user);
  EXPECT_EQ(group["members"], Json::array({core->user}));
  EXPECT_EQ(group["homeNode"], base::hex_encode(node->node_id()));

  // An avatar of exactly the limit goes to the node, trimmed texts with it.
  const std::string avatar(131072, 'v');
  const Answer meta = call(
      "group_set_meta", {{"groupId", " " + id + " "}, {"name", "新名"}, {"topic", "  "}, {"avatar", avatar}});
  ASSERT_TRUE(meta.ok) << meta.error;
  EXPECT_TRUE(meta.value.is_null());
  std::optional<mesh::GroupOp> op{std::in_place};
  // The blank topic arrives as an empty text, and the blanks around the group id did not get the
  // call refused.
  ASSERT_TRUE(op->ParseFromString(params_of("group.set_meta").at(0).value()));
  EXPECT_EQ(op->avatar().size(), avatar.size());
  EXPECT_TRUE(op->topic().empty());

  EXPECT_TRUE(call("group_add", {{"groupId", id}, {"target", kPeer}}).ok);
  EXPECT_TRUE(call("group_promote", {{"groupId", id}, {"target", kPeer}}).ok);
  const Json after = call("group_list").value[0];
  EXPECT_EQ(after["name"], "新名");
  EXPECT_EQ(after["admins"], Json::array({kPeer}));
  EXPECT_EQ(after["avatar"].get<std::string>().size(), avatar.size());

  // The node's refusals are the answers, unchanged.
  EXPECT_EQ(call("group_leave", {{"groupId", id}}).error, "the owner cannot leave");
  // 64 times 'F' is a valid id in upper case, so it passes the local check and the refusal comes
  // from the node.
  EXPECT_EQ(call("group_kick", {{"groupId", std::string(64, 'F')}, {"target", kPeer}}).error,
            "no such group");
  // Only the named group goes. The one created second is still listed.
  EXPECT_TRUE(call("group_dissolve", {{"groupId", id}}).ok);
  EXPECT_EQ(call("group_list").value.size(), 1u);
}

TEST_F(HomeNodeTest, GroupRolesAreTheNodesRule) {
  ASSERT_TRUE(connect().ok);
  // A second user on the same node. The fixture's core creates the group and so owns it, while
  // this one joins as a plain member.
  ipc_test::AppCore other(runtime);
  register_on(other);
  ASSERT_TRUE(other.connect(node->address()).ok);
  const std::string id = call("group_create", {{"name", "g"}}).value.get<std::string>();
  EXPECT_TRUE(other.call("group_join", {{"groupId", id}}).ok);
  // Both ids are well formed, so nothing local stands in the way and the answer is the node's own
  // text.
  EXPECT_EQ(other.call("group_kick", {{"groupId", id}, {"target", core->user}}).error, "not an admin");
  EXPECT_EQ(other.call("group_list").value.at(0)["members"], Json::array({core->user, other.user}));
  EXPECT_TRUE(other.call("group_leave", {{"groupId", id}}).ok);
  // The group still exists, but it is no longer listed for a user who has left it.
  EXPECT_TRUE(other.call("group_list").value.empty());
  (void)other.call("disconnect");
}

TEST_F(HomeNodeTest, GroupListFailures) {
  ASSERT_TRUE(connect().ok);
  answer_with("group.list", std::nullopt);
  EXPECT_EQ(call("group_list").error, "no payload");
  // Both bytes have the continuation bit set, so the field tag never ends and decoding fails. The
  // length is given explicitly to make the payload exactly these two bytes.
  answer_with("group.list", std::string("\xff\xff", 2));
  EXPECT_TRUE(call("group_list").error.starts_with("failed to decode Protobuf message: "))
      << call("group_list").error;
  // An empty payload is a valid message with no groups. It must be told apart from the missing
  // payload above, which is an error.
  answer_with("group.list", std::string());
  EXPECT_EQ(call("group_list").value, Json::array());
  node->on("group.create",
           [](const mesh::Gram&, const mesh::Command&) { return fakes::FakeReply::refuse(""); });
  const Answer refused = call("group_create", {{"name", "x"}});
  // A refusal may come with an empty text, so success has to be read from `ok` and never from
  // whether `error` is empty.
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "");
}

TEST_F(HomeNodeTest, RosterRequestsAndAnswers) {
  ASSERT_TRUE(connect().ok);
  const std::string upper(64, 'B');
  const Answer added = call(
      "roster_add",
      {{"id", "  " + upper + " "}, {"kind", "person"}, {"name", " 小明 "}, {"handle", ""}, {"remark", ""}});
  ASSERT_TRUE(added.ok) << added.error;
  // The id is trimmed and turned to lower case before it is sent. The name keeps its blanks, as
  // the request below shows.
  EXPECT_EQ(added.value["id"], kPeer);
  EXPECT_EQ(params_of("roster.add").at(0).type_url(), "text/plain");
  // Compared byte for byte, which fixes the order of the keys. Empty texts are sent as such and
  // not left out.
  EXPECT_EQ(params_of("roster.add").at(0).value(),
            R"({"id":")" + kPeer + R"(","kind":"person","name":" 小明 ","handle":"","remark":""})");

  struct Update {
    Json args;
    std::string sent;
  };
  // A field that is absent or null is not sent, while an empty text is. The last case passes
  // remark before name and still expects name first, so the order of the request does not follow
  // the arguments.
  const std::vector<Update> updates = {
      {{{"id", kPeer}}, R"({"id":")" + kPeer + R"("})"},
      {{{"id", kPeer}, {"handle", ""}, {"name", nullptr}}, R"({"id":")" + kPeer + R"(","handle":""})"},
      {{{"id", kPeer}, {"remark", "r"}, {"name", "n"}},
       R"({"id":")" + kPeer + R"(","name":"n","remark":"r"})"},
  };
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const Answer updated = call("roster_update", updates[i].args);
    ASSERT_TRUE(updated.ok) << updated.error;
    // Each round sends a single update, so the index of the case is also the index of its request.
    EXPECT_EQ(params_of("roster.update").at(i).value(), updates[i].sent);
  }
  const Answer listed = call("roster_list");
  ASSERT_EQ(listed.value.size(), 1u);
  // The name comes from the third update. The second one passed null for it and so did not touch
  // it.
  EXPECT_EQ(listed.value[0]["name"], "n");
  EXPECT_EQ(listed.value[0]["remark"], "r");

  const Answer removed = call("roster_remove", {{"id", kPeer}});
  ASSERT_TRUE(removed.ok);
  EXPECT_TRUE(removed.value.is_null());
  EXPECT_EQ(call("roster_list").value, Json::array());

  // An answer that is empty or no JSON is null.
  for (std::optional<std::string> body :
       {std::optional<std::string>(), std::optional<std::string>("{nope")}) {
    // Adding is lenient about the answer: the call still succeeds without a readable body, whereas
    // a group listing without a payload is an error.
    answer_with("roster.add", body);
    const Answer odd =
        call("roster_add", {{"id", kPeer}, {"kind", ""}, {"name", ""}, {"handle", ""}, {"remark", ""}});
    ASSERT_TRUE(odd.ok) << odd.error;
    EXPECT_TRUE(odd.value.is_null());
  }
  // The remark is missing altogether here. For adding, an empty text will do but an absent field
  // is refused.
  EXPECT_FALSE(call("roster_add", {{"id", kPeer}, {"kind", ""}, {"name", ""}, {"handle", ""}}).ok);
}

TEST_F(HomeNodeTest, ReadMarkersComeAsPairs) {
  ASSERT_TRUE(connect().ok);
  ASSERT_TRUE(call("read_mark", {{"conv", kPeer}, {"readUpToMs", 1700000000123ULL}}).ok);
  const Answer marks = call("read_list");
  ASSERT_TRUE(marks.ok) << marks.error;
  // A marker is a two-element array of the conversation in hexadecimal and the time in
  // milliseconds. The time stays a number and keeps its last digits.
  EXPECT_EQ(marks.value, Json::parse(R"([[")" + kPeer + R"(",1700000000123]])"));

  mesh::ReadMarkerList list;
  // The marker is added before its values are computed, so markers_size() is 1, 2 and 3 and the
  // times are 321, 312 and 323. The middle conversation has 31 bytes instead of 32 and is dropped
  // without failing the list, which leaves 321 and 323.
  for (std::size_t size : {32u, 31u, 32u}) {
    mesh::ReadMarker* m = list.add_markers();
    m->set_conversation(std::string(size, static_cast<char>(size + list.markers_size())));
    m->set_read_up_to_ms(size * 10 + list.markers_size());
  }
  answer_with("read.list", list.SerializeAsString());
  const Answer kept = call("read_list");
  ASSERT_TRUE(kept.ok) << kept.error;
  ASSERT_EQ(kept.value.size(), 2u);
  EXPECT_EQ(kept.value[0][1], 321);
  EXPECT_EQ(kept.value[1][1], 323);
  // A missing payload means no markers here, while the same answer to a group listing is an error.
  answer_with("read.list", std::nullopt);
  EXPECT_EQ(call("read_list").value, Json::array());
  // The listings carry no parameters at all.
  ASSERT_TRUE(call("group_list").ok);
  // Looks through all commands received so far, so the earlier listings of this test are covered
  // too.
  for (const auto& c : node->received_commands()) {
    if (c.method() == "read.list" || c.method() == "group.list") {
      EXPECT_FALSE(c.has_params()) << c.method();
    }
  }
  // Five bytes are announced and two follow. Being lenient about a missing payload does not extend
  // to a broken one.
  answer_with("read.list", "\x0a\x05zz");
  EXPECT_TRUE(call("read_list").error.starts_with("failed to decode Protobuf message: "));
}

TEST_F(HomeNodeTest, ChannelHistoryAndPresenceRequests) {
  ASSERT_TRUE(connect().ok);
  answer_with("channel.backfill", mesh::ChannelLog().SerializeAsString());
  EXPECT_EQ(call("channel_backfill", {{"channelId", kGroup}, {"sinceSeq", 0}}).value, Json::array());
  // Tag, length and the 32 bytes of the id. A sequence number of 0 is the default value and takes
  // no space in the message, so only the call with 7 carries one.
  EXPECT_EQ(params_of("channel.backfill").at(0).value().size(), 34u);  // the id alone
  EXPECT_TRUE(call("channel_backfill", {{"channelId", kGroup}, {"sinceSeq", 7}}).ok);
  std::optional<mesh::ChannelBackfillReq> with_seq{std::in_place};
  ASSERT_TRUE(with_seq->ParseFromString(params_of("channel.backfill").at(1).value()));
  EXPECT_EQ(with_seq->since_seq(), 7u);

  answer_with("presence.query", R"({"a":1})");
  // Ids that cannot be read are dropped one by one and do not fail the call. With none left the
  // request still goes out, holding an empty list.
  EXPECT_EQ(call("presence_query", {{"ids", Json::array({"nope", std::string(63, 'a')})}}).value,
            Json::object());
  EXPECT_EQ(params_of("presence.query").at(0).value(), R"({"ids":[]})");
}

// Takes a link apart down to the invite. It returns a value, so the fatal ASSERT macros cannot be
// used. After a failed step it goes on with an empty value, which records the failure without
// reading a result that is not there.
mesh::Invite decode_link(const std::string& link) {
  const std::string prefix = "quorvel://invite/";
  EXPECT_TRUE(link.starts_with(prefix)) << link;
  auto bytes = base::base64url_decode(link.substr(prefix.size()));
  EXPECT_TRUE(bytes);
  auto invite = mesh::decode_invite(bytes ? *bytes : base::Bytes());
  EXPECT_TRUE(invite);
  return invite ? *invite : mesh::Invite();
}

TEST_F(HomeNodeTest, InviteLinksCarryTheNodesSignature) {
  ASSERT_TRUE(connect().ok);
  // The clock is read on both sides of the call, because the exact moment used inside is unknown.
  // The expiry has to lie 3600 seconds, or 3600000 ms, after some moment between the two readings.
  const std::uint64_t before = app::state::now_ms();
  const Answer hour =
      call("invite_create", {{"groupId", " " + kGroup + " "}, {"channelId", "  "}, {"ttlSecs", 3600}});
  const std::uint64_t after = app::state::now_ms();
  ASSERT_TRUE(hour.ok) << hour.error;
  const std::string link = hour.value.get<std::string>();
  // The prefix has 17 characters. What follows uses the URL form of base64 without padding, so
  // none of these three characters may appear.
  EXPECT_EQ(link.substr(17).find_first_of("=+/"), std::string::npos);
  const mesh::Invite invite = decode_link(link);
  EXPECT_GE(invite.expires_ms(), before + 3600000);
  EXPECT_LE(invite.expires_ms(), after + 3600000);
  EXPECT_EQ(invite.federation(), "quorvel");
  EXPECT_EQ(base::hex_encode(base::as_bytes(invite.group_id())), kGroup);
  // A blank channel id is treated as no channel and is not refused for its length.
  EXPECT_TRUE(invite.channel_id().empty());
  EXPECT_EQ(invite.seed_node(), std::string(base::as_text(node->node_id())));

  // The link has to be readable by the application's own parser too, which gives the ids back as
  // hexadecimal text.
  const Answer parsed = call("invite_parse", {{"link", link}});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.value["seedNode"], base::hex_encode(node->node_id()));
  EXPECT_EQ(parsed.value["groupId"], kGroup);

  // A null group is accepted like an absent one. A lifetime of 0 means that the invite does not
  // expire, and is stored as 0 and not as the current time.
  const Answer forever = call("invite_create", {{"groupId", nullptr}, {"ttlSecs", 0}});
  ASSERT_TRUE(forever.ok) << forever.error;
  EXPECT_EQ(decode_link(forever.value.get<std::string>()).expires_ms(), 0u);
  // Turning this lifetime into milliseconds would overflow. The result stays at the largest value,
  // since wrapping round could give a time already past.
  const Answer huge =
      call("invite_create", {{"channelId", kPeer}, {"ttlSecs", std::numeric_limits<std::uint64_t>::max()}});
  ASSERT_TRUE(huge.ok) << huge.error;
  EXPECT_EQ(decode_link(huge.value.get<std::string>()).expires_ms(),
            std::numeric_limits<std::uint64_t>::max());

  // What the reader would refuse is never made a link: an empty answer, a wrong signature.
  answer_with("invite.create", std::nullopt);
  // An absent payload reads as an invite with neither key nor signature, and it is refused for
  // that.
  EXPECT_EQ(call("invite_create", {{"ttlSecs", 0}}).error, "bad key/signature bytes");
  // The copy keeps the signature of the genuine invite but names another group. The new id has the
  // right 32 bytes, so the signature is the only thing left to fail.
  mesh::Invite forged = invite;
  forged.set_group_id(std::string(32, 'x'));
  answer_with("invite.create", forged.SerializeAsString());
  EXPECT_EQ(call("invite_create", {{"ttlSecs", 0}}).error, "bad signature");
}

TEST(InviteExpiry, SaturatesAtTheTop) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t now, ttl, expected;
  };
  // kMax is 18446744073709551615, so kMax / 1000 * 1000 ends in 551000 and lies 615 below it. That
  // still fits when now is 0, but with now at 1000 the sum passes the top by 385. In the fifth
  // case the sum is one too large, and in the sixth the multiplication alone overflows. A ttl of 0
  // gives 0 whatever the time is.
  const Case cases[] = {
      {1000, 0, 0},
      {1000, 3600, 3601000},
      {0, kMax / 1000, kMax / 1000 * 1000},
      {1000, kMax / 1000, kMax},
      {kMax - 999, 1, kMax},
      {2000, kMax / 1000 + 1, kMax},
      {0, kMax, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(app::social::invite_expiry_ms(c.now, c.ttl), c.expected) << c.ttl;
}

}  // namespace

namespace {

// A node that never answers: every command's own limit ends the call as a time-out.
TEST_F(HomeNodeTest, ASilentNodeIsATimeOut) {
  using namespace std::chrono_literals;
  // This core registers its commands with a limit of 300 ms in place of the default, so the seven
  // calls run into their time-outs quickly. The fixture's own core keeps the default limits.
  ipc_test::AppCore quick(runtime);
  ASSERT_TRUE(app::ipc::register_social_commands(quick.dispatcher(), {quick.services(), 300ms}));
  ASSERT_TRUE(app::ipc::register_roster_commands(quick.dispatcher(), {quick.state, 300ms}));
  ASSERT_TRUE(app::ipc::register_directory_commands(quick.dispatcher(), {quick.state, {}, 300ms}));
  ASSERT_TRUE(quick.connect(node->address()).ok);
  for (const char* method : {"group.join", "group.list", "roster.add", "read.list", "invite.create",
                             "name.claim", "directory.register"}) {
    // The silent handlers are set once the connection stands, so that connecting is not held up by
    // them.
    node->on(method, [](const mesh::Gram&, const mesh::Command&) { return fakes::FakeReply::silent(); });
  }
  // There is one call for each silenced method. The arguments pass the local checks, because a
  // call refused before it is sent would never get to wait for the node.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"group_join", {{"groupId", kGroup}}},
      {"group_list", Json::object()},
      {"roster_add", {{"id", kPeer}, {"kind", ""}, {"name", ""}, {"handle", ""}, {"remark", ""}}},
      {"read_list", Json::object()},
      {"invite_create", {{"ttlSecs", 0}}},
      {"name_claim", {{"localPart", "x"}}},
      {"update_profile",
       {{"displayName", ""},
        {"bio", ""},
        {"statusText", ""},
        {"links", Json::array()},
        {"locale", ""},
        {"status", ""},
        {"avatar", ""}}},
  };
  for (const auto& [command, args] : calls)
    EXPECT_EQ(quick.call(command, args).error, "call timed out") << command;
  (void)quick.call("disconnect");
}

}  // namespace
