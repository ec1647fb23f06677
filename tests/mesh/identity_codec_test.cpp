#include "mesh/identity_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/hex.hpp"
#include "mesh/records.hpp"

namespace identity_codec_test {

using mesh_test::hex;
using mesh_test::to_hex;

mesh::EntityList entities_ok(const char* bytes) {
  auto list = mesh::decode_entity_list(hex(bytes));
  EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().text());
  return list ? *list : mesh::EntityList{};
}

std::vector<int> capabilities(const mesh::Entity& entity) {
  return {entity.capabilities().begin(), entity.capabilities().end()};
}

TEST(EntityCodecTest, EncodesMapAndCapabilitiesAsTheWireWants) {
  mesh::Entity entity;
  entity.set_kind("person");
  EXPECT_EQ(to_hex(mesh::encode_entity(entity)), "12 06 70 65 72 73 6f 6e");

  entity.add_capabilities(1);
  entity.add_capabilities(2);
  EXPECT_EQ(to_hex(mesh::encode_entity(entity)), "12 06 70 65 72 73 6f 6e 2a 02 01 02");

  mesh::Entity attrs;
  mesh::put_entry(*attrs.mutable_attributes(), "k", "v");
  mesh::put_entry(*attrs.mutable_attributes(), "e", "");
  mesh::put_entry(*attrs.mutable_attributes(), "", "w");
  // Entries in list order; an empty key or value is left out of its entry.
  EXPECT_EQ(to_hex(mesh::encode_entity(attrs)), "22 06 0a 01 6b 12 01 76 22 03 0a 01 65 22 03 12 01 77");

  mesh::Entity negative;
  negative.add_capabilities(-1);
  EXPECT_EQ(to_hex(mesh::encode_entity(negative)), "2a 0a ff ff ff ff ff ff ff ff ff 01");
}

