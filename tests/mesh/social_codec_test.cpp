/*
 * Pins the wire bytes of the group, channel, read marker and blob messages in both directions. The
 * encoding test builds messages, encodes them and compares hex text, and the decoding tests start
 * from handwritten hex and read the fields back. Between them they fix the field numbers and show
 * how unset, empty and unknown values are treated.
 */
#include "mesh/social_codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mesh/hex.hpp"
#include "mesh/records.hpp"

namespace social_codec_test {

using mesh_test::hex;
using mesh_test::to_hex;

// A tag byte is the field number times 8 plus the wire type, so 0a is field 1 and 1a is field 3,
// both with a length. In the kick, field 2 is unset and leaves no bytes, so 1a follows field 1
// directly.
TEST(SocialEncodeTest, OnlyTheFieldsSetAreWritten) {
  mesh::GroupOp kick;
  kick.set_group_id("\x01");
  kick.set_member("\x02");
  mesh::GroupOp join;
  join.set_group_id("\x01");
  mesh::ChannelOp set_meta;
  set_meta.set_channel_id("\x01");
  set_meta.set_name("n");
  set_meta.set_avatar("a");
  set_meta.set_cover("c");
  mesh::ChannelPub pub;
  pub.set_channel_id("\x01");
  pub.set_body("hi");
  mesh::ChannelBackfillReq from_start;
  from_start.set_channel_id("\x01");
  // The copy is taken while only the channel id is set, so the two requests differ in since_seq
  // alone.
  mesh::ChannelBackfillReq from_seven = from_start;
  from_seven.set_since_seq(7);
  mesh::ReadMarker at_zero;
  at_zero.set_conversation("\x01");
  mesh::ReadMarker at_time = at_zero;
  // 300 doesn't fit in seven bits: its low seven bits, 2c, get the continuation bit and become ac,
  // and the rest is 02.
  at_time.set_read_up_to_ms(300);
  mesh::BlobPut empty_data;
  // With no data set, the output starts at field 2, and 0a is then the length of "text/plain", 10.
  empty_data.set_mime("text/plain");
  mesh::BlobRef ref;
  ref.set_hash("\x05");

  struct Case {
    const char* name;
    base::Bytes bytes;
    const char* expected;
  };
  const Case cases[] = {
      {"group.kick", mesh::encode_group_op(kick), "0a 01 01 1a 01 02"},
      {"group.join", mesh::encode_group_op(join), "0a 01 01"},
      {"channel.set_meta without topic", mesh::encode_channel_op(set_meta),
       "0a 01 01 12 01 6e 22 01 61 32 01 63"},
      {"channel.publish", mesh::encode_channel_pub(pub), "0a 01 01 12 02 68 69"},
      {"backfill from 0", mesh::encode_channel_backfill_req(from_start), "0a 01 01"},
      {"backfill from 7", mesh::encode_channel_backfill_req(from_seven), "0a 01 01 10 07"},
      {"read marker at 0", mesh::encode_read_marker(at_zero), "0a 01 01"},
      {"read marker at 300", mesh::encode_read_marker(at_time), "0a 01 01 10 ac 02"},
      {"blob without data", mesh::encode_blob_put(empty_data), "12 0a 74 65 78 74 2f 70 6c 61 69 6e"},
      {"blob reference", mesh::encode_blob_ref(ref), "0a 01 05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(c.bytes), c.expected);
  }
}

// Tag 40 is field 8 as a varint. When it is absent the policy reads as OPEN, and an unknown number
// such as -1 is kept rather than rejected, so code that reads the policy has to expect values
// outside the enum.
TEST(ChannelCodecTest, PublishingPolicy) {
  // Channel without field 8, with 1, and with -1.
  auto list = mesh::decode_channel_list(hex("0a 00 0a 02 40 01 0a 0b 40 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->channels_size(), 3);
  EXPECT_EQ(list->channels(0).pub_policy(), quorvel::v1::OPEN);
  EXPECT_EQ(list->channels(1).pub_policy(), quorvel::v1::OWNER_ONLY);
  EXPECT_EQ(static_cast<int>(list->channels(2).pub_policy()), -1);
}

TEST(ChannelCodecTest, LogDecodes) {
  // Field 4 is written out here with its default value 0, which must decode the same as if it were
  // absent.
  auto empty = mesh::decode_channel_log(hex("20 00"));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->msgs_size(), 0);
  EXPECT_FALSE(empty->more());

  // Tag 18 has two meanings here: inside a message it is seq, and at the top level it is next_seq.
  // The first message is six bytes, seq 1 and body "hi"; the second has only seq 2, so its body
  // reads as empty.
  auto log = mesh::decode_channel_log(hex("0a 06 18 01 2a 02 68 69 0a 02 18 02 10 01 18 03 20 01"));
  ASSERT_TRUE(log) << log.error().text();
  ASSERT_EQ(log->msgs_size(), 2);
  EXPECT_EQ(log->msgs(0).seq(), 1u);
  EXPECT_EQ(log->msgs(0).body(), "hi");
  EXPECT_EQ(log->msgs(1).seq(), 2u);
  EXPECT_TRUE(log->msgs(1).body().empty());
  EXPECT_EQ(log->earliest_seq(), 1u);
  EXPECT_EQ(log->next_seq(), 3u);
  EXPECT_TRUE(log->more());
}

TEST(SocialDecodeTest, ListsMarkersAndBlobs) {
  // The group takes 13 bytes (0d). Tag 22 comes twice, once per member, and 22 00 is a member of
  // length zero.
  auto groups = mesh::decode_group_list(hex("0a 0d 12 01 67 22 01 01 22 00 32 01 03 50 01"));
  ASSERT_TRUE(groups) << groups.error().text();
  ASSERT_EQ(groups->groups_size(), 1);
  const mesh::Group& group = groups->groups(0);
  EXPECT_EQ(group.name(), "g");
  ASSERT_EQ(group.members_size(), 2);
  // An empty member is kept as an element, so the count stays 2.
  EXPECT_TRUE(group.members(1).empty());
  EXPECT_EQ(group.admins(0), "\x03");
  EXPECT_TRUE(group.supports_per_topic());

  auto marker = mesh::decode_read_marker(hex("0a 01 01 10 ac 02"));
  ASSERT_TRUE(marker) << marker.error().text();
  EXPECT_EQ(marker->read_up_to_ms(), 300u);

  // Empty input is a valid message, and it gives a list without markers, not an error.
  auto markers = mesh::decode_read_marker_list({});
  ASSERT_TRUE(markers);
  EXPECT_EQ(markers->markers_size(), 0);

  auto ref = mesh::decode_blob_ref(hex("0a 01 05 12 01 06"));
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_EQ(ref->home_node(), "\x06");

  auto data = mesh::decode_blob_data(hex("12 02 00 ff 1a 03 61 2f 62"));
  ASSERT_TRUE(data) << data.error().text();
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(data->data(), std::string("\x00\xff", 2));
  EXPECT_EQ(data->mime(), "a/b");
}

}  // namespace social_codec_test
