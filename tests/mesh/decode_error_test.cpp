#include "mesh/decode_error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mesh/frame_codec.hpp"
#include "mesh/hex.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/records.hpp"
#include "mesh/social_codec.hpp"

namespace decode_error_test {

using mesh_test::hex;

// The text of a decode that must fail, or a note that it did not.
using Decoder = std::function<std::string(base::ByteView)>;

template <class Record>
std::string failure_text(const mesh::Decoded<Record>& decoded) {
  return decoded ? std::string("(decoded)") : decoded.error().text();
}

const Decoder kGram = [](base::ByteView b) { return failure_text(mesh::decode_gram(b)); };
const Decoder kResult = [](base::ByteView b) { return failure_text(mesh::decode_command_result(b)); };
const Decoder kEntities = [](base::ByteView b) { return failure_text(mesh::decode_entity_list(b)); };
const Decoder kDevices = [](base::ByteView b) { return failure_text(mesh::decode_device_list(b)); };
const Decoder kLog = [](base::ByteView b) { return failure_text(mesh::decode_channel_log(b)); };

const std::string kPrefix = "failed to decode Protobuf message: ";
const std::string kNotUtf8 = "invalid string value: data is not UTF-8 encoded";

TEST(DecodeErrorTest, TextJoinsPathInnermostFirst) {
  mesh::DecodeError error{"boom", {}};
  EXPECT_EQ(error.text(), kPrefix + "boom");
  error.push("Any", "type_url");
  error.push("Gram", "payload");
  EXPECT_EQ(error.text(), kPrefix + "Any.type_url: Gram.payload: boom");
  EXPECT_EQ(error.to_error().kind, base::ErrorKind::Parse);
  EXPECT_EQ(error.to_error().message, error.text());
}

TEST(DecodeErrorTest, HandMadeBytes) {
  struct Case {
    const char* name;
    const Decoder* decode;
    const char* bytes;
    std::string text;  // after the common prefix
  };
  const Case cases[] = {
      // Varints.
      {"input ends inside a varint value", &kGram, "08", "Gram.version: invalid varint"},
      {"input ends inside a key", &kGram, "80", "invalid varint"},
      {"tenth byte above 1", &kGram, "18 ff ff ff ff ff ff ff ff ff 02", "Gram.gram_id: invalid varint"},
      {"eleven-byte varint", &kGram, "18 ff ff ff ff ff ff ff ff ff 81 01", "Gram.gram_id: invalid varint"},
      // Keys.
      {"wire type 6", &kGram, "0e", "invalid wire type value: 6"},
      {"wire type 7", &kGram, "9f 06", "invalid wire type value: 7"},
      {"key above 32 bits", &kGram, "80 80 80 80 10", "invalid key value: 4294967296"},
      {"field number 0", &kGram, "00", "invalid tag value: 0"},
      {"field number 0, wire type 2", &kGram, "02 00", "invalid tag value: 0"},
      // Wire types of known fields.
      {"bytes field as varint", &kGram, "28 01",
       "Gram.sender: invalid wire type: Varint (expected LengthDelimited)"},
      {"u32 field as length-delimited", &kGram, "0a 00",
       "Gram.version: invalid wire type: LengthDelimited (expected Varint)"},
      {"u32 field as 64-bit", &kGram, "09",
       "Gram.version: invalid wire type: SixtyFourBit (expected Varint)"},
      {"u32 field as start group", &kGram, "0b",
       "Gram.version: invalid wire type: StartGroup (expected Varint)"},
      {"u32 field as end group", &kGram, "0c", "Gram.version: invalid wire type: EndGroup (expected Varint)"},
      {"u32 field as 32-bit", &kGram, "0d",
       "Gram.version: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"record field as varint", &kGram, "40 00",
       "Gram.payload: invalid wire type: Varint (expected LengthDelimited)"},
      {"repeated enum as 32-bit", &kEntities, "0a 05 2d 01 00 00 00",
       "Entity.capabilities: EntityList.entities: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"bool as length-delimited", &kResult, "12 00",
       "CommandResult.ok: invalid wire type: LengthDelimited (expected Varint)"},
      // Lengths.
      {"bytes longer than the input", &kGram, "2a 05 01 02", "Gram.sender: buffer underflow"},
      {"record longer than the input", &kGram, "42 05 0a 00", "Gram.payload: buffer underflow"},
      {"unknown length-delimited too long", &kGram, "9a 06 05 00", "buffer underflow"},
      {"unknown 32-bit value cut short", &kGram, "9d 06 01 02", "buffer underflow"},
      {"unknown 64-bit value cut short", &kGram, "99 06 01 02 03 04 05 06 07", "buffer underflow"},
      {"nested string overruns its record", &kGram, "42 02 0a 03 61 62 63",
       "Gram.payload: delimited length exceeded"},
      {"nested string past the input", &kGram, "42 02 0a 03 61",
       "Any.type_url: Gram.payload: buffer underflow"},
      {"packed run overruns its length", &kEntities, "0a 04 2a 01 80 01",
       "Entity.capabilities: EntityList.entities: delimited length exceeded"},
      {"packed run ends inside a varint", &kEntities, "0a 03 2a 01 80",
       "Entity.capabilities: EntityList.entities: invalid varint"},
      // Groups in unknown fields.
      {"end group without start", &kGram, "9c 06", "unexpected end group tag"},
      {"end group of another field", &kGram, "9b 06 a4 06", "unexpected end group tag"},
      {"group never closed", &kGram, "9b 06", "invalid varint"},
      {"bad field inside a group", &kGram, "9b 06 0e", "invalid wire type value: 6"},
      // UTF-8.
      {"payload type URL not UTF-8", &kGram, "42 04 0a 02 c3 28", "Any.type_url: Gram.payload: " + kNotUtf8},
      {"error text not UTF-8", &kResult, "22 01 ff", "CommandResult.error: " + kNotUtf8},
      {"surrogate", &kResult, "22 03 ed a0 80", "CommandResult.error: " + kNotUtf8},
      {"overlong", &kResult, "22 02 c0 80", "CommandResult.error: " + kNotUtf8},
      {"above U+10FFFF", &kResult, "22 04 f4 90 80 80", "CommandResult.error: " + kNotUtf8},
      {"cut-off sequence", &kResult, "22 02 e2 82", "CommandResult.error: " + kNotUtf8},
      {"map key not UTF-8", &kEntities, "0a 06 22 04 0a 02 c3 28",
       "Entity.attributes: EntityList.entities: " + kNotUtf8},
      {"map value with wrong wire type", &kEntities, "0a 04 22 02 10 01",
       "Entity.attributes: EntityList.entities: invalid wire type: Varint (expected LengthDelimited)"},
      {"deep field path", &kDevices, "0a 05 0a 03 1a 01 ff",
       "DeviceCert.label: DeviceInfo.cert: DeviceList.devices: " + kNotUtf8},
      {"list element body", &kLog, "0a 03 2a 01 ff", "ChannelMsg.body: ChannelLog.msgs: " + kNotUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*c.decode)(hex(c.bytes)), kPrefix + c.text);
  }
}

