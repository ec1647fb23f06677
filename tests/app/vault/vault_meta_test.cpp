/*
 * Checks the reading and writing of the vault's metadata JSON on strings alone, without touching
 * files. Reading goes through a table of texts, each with the start of the message it must give;
 * writing is checked by fragments of the output and by parsing it back to an equal value.
 */
#include "app/vault/vault_meta.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vault_meta_test {

using app::vault::parse_vault_meta;

TEST(VaultMetaCodec, ReadsAndRefuses) {
  const std::string kdf = R"({"alg":"argon2id","m":65536,"t":3,"p":1,"salt":[1,2]})";
  struct Case {
    std::string text;
    const char* error;  // message prefix; nullptr when it reads
  };
  // Numbers just past their range are refused: 256 for a byte and 4294967296 (2^32) for a u32. The
  // metadata may also be an array in field order, where the fifth element, recovery_vk, can be
  // left out: four elements read, three do not.
  const Case cases[] = {
      {"{}", "missing field `version`"},
      {R"({"version":1,"kdf":)" + kdf + "}", "missing field `verifier`"},
      {R"({"version":1,"kdf":)" + kdf + R"(,"verifier":[],"wrapped_vk":[9]})", nullptr},
      {R"({"version":1,"kdf":)" + kdf + R"(,"verifier":"AAEC","wrapped_vk":[]})",
       "invalid type: string \"AAEC\", expected a sequence"},
      {R"({"version":1,"kdf":)" + kdf + R"(,"verifier":[256],"wrapped_vk":[]})",
       "invalid value: integer `256`"},
      {R"({"version":4294967296,"kdf":)" + kdf + R"(,"verifier":[],"wrapped_vk":[]})", "invalid value"},
      {R"({"version":1,"kdf":{"salt":[],"p":1,"t":1,"m":"8","alg":"x"},"verifier":[],"wrapped_vk":[]})",
       "invalid type: string \"8\", expected u32"},
      {R"({"version":1,"kdf":)" + kdf + R"(,"kdf":)" + kdf + R"(,"verifier":[],"wrapped_vk":[]})",
       "duplicate field `kdf`"},
      {"[1," + kdf + ",[]]", "invalid length 3, expected struct VaultMeta with 5 elements"},
      {"[1," + kdf + ",[],[7]]", nullptr},
      {"null", "invalid type: null, expected struct VaultMeta"},
  };
  for (const auto& c : cases) {
    auto meta = parse_vault_meta(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(meta) << c.text << ": " << meta.error().display();
      EXPECT_FALSE(meta->recovery_vk.has_value());
    } else {
      ASSERT_FALSE(meta) << c.text;
      // Only the start is compared, so a message may go on with further detail.
      EXPECT_TRUE(meta.error().message.starts_with(c.error)) << c.text << " -> " << meta.error().message;
    }
  }
}

TEST(VaultMetaCodec, WritesThePrettyFormAndReadsItBack) {
  app::vault::VaultMeta meta{1, {"argon2id", 65536, 3, 1, {1, 2}}, {5}, {}, std::nullopt};
  const std::string text = app::vault::encode_vault_meta(meta);
  EXPECT_NE(text.find("\"salt\": [\n      1,\n      2\n    ]"), std::string::npos) << text;
  // An empty list stays on one line, and an absent recovery_vk is written as null, not dropped.
  EXPECT_NE(text.find("\"wrapped_vk\": [],\n  \"recovery_vk\": null\n}"), std::string::npos) << text;
  EXPECT_EQ(parse_vault_meta(text).value(), meta);
  // The lowest and highest byte values must survive the round trip.
  meta.recovery_vk = base::Bytes{0, 255};
  EXPECT_EQ(parse_vault_meta(app::vault::encode_vault_meta(meta)).value(), meta);
}

}  // namespace vault_meta_test
