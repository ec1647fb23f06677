/*
 * Checks the profile data_describe builds of delimited files: column types, statistics, sample
 * rows and refusals. Most tests write a small file into the fixture's directory and call the
 * function directly with the bare file name; one goes through the tool and the blocking pool, and
 * one feeds the number parser alone. Statistics work on trimmed cells while the sample shows them
 * untrimmed, so the two can differ for the same cell.
 */
#include "agent/tools/data_describe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/tools/tools_rig.hpp"

namespace data_describe_test {

using agent::Json;

class DataDescribe : public ::testing::Test, protected tools_rig::ToolsTest {
 protected:
  Json describe(const std::string& content, Json extra = Json::object()) {
    // The unnamed stream closes at the end of this statement, so the content is written out before
    // the read; binary mode keeps the bytes as given. Each call overwrites d.csv.
    std::ofstream(dir_ / "d.csv", std::ios::binary) << content;
    extra["path"] = "d.csv";
    agent::ToolOutput out = agent::data_describe(extra, context());
    EXPECT_TRUE(out.ok) << out.value.dump();
    return out.value;
  }
  std::string error_of(const Json& args) {
    agent::ToolOutput out = agent::data_describe(args, context());
    EXPECT_FALSE(out.ok);
    return out.value.value("error", "");
  }
};

TEST_F(DataDescribe, ProfilesNumericAndTextColumns) {
  // A byte-order mark, CRLF line ends, a quoted delimiter, a doubled quote, an empty line.
  Json out =
      describe("\xEF\xBB\xBFn,name\r\n1,\"a,b\"\r\n2,\"say \"\"hi\"\"\"\r\n\r\nx,a\r\n3, a \r\n4,\r\n");
  EXPECT_EQ(out["rows"], 5);
  // Four of five cells are numbers, and 80 % is just enough for a numeric column. The x stays in
  // the count but not in the figures: 1 + 2 + 3 + 4 = 10, and 10 / 4 = 2.5.
  EXPECT_EQ(out["columns"][0].dump(),
            R"({"name":"n","type":"numeric","count":5,"empty":0,"min":1.0,"max":4.0,"mean":2.5,"sum":10.0})");
  // " a " is trimmed and joins "a", making 2; the empty last cell is part of the count of 5 but is
  // no distinct value.
  EXPECT_EQ(out["columns"][1].dump(),
            R"({"name":"name","type":"text","count":5,"empty":1,"distinct":3,"top":[{"value":"a","count":2},)"
            R"({"value":"a,b","count":1},{"value":"say \"hi\"","count":1}]})");
  EXPECT_EQ(out["sample"]["headers"], (Json{"n", "name"}));
  EXPECT_EQ(out["sample"]["rows"].size(), 5u);
  EXPECT_EQ(out["sample"]["rows"][3], (Json{"3", " a "}));
}

TEST_F(DataDescribe, ColumnTypesMeansAndRaggedRows) {
  // 3 numbers of 4 non-empty cells is under 80 %; 1, 2, 2 averages 1.667.
  Json out = describe("a,b,c\n1,1,7\n2,2\n3,2,x,extra\ny\n", Json{{"sample_rows", 10}});
  EXPECT_EQ(out["columns"][0]["type"], "text");
  EXPECT_EQ(out["columns"][1]["mean"], 1.667);
  // Cells that a short row lacks are not counted: "y" leaves 3 in column b, and "2,2" as well
  // leaves 2 in column c.
  EXPECT_EQ(out["columns"][1]["count"], 3);
  EXPECT_EQ(out["columns"][2]["count"], 2);
  EXPECT_EQ(out["sample"]["rows"][2], (Json{"3", "2", "x", "extra"}));
  // inf, NaN and 1e400 are no numbers for the statistics, but texts.
  Json words = describe("v\ninf\nNaN\n1e400\n 7 \n\xE3\x80\x80\n");
  EXPECT_EQ(words["columns"][0]["type"], "text");
  EXPECT_EQ(words["columns"][0]["distinct"], 4);
  // The last cell is U+3000, an ideographic space, so trimming must cover more than ASCII blanks.
  EXPECT_EQ(words["columns"][0]["empty"], 1);
}