TEST(DecodeErrorTest, ValidTextIsAccepted) {
  // Two-, three- and four-byte forms, U+FFFF and U+10FFFF.
  const std::string text = "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x99\x82\xef\xbf\xbf\xf4\x8f\xbf\xbf plain ascii run";
  mesh::Gram gram;
  gram.mutable_payload()->set_type_url(text);
  auto back = mesh::decode_gram(mesh::encode_gram(gram));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->payload().type_url(), text);
}

// An unknown field 99 holding `depth` nested groups.
base::Bytes nested_groups(int depth) {
  base::Bytes out;
  for (int i = 0; i < depth; ++i) out.insert(out.end(), {0x9b, 0x06});
  for (int i = 0; i < depth; ++i) out.insert(out.end(), {0x9c, 0x06});
  return out;
}

TEST(RecursionLimitTest, GroupsInAnUnknownField) {
  const base::Bytes version = hex("08 01");
  auto ok = mesh::decode_gram(mesh_test::concat(nested_groups(100), version));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->version(), 1u);

  auto too_deep = mesh::decode_gram(nested_groups(101));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), kPrefix + "recursion limit reached");
}

TEST(RecursionLimitTest, NestedRecordsAndGroupsShareTheBudget) {
  // Inside the payload one level is spent already.
  auto in_payload = [](int depth) {
    const base::Bytes body = nested_groups(depth);
    base::Bytes out = {0x42, static_cast<std::uint8_t>(0x80 | (body.size() & 0x7f)),
                       static_cast<std::uint8_t>(body.size() >> 7)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  EXPECT_TRUE(mesh::decode_gram(in_payload(99)));
  auto too_deep = mesh::decode_gram(in_payload(100));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), kPrefix + "Gram.payload: recursion limit reached");
}

}  // namespace decode_error_test
