/*
 * Checks that the kind of a Gram is read through a fixed list of known numbers, and that a
 * StringMap, a repeated field of entries, can be used like a map. The kind tests set numbers
 * directly and then decode them from wire bytes. The map tests go through put_entry first, then
 * add raw duplicates to see which one is read and which one survives collapsing.
 */
#include "mesh/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "mesh/frame_codec.hpp"
#include "mesh/hex.hpp"

namespace records_test {

using mesh_test::to_hex;

TEST(GramKindTest, OnlyTheTwentyFourKindsAreKept) {
  const std::set<int> valid = {0,  1,  2,  3,  4,  5,  6,  10, 11, 12, 13, 14,
                               15, 20, 21, 22, 30, 31, 32, 33, 40, 41, 42, 43};
  // The range runs past both ends of the list and through its gaps, so 7 to 9 or 16 to 19 must
  // read as 0.
  for (int number = -2; number <= 50; ++number) {
    mesh::Gram gram;
    gram.set_kind(static_cast<mesh::GramKind>(number));
    const int read = static_cast<int>(mesh::gram_kind(gram));
    EXPECT_EQ(read, valid.contains(number) ? number : 0) << number;
  }
  for (int number : {INT32_MIN, INT32_MAX}) {
    mesh::Gram gram;
    gram.set_kind(static_cast<mesh::GramKind>(number));
    EXPECT_EQ(mesh::gram_kind(gram), quorvel::v1::Unspecified) << number;
  }
}

TEST(GramKindTest, UnknownKindDecodesAndKeepsItsNumber) {
  struct Case {
    const char* bytes;
    int number;
  };
  // Tag 10 is field 2 as a varint. A negative enum value is sign-extended to 64 bits, so -1 takes
  // ten bytes.
  for (const Case& c : {Case{"10 07", 7}, Case{"10 10", 16}, Case{"10 ff ff ff ff ff ff ff ff ff 01", -1}}) {
    SCOPED_TRACE(c.bytes);
    auto gram = mesh::decode_gram(mesh_test::hex(c.bytes));
    ASSERT_TRUE(gram) << gram.error().text();
    EXPECT_EQ(mesh::gram_kind(*gram), quorvel::v1::Unspecified);
    EXPECT_EQ(static_cast<int>(gram->kind()), c.number);
    // Reading an unknown kind as Unspecified must not change the message: encoding it again gives
    // back the same bytes.
    EXPECT_EQ(to_hex(mesh::encode_gram(*gram)), c.bytes);
  }
}

TEST(StringMapTest, PutReplacesAndFindReadsTheLastValue) {
  mesh::StringMap map;
  mesh::put_entry(map, "a", "1");
  mesh::put_entry(map, "b", "2");
  mesh::put_entry(map, "a", "3");
  ASSERT_EQ(map.size(), 2);
  EXPECT_EQ(*mesh::find_entry(map, "a"), "3");
  EXPECT_EQ(mesh::find_entry(map, "c"), nullptr);

  // Without collapsing, the later duplicate is the one read.
  mesh::StringMapEntry* extra = map.Add();
  // Add skips the replacing done by put_entry, so the map now holds "b" twice, with "2" and then
  // "4".
  extra->set_key("b");
  extra->set_value("4");
  EXPECT_EQ(*mesh::find_entry(map, "b"), "4");
}

TEST(StringMapTest, CollapseKeepsFirstPlaceAndLastValue) {
  mesh::StringMap map;
  // Key a is at positions 0, 2 and 5, b at 1 and 4, c at 3. Order follows the first position,
  // value the last, which gives a=6, b=5, c=4.
  for (auto [k, v] : {std::pair{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}, {"b", "5"}, {"a", "6"}}) {
    mesh::StringMapEntry* entry = map.Add();
    entry->set_key(k);
    entry->set_value(v);
  }
  mesh::collapse_entries(map);
  ASSERT_EQ(map.size(), 3);
  EXPECT_EQ(map[0].key(), "a");
  EXPECT_EQ(map[0].value(), "6");
  EXPECT_EQ(map[1].key(), "b");
  EXPECT_EQ(map[1].value(), "5");
  EXPECT_EQ(map[2].key(), "c");
  EXPECT_EQ(map[2].value(), "4");
}

}  // namespace records_test