TEST_F(DataDescribe, OptionsAndHeaderOnlyFiles) {
  Json tsv = describe("a\tb\n1\t2\n", Json{{"delimiter", "\t"}, {"sample_rows", 0}});
  EXPECT_EQ(tsv["columns"].size(), 2u);
  EXPECT_EQ(tsv["sample"]["rows"], Json::array());
  // Values that are no non-negative integer fall back to 5 rows; seven data rows tell that apart
  // from showing the whole file.
  for (const Json& odd : {Json(-1), Json(2.5), Json("3")}) {
    Json out = describe("a\n1\n2\n3\n4\n5\n6\n7\n", Json{{"sample_rows", odd}, {"delimiter", ""}});
    EXPECT_EQ(out["sample"]["rows"].size(), 5u) << odd.dump();
  }
  EXPECT_EQ(describe("x,y\n").dump(),
            R"({"rows":0,"columns":[{"name":"x","type":"text","count":0,"empty":0,"distinct":0,"top":[]},)"
            R"({"name":"y","type":"text","count":0,"empty":0,"distinct":0,"top":[]}],)"
            R"("sample":{"headers":["x","y"],"rows":[]}})");
  // A byte that is not valid UTF-8 becomes U+FFFD; nlohmann's dump() would by default throw on the
  // raw byte.
  EXPECT_EQ(describe("h\n\xFF\n")["sample"]["rows"][0][0], "\xEF\xBF\xBD");
}

TEST_F(DataDescribe, Failures) {
  EXPECT_EQ(error_of(Json{{"path", 3}}), "data_describe: 'path' is required");
  EXPECT_EQ(error_of(Json{{"path", "missing.csv"}}),
            "data_describe: 读取失败 No such file or directory (os error 2)");
  for (const std::string empty : {"", "\n\r\n", "\xEF\xBB\xBF"}) {
    std::ofstream(dir_ / "e.csv", std::ios::binary) << empty;
    EXPECT_EQ(error_of(Json{{"path", "e.csv"}}), "data_describe: 空文件或无表头");
  }
  // What is no regular file is refused at once: a FIFO would hold the call until a writer came,
  // /dev/zero feed it without end; a folder reads as the system says.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.csv").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero.csv");
  std::filesystem::create_directory(dir_ / "folder.csv");
  for (const char* name : {"fifo.csv", "zero.csv"})
    EXPECT_EQ(error_of(Json{{"path", name}}), "data_describe: 读取失败 不是普通文件") << name;
  EXPECT_EQ(error_of(Json{{"path", "folder.csv"}}), "data_describe: 读取失败 Is a directory (os error 21)");
  // A sparse file one byte over the limit.
  { std::ofstream(dir_ / "big.csv"); }
  // 268435457 is 256 * 1024 * 1024 + 1. Truncate extends the file without writing data, and the
  // message shows whole megabytes, so the extra byte does not appear there.
  ASSERT_EQ(::truncate((dir_ / "big.csv").c_str(), 268435457), 0);
  EXPECT_EQ(error_of(Json{{"path", (dir_ / "big.csv").string()}}),
            "data_describe: 文件 256MB 超过 256MB 上限（先分段或用别的方式处理）");
}

TEST(DataDescribeNumbers, Grammar) {
  for (const char* yes : {"1", "-2.5", "+.5", "3.", "1e3", "2E-2"})
    EXPECT_TRUE(agent::parse_finite_number(yes)) << yes;
  // 1e400 is well formed but overflows a double. The C library's strtod also accepts 0x10, inf and
  // nan, so it could not stand in for this parser unaided.
  for (const char* no : {"1,000", "0x10", "12%", ".", "e3", "1e", "inf", "-Infinity", "nan", "1e400", ""}) {
    EXPECT_FALSE(agent::parse_finite_number(no)) << no;
  }
}

TEST_F(DataDescribe, ToolRunsOnTheBlockingPool) {
  agent::DataDescribeTool tool(runtime_.blocking_executor());
  EXPECT_TRUE(tool.spec().traits.read_only);
  EXPECT_EQ(tool.spec().traits.group, "fs:read");
  std::ofstream(dir_ / "t.csv") << "a\n1\n";
  auto out = tools_rig::run(runtime_, tool.call(Json{{"path", "t.csv"}}, context()));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->value["rows"], 1);
}

}  // namespace data_describe_test
