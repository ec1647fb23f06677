#include "mesh/frame_codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mesh/hex.hpp"
#include "mesh/records.hpp"

namespace frame_codec_test {

using mesh_test::hex;
using mesh_test::to_hex;

std::string rep(const std::string& byte, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + byte;
  return out;
}

std::string key32(char fill) { return std::string(32, fill); }

mesh::Gram decode_ok(const base::Bytes& bytes) {
  auto gram = mesh::decode_gram(bytes);
  EXPECT_TRUE(gram.has_value()) << (gram ? "" : gram.error().text());
  return gram ? *gram : mesh::Gram{};
}

TEST(GramEncodeTest, DefaultsWriteNothing) { EXPECT_TRUE(mesh::encode_gram(mesh::Gram{}).empty()); }

TEST(GramEncodeTest, ReferenceZeroIsStillWritten) {
  mesh::Gram gram;
  gram.set_ref_gram_id(0);
  EXPECT_EQ(to_hex(mesh::encode_gram(gram)), "20 00");

  mesh::Gram back = decode_ok(hex("20 00"));
  EXPECT_TRUE(back.has_ref_gram_id());
  EXPECT_FALSE(decode_ok(hex("08 01")).has_ref_gram_id());
}

TEST(GramEncodeTest, MessageFrameFieldsInNumberOrder) {
  mesh::Gram gram;
  // Set in reverse order: the bytes must still come out by field number.
  gram.set_crc(key32('\x33'));
  gram.mutable_payload()->set_value("hi");
  gram.mutable_payload()->set_type_url("quorvel.v1/text");
  gram.set_timestamp_ms(1700000000000);
  gram.set_receiver(key32('\x22'));
  gram.set_sender(key32('\x11'));
  gram.set_gram_id(300);
  gram.set_kind(quorvel::v1::DirectMessage);
  gram.set_version(1);

  const std::string expected =
      "08 01 10 0a 18 ac 02 2a 20 " + rep("11", 32) + " 32 20 " + rep("22", 32) +
      " 38 80 d0 95 ff bc 31 42 15 0a 0f 71 75 6f 72 76 65 6c 2e 76 31 2f 74 65 78 74"
      " 12 02 68 69 4a 20 " +
      rep("33", 32);
  const base::Bytes bytes = mesh::encode_gram(gram);
  EXPECT_EQ(to_hex(bytes), expected);

  mesh::Gram back = decode_ok(bytes);
  EXPECT_EQ(back.SerializeAsString(), gram.SerializeAsString());
  EXPECT_FALSE(back.has_ref_gram_id());
}

TEST(GramEncodeTest, PingCarriesOnlyItsFields) {
  mesh::Gram ping;
  ping.set_version(1);
  ping.set_kind(quorvel::v1::Ping);
  ping.set_gram_id(7);
  ping.set_sender(key32('\x11'));
  ping.set_timestamp_ms(1700000000000);
  EXPECT_EQ(to_hex(mesh::encode_gram(ping)),
            "08 01 10 04 18 07 2a 20 " + rep("11", 32) + " 38 80 d0 95 ff bc 31");

  ping.set_gram_id(0);
  EXPECT_EQ(to_hex(mesh::encode_gram(ping)), "08 01 10 04 2a 20 " + rep("11", 32) + " 38 80 d0 95 ff bc 31");
}

TEST(GramEncodeTest, PresentEmptyPayloadIsKeyAndZeroLength) {
  mesh::Gram gram;
  gram.mutable_payload();
  EXPECT_EQ(to_hex(mesh::encode_gram(gram)), "42 00");

  mesh::Gram back = decode_ok(hex("42 00"));
  EXPECT_TRUE(back.has_payload());
  EXPECT_TRUE(back.payload().type_url().empty());
  EXPECT_TRUE(back.payload().value().empty());
  EXPECT_FALSE(decode_ok(hex("")).has_payload());
}

TEST(GramEncodeTest, NegativeKindTakesTenBytesAndComesBack) {
  mesh::Gram gram;
  gram.set_kind(static_cast<quorvel::v1::GramKind>(-1));
  const base::Bytes bytes = mesh::encode_gram(gram);
  EXPECT_EQ(to_hex(bytes), "10 ff ff ff ff ff ff ff ff ff 01");
  mesh::Gram back = decode_ok(bytes);
  EXPECT_EQ(static_cast<int>(back.kind()), -1);
  EXPECT_EQ(mesh::gram_kind(back), quorvel::v1::Unspecified);
}

// What a stream carries: the record's length as 4 bytes, big-endian, then the record as
// encode_gram writes it.
TEST(GramEncodeTest, FramedIsTheLengthThenTheRecord) {
  EXPECT_EQ(to_hex(mesh::encode_gram_framed(mesh::Gram{})), "00 00 00 00");

  mesh::Gram gram;
  gram.set_version(1);
  gram.set_gram_id(300);
  gram.set_sender(key32('\x11'));
  gram.mutable_payload()->set_value(std::string(300, 'v'));
  const base::Bytes body = mesh::encode_gram(gram);
  ASSERT_GT(body.size(), 255u);  // the length takes two of the four bytes
  const base::Bytes framed = mesh::encode_gram_framed(gram);
  ASSERT_EQ(framed.size(), 4 + body.size());
  EXPECT_EQ(to_hex(base::Bytes(framed.begin(), framed.begin() + 4)),
            to_hex(base::Bytes{0, 0, static_cast<std::uint8_t>(body.size() >> 8),
                               static_cast<std::uint8_t>(body.size() & 0xff)}));
  EXPECT_EQ(base::Bytes(framed.begin() + 4, framed.end()), body);
}

TEST(GramDecodeTest, EmptyInputGivesDefaults) {
  mesh::Gram gram = decode_ok({});
  EXPECT_EQ(gram.ByteSizeLong(), 0u);
  EXPECT_FALSE(gram.has_payload());
  EXPECT_FALSE(gram.has_ref_gram_id());
}

TEST(GramDecodeTest, ScalarReadingRules) {
  struct Case {
    const char* name;
    const char* bytes;
    std::uint32_t version;
    std::uint64_t gram_id;
  };
  const Case cases[] = {
      {"last occurrence wins", "08 01 08 02 18 05 18 06", 2, 6},
      {"u32 keeps the low 32 bits", "08 85 80 80 80 10", 5, 0},
      {"ten-byte varint, last byte 1", "18 ff ff ff ff ff ff ff ff ff 01", 0, ~std::uint64_t{0}},
      {"ten-byte varint into u32", "08 ff ff ff ff ff ff ff ff ff 01", 0xffffffffu, 0},
      {"padded varint", "08 81 80 80 80 80 80 80 80 80 00", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mesh::Gram gram = decode_ok(hex(c.bytes));
    EXPECT_EQ(gram.version(), c.version);
    EXPECT_EQ(gram.gram_id(), c.gram_id);
  }
}

TEST(GramDecodeTest, RepeatedNestedRecordMerges) {
  // payload{type_url "a"} then payload{value "b"}: one payload with both.
  mesh::Gram gram = decode_ok(hex("42 03 0a 01 61 42 03 12 01 62"));
  EXPECT_EQ(gram.payload().type_url(), "a");
  EXPECT_EQ(gram.payload().value(), "b");
  // A string or byte string replaces the earlier value.
  EXPECT_EQ(decode_ok(hex("2a 02 61 61 2a 01 62")).sender(), "b");
}

TEST(GramDecodeTest, UnknownFieldsAreSkippedAndNotKept) {
  // Unknown field 99 (wire type 5) between known fields, and an unknown
  // varint field 15 inside the payload.
  mesh::Gram gram = decode_ok(hex("08 01 9d 06 01 02 03 04 10 04 42 04 78 01 12 00"));
  EXPECT_EQ(gram.version(), 1u);
  EXPECT_EQ(gram.kind(), quorvel::v1::Ping);
  EXPECT_EQ(to_hex(mesh::encode_gram(gram)), "08 01 10 04 42 00");
}

TEST(GramDecodeTest, PaddedKeysAndLengthsAreRead) {
  // Keys and lengths spread over six bytes are valid varints; the protobuf
  // library alone would refuse them.
  struct Case {
    const char* name;
    const char* bytes;
    const char* canonical;
  };
  const Case cases[] = {
      {"six-byte key", "88 80 80 80 80 00 05", "08 05"},
      {"six-byte length", "2a 81 80 80 80 80 00 58", "2a 01 58"},
      {"nested length and unknown field", "42 86 80 80 80 80 00 0a 02 68 69 78 01 9d 06 01 02 03 04",
       "42 04 0a 02 68 69"},
      {"five-byte key", "88 80 80 80 00 05", "08 05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(mesh::encode_gram(decode_ok(hex(c.bytes)))), c.canonical);
  }
}

TEST(CommandCodecTest, AbsentParamsAndGrantAreNotWritten) {
  mesh::Command command;
  command.set_method("device.hello");
  command.set_correlation_id(1);
  command.set_timeout_ms(10000);
  EXPECT_EQ(to_hex(mesh::encode_command(command)),
            "0a 0c 64 65 76 69 63 65 2e 68 65 6c 6c 6f 18 01 20 90 4e");

  command.mutable_grant();
  command.mutable_params()->set_type_url("text/plain");
  command.mutable_params()->set_value("x");
  const base::Bytes bytes = mesh::encode_command(command);
  EXPECT_EQ(to_hex(bytes),
            "0a 0c 64 65 76 69 63 65 2e 68 65 6c 6c 6f 12 0f 0a 0a 74 65 78 74 2f 70 6c 61 69 6e 12 01 78"
            " 18 01 20 90 4e 2a 00");

  auto back = mesh::decode_command(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->has_grant());
  EXPECT_EQ(back->params().value(), "x");
}

TEST(CommandCodecTest, GrantInsideCommandAndOnItsOwn) {
  mesh::Command command;
  mesh::Grant* grant = command.mutable_grant();
  grant->set_issuer(key32('\x01'));
  grant->set_audience(key32('\x02'));
  grant->set_action("model.infer");
  grant->set_resource("model.llm");
  grant->set_expires(1700000000);
  grant->set_signature(std::string(64, '\x05'));
  const base::Bytes bytes = mesh::encode_command(command);

  auto back = mesh::decode_command(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->grant().SerializeAsString(), grant->SerializeAsString());

  const std::string stored = grant->SerializeAsString();
  auto alone = mesh::decode_grant(base::as_bytes(stored));
  ASSERT_TRUE(alone) << alone.error().text();
  EXPECT_EQ(alone->expires(), 1700000000u);
  EXPECT_TRUE(alone->proof().empty());
}

TEST(CommandResultDecodeTest, FailureWithoutResult) {
  // ok false, error "nope".
  auto result = mesh::decode_command_result(hex("08 01 22 04 6e 6f 70 65"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->correlation_id(), 1u);
  EXPECT_FALSE(result->ok());
  EXPECT_FALSE(result->has_result());
  EXPECT_EQ(result->error(), "nope");
}

TEST(CommandResultDecodeTest, StreamedResult) {
  // ok true (written as 2: any non-zero reads as true), result, seq 3, done.
  auto result = mesh::decode_command_result(hex("10 02 1a 03 12 01 7a 28 03 30 80 80 80 80 10"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(result->result().value(), "z");
  EXPECT_EQ(result->seq(), 3u);
  EXPECT_TRUE(result->done());
}

}  // namespace frame_codec_test
