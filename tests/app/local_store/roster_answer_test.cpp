/*
 * Feeds result text to read_roster_rows, hands the rows to roster_answer and compares the dumped
 * JSON, so both steps are checked as one path from bytes to answer. Values and member order must
 * come through intact, and input that is not wholly an array of objects must give no rows at all.
 */
#include "app/local_store/roster_answer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"

namespace app::local_store {
namespace {

std::string answer_for(std::string_view result) {
  return roster_answer(read_roster_rows(base::as_bytes(result))).dump();
}

TEST(RosterAnswer, OneObjectPerRowWithValuesUnchanged) {
  struct Case {
    const char* result;
    const char* answer;
  };
  const Case cases[] = {
      {"[]", "[]"},
      {"[{}]", "[{}]"},
      {R"([{"id":"aa","name":"Ann","blocked":false},{"id":"bb","tags":["x",{"y":null}]}])",
       R"([{"id":"aa","name":"Ann","blocked":false},{"id":"bb","tags":["x",{"y":null}]}])"},
      // Large, negative and fractional numbers pass without rounding or change of kind.
      {R"([{"since":18446744073709551615,"d":-5,"w":0.5}])",
       R"([{"since":18446744073709551615,"d":-5,"w":0.5}])"},
      {" [ {\"名\" : \"张三\"} ] ", R"([{"名":"张三"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_for(c.result), c.answer) << c.result;
}

TEST(RosterAnswer, ResultThatIsNoArrayOfObjectsGivesAnEmptyRoster) {
  // One bad element empties the whole roster: the good object before "bb" is not kept. The last
  // text is well formed except for a byte that is not valid UTF-8.
  for (const char* result : {"", "{}", "null", "[1]", R"([{"id":"aa"},"bb"])", R"([{"id":"aa"}] x)",
                             R"([{"id":"aa")", "[{\"id\":\"\xff\"}]"}) {
    EXPECT_TRUE(read_roster_rows(base::as_bytes(std::string_view(result))).empty()) << result;
    EXPECT_EQ(answer_for(result), "[]") << result;
  }
}

// Which of the two values survives is left open; only the count is fixed.
TEST(RosterAnswer, RepeatedMemberNameKeepsOneValue) {
  auto rows = read_roster_rows(base::as_bytes(std::string_view(R"([{"id":"aa","id":"bb"}])")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), 1u);
  EXPECT_EQ(roster_answer(rows).at(0).size(), 1u);
}

}  // namespace
}  // namespace app::local_store
