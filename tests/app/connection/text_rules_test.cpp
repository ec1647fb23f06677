/*
 * Pins down how settings text is read, by calling plain functions directly with no node or
 * connection involved. Blanks are cut at both ends, key digits and mode words are read in either
 * case, and a bad key is answered with one of two fixed texts. The cases share no state and need
 * no order.
 */
#include "app/connection/text_rules.hpp"

#include <gtest/gtest.h>

#include "app/connection/open_client.hpp"

namespace app::connection {
namespace {

TEST(ParseEntityId, AcceptsEitherCaseWithBlanksAround) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  auto a = parse_entity_id(lower);
  // U+3000 takes three bytes in UTF-8, so 69 bytes go in. The blanks are cut before the length is
  // measured, which leaves the 64 digits.
  auto b = parse_entity_id(" \t" + upper + "\u3000");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)[0], 0xAA);
}

TEST(ParseEntityId, RefusesWithTheFixedTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string hex64(64, '0');
  // The length is checked before the digits. The text with "g" has 64 bytes and fails on its
  // digits, and so does 31 + 1 + 32 with a blank inside, since only the ends are trimmed.
  const Case cases[] = {
      {std::string(63, '0'), kEntityIdLengthText},
      {std::string(65, '0'), kEntityIdLengthText},
      {"g" + std::string(63, '0'), kEntityIdHexText},
      {std::string(31, '0') + " " + std::string(32, '0'), kEntityIdHexText},
      // 64 characters, one of them two bytes long: the length counts bytes.
      {"\u00e9" + std::string(63, '0'), kEntityIdLengthText},
  };
  for (const Case& c : cases) {
    auto id = parse_entity_id(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().message, c.error) << c.text;
  }
}

TEST(DropBlankStrings, KeepsNonBlankEntriesUnchangedInOrder) {
  // An entry is judged by its trimmed form but kept as it was, blanks included. U+200B is not
  // white space in Unicode, so that entry stays.
  const std::vector<std::string> in = {"", " ", "\t", "https://r", " https://r ", "\u3000\u3000", "\u200b"};
  const std::vector<std::string> out = drop_blank_strings(in);
  EXPECT_EQ(out, (std::vector<std::string>{"https://r", " https://r ", "\u200b"}));
  EXPECT_TRUE(drop_blank_strings({}).empty());
}

TEST(TrimUnicode, TrimsOnlyWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode("\u00a0 ab c\n\u3000"), "ab c");
  EXPECT_EQ(trim_unicode("\u200bx"), "\u200bx");
  EXPECT_EQ(trim_unicode(" \t "), "");
}

TEST(ServiceMode, ReadsEverySpelling) {
  struct Case {
    const char* text;
    ServiceMode mode;
  };
  // Empty text and unknown words fall back to Nat and are not an error.
  const Case cases[] = {{"lan", ServiceMode::Lan},
                        {" LOCAL ", ServiceMode::Lan},
                        {"self", ServiceMode::SelfHost},
                        {"Custom", ServiceMode::SelfHost},
                        {"SELFHOST\t", ServiceMode::SelfHost},
                        {"", ServiceMode::Nat},
                        {"nat", ServiceMode::Nat},
                        {"whatever", ServiceMode::Nat}};
  for (const Case& c : cases) EXPECT_EQ(service_mode(c.text), c.mode) << c.text;
}

TEST(NowMs, IsAfterTheEpoch) { EXPECT_GT(now_ms(), 1'600'000'000'000u); }

}  // namespace
}  // namespace app::connection