TEST(EntityCodecTest, CapabilitiesPackedOrNot) {
  struct Case {
    const char* name;
    const char* bytes;
  };
  const Case cases[] = {
      {"packed", "0a 04 2a 02 01 02"},
      {"separate varints", "0a 04 28 01 28 02"},
      {"mixed", "0a 05 28 01 2a 01 02"},
      {"two packed runs", "0a 06 2a 01 01 2a 01 02"},
      {"packed run with a padded length", "0a 09 2a 82 80 80 80 80 00 01 02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mesh::EntityList list = entities_ok(c.bytes);
    ASSERT_EQ(list.entities_size(), 1);
    EXPECT_EQ(capabilities(list.entities(0)), (std::vector<int>{1, 2}));
  }
  mesh::EntityList negative = entities_ok("0a 0c 2a 0a ff ff ff ff ff ff ff ff ff 01");
  ASSERT_EQ(negative.entities_size(), 1);
  EXPECT_EQ(capabilities(negative.entities(0)), (std::vector<int>{-1}));
}

TEST(EntityCodecTest, MapEntriesReadAsAMap) {
  // Entries: {k: "1"}, {k: "2"}, {value "x", no key}, {key "z", no value,
  // unknown field 3}.
  mesh::EntityList list = entities_ok(
      "0a 1c 22 06 0a 01 6b 12 01 31 22 06 0a 01 6b 12 01 32 22 03 12 01 78 22 05 0a 01 7a 18 07");
  ASSERT_EQ(list.entities_size(), 1);
  const mesh::StringMap& attrs = list.entities(0).attributes();
  ASSERT_EQ(attrs.size(), 3);
  EXPECT_EQ(*mesh::find_entry(attrs, "k"), "2");
  EXPECT_EQ(*mesh::find_entry(attrs, ""), "x");
  EXPECT_EQ(*mesh::find_entry(attrs, "z"), "");
  EXPECT_EQ(attrs[2].ByteSizeLong(), 3u);  // the unknown field is gone
}

TEST(EntityCodecTest, ListElementsStartFromDefaults) {
  // Second entity carries nothing: no profile, no leftovers of the first.
  mesh::EntityList list = entities_ok("0a 07 12 01 61 32 00 38 05 0a 00");
  ASSERT_EQ(list.entities_size(), 2);
  EXPECT_TRUE(list.entities(0).has_profile());
  EXPECT_EQ(list.entities(0).updated_at(), 5u);
  EXPECT_FALSE(list.entities(1).has_profile());
  EXPECT_EQ(list.entities(1).ByteSizeLong(), 0u);
}

TEST(IdentityEncodeTest, FieldsLeftOutWhenEmpty) {
  struct Case {
    const char* name;
    base::Bytes bytes;
    const char* expected;
  };
  mesh::NameQuery reverse;
  reverse.set_pubkey("\x01\x02");
  mesh::Invite invite;
  invite.set_federation("f");
  invite.set_channel_id("\x09");
  invite.add_relay_urls("");
  mesh::PersonProfile profile;
  profile.add_links("a");
  profile.add_links("");
  profile.add_links("b");
  mesh::DirectoryQuery everything;
  mesh::NameOp claim;
  claim.set_local_part("me");
  mesh::DeviceRevoke revoke;
  revoke.set_revoked_at(3);
  revoke.set_reason("lost");

  const Case cases[] = {
      {"name.reverse query", mesh::encode_name_query(reverse), "12 02 01 02"},
      {"invite to a channel", mesh::encode_invite(invite), "0a 01 66 1a 00 32 01 09"},
      {"empty repeated elements are written", mesh::encode_person_profile(profile),
       "22 01 61 22 00 22 01 62"},
      {"query for every entity", mesh::encode_directory_query(everything), ""},
      {"name claim", mesh::encode_name_op(claim), "0a 02 6d 65"},
      {"revocation", mesh::encode_device_revoke(revoke), "18 03 22 04 6c 6f 73 74"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(c.bytes), c.expected);
  }
}

TEST(DeviceCodecTest, CertificateRoundTripAndRevocationPresence) {
  mesh::DeviceCert cert;
  cert.set_account(std::string(32, '\x01'));
  cert.set_device(std::string(32, '\x02'));
  cert.set_label("laptop");
  cert.set_role("admin");
  cert.set_issued_at(1700000000000);
  cert.set_sig(std::string(64, '\x03'));
  const base::Bytes bytes = mesh::encode_device_cert(cert);
  auto back = mesh::decode_device_cert(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->SerializeAsString(), cert.SerializeAsString());

  // One device without field 5, one revoked by the node with an empty record.
  auto list = mesh::decode_device_list(hex("0a 04 0a 00 20 01 0a 02 2a 00"));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->devices_size(), 2);
  EXPECT_TRUE(list->devices(0).has_cert());
  EXPECT_TRUE(list->devices(0).online());
  EXPECT_FALSE(list->devices(0).has_revoked());
  EXPECT_TRUE(list->devices(1).has_revoked());
}

TEST(NamingCodecTest, RecordsAndInvitesDecode) {
  auto record = mesh::decode_name_record(hex("0a 02 6d 65 12 01 78 20 02 30 80 80 80 80 10"));
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->local_part(), "me");
  EXPECT_EQ(record->domain(), "x");
  EXPECT_EQ(record->serial(), 2u);
  EXPECT_EQ(record->ttl(), 0u);  // low 32 bits of 2^32

  auto names = mesh::decode_name_list(hex("0a 00 0a 02 20 01"));
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(names->records_size(), 2);

  auto invite = mesh::decode_invite({});
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->ByteSizeLong(), 0u);

  auto profile = mesh::decode_inference_profile(hex("0a 01 61 0a 00 10 80 20 42 01 6c"));
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(profile->models_size(), 2);
  EXPECT_EQ(profile->max_context(), 4096u);
  EXPECT_EQ(profile->links(0), "l");

  auto person = mesh::decode_person_profile(hex("1a 02 68 69"));
  ASSERT_TRUE(person) << person.error().text();
  EXPECT_EQ(person->status_text(), "hi");
}

}  // namespace identity_codec_test
