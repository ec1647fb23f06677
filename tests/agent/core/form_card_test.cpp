// The form card: schema, card and field rules, values, detail tables, templates and results.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/core/form_card.hpp"
#include "agent/core/form_template.hpp"
#include "base/json_record.hpp"
#include "support/temp_dir.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

std::string repeat_text(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Has just the members each field must have. A select made here still lacks its options, which the
// case has to add.
Json field(const std::string& key, const std::string& type = "text") {
  return Json{{"key", key}, {"label", "标签"}, {"type", type}};
}

// Works on a copy, so a shared base such as one_table is unchanged for the next case. A member
// that is already there is replaced, which is how a case swaps options_map or type.
Json with(Json value, const std::string& key, Json member) {
  value[key] = std::move(member);
  return value;
}

Json column(const std::string& key, const std::string& type = "text") {
  return Json{{"key", key}, {"label", "列"}, {"type", type}};
}

// Each row has a single cell, so these rows fit only a table with one column: the number of cells
// must equal the number of columns.
Json rows_of(std::size_t count) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < count; ++i) rows.push_back(Json::array({"r"}));
  return rows;
}

// The card's message, or "ok".
std::string verdict(const Json& input) {
  // Parsing stops at a broken rule and reports that one alone, so a case has to be correct in
  // whatever is checked before the rule it is about.
  const auto card = parse_form_card(input);
  return card ? "ok" : card.error();
}

TEST(FormCard, RefusesCardsWithTheFirstBrokenRule) {
  const Json text_field = Json::array({field("a")});
  // Has no key of its own, so the table gets a default one made from its section's number, such as
  // table_3 in the third section.
  const Json one_table = Json{{"columns", Json::array({column("c")})}};
  struct Case {
    Json input;
    std::string expected;
  };
  // Places in messages are counted from 1. Presence can matter more than content: a null
  // detail_table beside sections is still refused as mixing the two forms. Six numbers as sections
  // fail on their count, before it is noticed that they are not objects. Keys are unique over the
  // whole card, default table keys included. Two tables of 30 rows pass their own limit of 50, but
  // their total of 60 does not.
  const std::vector<Case> cases = {
      {Json{{"fields", text_field}}, "缺少 title"},
      {Json{{"title", "  "}, {"fields", text_field}}, "缺少 title"},
      {Json{{"title", "T"}, {"nav", "Tabs"}, {"fields", text_field}},
       "nav 非法：Tabs（合法值：scroll/pager/tabs）"},
      {Json{{"title", "T"},
            {"sections", Json::array({Json{{"fields", text_field}}})},
            {"detail_table", nullptr}},
       "sections 与顶层 fields/detail_table 不能混用（扁平写法等价单节，二选一）"},
      {Json{{"title", "T"}, {"sections", Json::array()}}, "sections 不能为空"},
      {Json{{"title", "T"}, {"sections", "x"}}, "sections 须为数组"},
      {Json{{"title", "T"}, {"sections", Json::array({1, 2, 3, 4, 5, 6})}}, "sections 超过上限 5 节"},
      {Json{{"title", "T"},
            {"sections", Json::array({Json{{"fields", text_field}}, Json{{"title", " 附件 "}}})}},
       "sections[2]（附件） 为空节：至少给 fields 或 table"},
      {Json{{"title", "T"}, {"sections", Json::array({"x"})}}, "sections[1] 为空节：至少给 fields 或 table"},
      {Json{{"title", "T"}}, "fields 与 detail_table 至少给一个：没有可复核内容的表单卡没有意义"},
      {Json{{"title", "T"}, {"fields", Json::array({field("Amount")})}},
       "form.fields[1].key 非法（需 snake_case，≤32 字）：Amount"},
      {Json{{"title", "T"}, {"fields", Json::array({field("_a")})}},
       "form.fields[1].key 非法（需 snake_case，≤32 字）：_a"},
      {Json{{"title", "T"}, {"fields", Json::array({field(repeat_text("a", 33))})}},
       "form.fields[1].key 非法（需 snake_case，≤32 字）：" + repeat_text("a", 33)},
      {Json{{"title", "T"}, {"fields", Json::array({field("a"), Json{{"key", "b"}, {"label", "L"}}})}},
       "form.fields[2].type 非法：（合法值：text/textarea/number/money/date/select/switch/readonly）"},
      {Json{{"title", "T"}, {"fields", Json::array({Json{{"key", "b"}, {"type", "text"}}})}},
       "form.fields[1]（b）缺少 label"},
      {Json{{"title", "T"},
            {"fields", Json::array({with(field("s", "select"), "options", Json::array({1, 2}))})}},
       "form.fields[1]（s）为 select 类型，必须给非空 options"},
      // A key reused by a later section's table.
      {Json{{"title", "T"},
            {"sections", Json::array({Json{{"fields", Json::array({field("items")})}},
                                      Json{{"table", with(one_table, "key", "items")}}})}},
       "sections[2].table.key 与已有字段/表重复：items"},
      // A table's default key taken by a field of an earlier section.
      {Json{{"title", "T"},
            {"sections", Json::array({Json{{"fields", Json::array({field("table_3")})}},
                                      Json{{"fields", text_field}}, Json{{"table", one_table}}})}},
       "sections[3].table.key 与已有字段/表重复：table_3"},
      {Json{{"title", "T"},
            {"fields", Json::array({field("a")})},
            {"detail_table", with(one_table, "key", "a")}},
       "detail_table.key 与已有字段/表重复：a"},
      {Json{{"title", "T"}, {"detail_table", with(one_table, "key", "Invoice_List")}},
       "detail_table.key 非法（需 snake_case，≤32 字）：Invoice_List"},
      // A cascade whose group is missing from the followed column's options.
      {Json{{"title", "T"},
            {"detail_table",
             Json{{"columns",
                   Json::array({with(column("kind", "select"), "options", Json::array({"A", "B"})),
                                with(with(column("sub", "select"), "options_follow", "kind"), "options_map",
                                     Json{{"C", Json::array({"x"})}, {"A", Json::array({"y"})}})})}}}},
       "detail_table.columns[2]（sub）options_map 键 C 不在跟随列 kind 的 options 内"},
      {Json{{"title", "T"},
            {"sections", Json::array({Json{{"table", with(one_table, "rows", rows_of(30))}},
                                      Json{{"table", with(one_table, "rows", rows_of(30))}}})}},
       "全卡明细行合计 60 行，超过上限 50（大批量请分批发卡）"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.input), c.expected) << c.input.dump();
}

// Shows what is repaired quietly instead of refused: long texts are cut, and values of the wrong
// type fall back to a default.
TEST(FormCard, BuildsTheCardFromTrimmedAndCutTexts) {
  // The null sections counts as absent here, so the top-level fields are used and form one section
  // without a title.
  const Json input = Json{
      {"title", " " + repeat_text("题", 70) + " "},
      {"description", 5},
      {"nav", " tabs "},
      {"sections", nullptr},
      {"fields", Json::array({Json{{"key", " amount "},
                                   {"label", repeat_text("标", 30)},
                                   {"type", "text"},
                                   {"value", 12345},
                                   {"max_len", 5000},
                                   {"placeholder", "  请填写  "},
                                   {"required", "yes"},
                                   {"options", Json::array({" " + repeat_text("选", 41), 5, nullptr})}},
                              with(field("limit"), "max_len", "9")})},
  };
  const auto card = parse_form_card(input);
  ASSERT_TRUE(card) << card.error();
  // Seventy characters inside padding become sixty, with the leading space not counted among them.
  EXPECT_EQ(card->title, repeat_text("题", 60));
  EXPECT_EQ(card->description, "");
  EXPECT_EQ(card->nav, "tabs");
  ASSERT_EQ(card->sections.size(), 1u);
  EXPECT_EQ(card->sections[0].title, "");
  const FormField& amount = card->sections[0].fields[0];
  EXPECT_EQ(amount.key, "amount");
  EXPECT_EQ(amount.label, repeat_text("标", 24));
  // The value stays a number even in a text field; it is not turned into a string.
  EXPECT_EQ(amount.value, Json(12345));
  // A limit that is too high is lowered to 4000 and does not refuse the card.
  EXPECT_EQ(amount.max_len, 4000u);
  EXPECT_EQ(amount.placeholder, "请填写");
  // A string is not taken as a boolean, so "yes" leaves the field optional.
  EXPECT_FALSE(amount.required);
  // The first option is trimmed and then cut from 41 characters to 40. Entries that are not
  // strings become empty texts and keep their places, so the list still has three.
  EXPECT_EQ(amount.options, (std::vector<std::string>{repeat_text("选", 40), "", ""}));
  // A limit given as the string "9" is ignored and the field has none of its own.
  EXPECT_FALSE(card->sections[0].fields[1].max_len);
  // A nav that is not a string falls back to scroll, while an unknown string such as Tabs is
  // refused.
  EXPECT_EQ(verdict(with(input, "nav", 7)), "ok");
  const auto scrolled = parse_form_card(with(input, "nav", 7));
  EXPECT_EQ(scrolled->nav, "scroll");
  // The value is measured by its JSON text: five characters against a limit of four.
  EXPECT_EQ(verdict(Json{{"title", "T"},
                         {"fields", Json::array({with(with(field("n"), "value", 12345), "max_len", 4)})}}),
            "n 值超长（≤4 字）");
}

// Calls the value check directly, without a card around it, so each message begins with the bare
// key k.
TEST(FormCard, ChecksValuesByType) {
  struct Case {
    std::string type;
    Json value;
    std::string expected;  // "" when accepted
    // Used by the cases that do not give a limit; the length cases at the end of the table set
    // their own.
    std::size_t max_chars = 2000;
  };
  const std::vector<std::string> options = {"A", "B"};
  // Dates are judged by shape and month, not by the calendar: 2024-02-31 passes and month 13 does
  // not. Numbers may come as text with spaces around them, but not with thousands separators, and
  // "inf" is read as a number and then fails the range. A select value must equal an option
  // exactly, so "A " is refused. Text is measured as JSON: true has four characters and fits a
  // limit of 4, while 1.5 has three and breaks a limit of 2.
  const std::vector<Case> cases = {
      {"date", "2024-02-31", ""},
      {"date", "2024-2-03", R"(k 须为 YYYY-MM-DD 日期，收到 "2024-2-03")"},
      {"date", "2024/02/03", R"(k 须为 YYYY-MM-DD 日期，收到 "2024/02/03")"},
      {"date", "0999-01-01", R"(k 须为 YYYY-MM-DD 日期，收到 "0999-01-01")"},
      {"date", "2024-13-01", R"(k 须为 YYYY-MM-DD 日期，收到 "2024-13-01")"},
      {"date", 20240101, "k 须为 YYYY-MM-DD 日期，收到 20240101"},
      {"money", "1e14", "k 数值超出合理范围"},
      {"money", " 12.5 ", ""},
      {"money", -1e13, ""},
      {"number", "1,000", R"(k 须为数值，收到 "1,000")"},
      {"number", true, "k 须为数值，收到 true"},
      {"number", "inf", "k 数值超出合理范围"},
      {"switch", "true", R"(k 须为布尔值，收到 "true")"},
      {"switch", false, ""},
      {"select", "", "k 的 select 值不能为空字符串"},
      {"select", 1, "k 的 select 值不能为空字符串"},
      {"select", "A ", "k 的值 A  不在 options 内；合法选项：A、B"},
      {"select", "B", ""},
      {"text", Json::array({1}), "k 须为字符串，收到 [1]"},
      {"textarea", repeat_text("字", 4001), "k 值超长（≤4000 字）", 4000},
      {"readonly", repeat_text("字", 4000), "", 4000},
      {"text", true, "", 4},
      {"text", 1.5, "k 值超长（≤2 字）", 2},
  };
  for (const auto& c : cases) {
    const auto message = check_field_value("k", c.type, options, c.value, c.max_chars);
    // No message means the value was accepted, which the table writes as an empty text.
    EXPECT_EQ(message.value_or(""), c.expected) << c.type << " " << c.value.dump();
  }
}

TEST(FormCard, ChecksDetailTables) {
  // The column that the cascade follows. Its cell in a row picks the group from which the sub cell
  // of the same row must be chosen.
  const Json select_ab = with(column("kind", "select"), "options", Json::array({"A", "B"}));
  // The groups are given with B first on purpose: the encoded table further down shows them with A
  // first.
  const Json cascaded = with(with(column("sub", "select"), "options_follow", "kind"), "options_map",
                             Json{{"B", Json::array({"b1"})}, {"A", Json::array({"a1", "a2"})}});
  // Adds the extra members to a table made of the columns alone, so a case names just the settings
  // it is about.
  const auto table = [](Json columns, Json extra = Json::object()) {
    Json out = Json{{"columns", std::move(columns)}};
    for (auto& [key, value] : extra.items()) out[key] = value;
    return out;
  };
  struct Case {
    Json table;
    std::string expected;  // "ok" when accepted
  };
  // For the cascade, the row A, a2 passes because group A holds a2, while B, a1 fails because
  // group B holds b1 alone. A null kind has no group, so a1 beside it is refused, yet a row of two
  // nulls passes. If the followed column is a text column it has no options to compare with, and a
  // group named Z is accepted. A max_rows given as the string "5" is ignored, so 50 rows still
  // fit, and min_rows 60 fails against the default of 50.
  const std::vector<Case> cases = {
      {Json{{"columns", "x"}}, "L.columns 缺失或不是数组"},
      {table(Json::array()), "L.columns 不能为空"},
      {table(Json::array({column("a"), column("a")})), "L.columns[2].key 表内重复：a"},
      {table(Json::array({column("a", "switch")})),
       "L.columns[1].type 非法：switch（合法值：text/number/money/date/select/textarea/readonly）"},
      {table(Json::array({with(column("a", "select"), "options", Json::array({""}))})), "ok"},
      {table(Json::array({with(column("a", "select"), "options", Json::array())})),
       "L.columns[1]（a）为 select 类型，必须给非空 options（或级联 options_follow/options_map）"},
      {table(Json::array({select_ab, cascaded}),
             Json{{"rows", Json::array({Json::array({"A", "a2"}), Json::array({nullptr, nullptr})})}}),
       "ok"},
      {table(Json::array({select_ab, cascaded}), Json{{"rows", Json::array({Json::array({nullptr, "a1"})})}}),
       "L.rows[1].sub：跟随列 kind 的值  没有对应的 options_map 组"},
      {table(Json::array({select_ab, cascaded}), Json{{"rows", Json::array({Json::array({"B", "a1"})})}}),
       "L.rows[1].sub：sub 的值 a1 不在 options 内；合法选项：b1"},
      {table(Json::array({column("kind"), with(cascaded, "options_map", Json{{"Z", Json::array({"z"})}})})),
       "ok"},
      {table(Json::array({with(cascaded, "options_follow", "sub")})),
       "L.columns[1]（sub）options_follow 不能引用自己"},
      {table(Json::array({cascaded})), "L.columns[1]（sub）options_follow 引用不存在的列：kind"},
      {table(Json::array({with(cascaded, "options", Json::array({"x"}))})),
       "L.columns[1]（sub）级联列的 options 与 options_follow/options_map 互斥（二选一）"},
      {table(Json::array({with(with(cascaded, "type", "text"), "options_follow", " kind ")})),
       "L.columns[1]（sub）只有 select 列支持级联选项"},
      {table(Json::array({with(column("k", "select"), "options_follow", "x")})),
       "L.columns[1]（k）options_follow 与 options_map 必须成对给出"},
      {table(Json::array({with(cascaded, "options_map", Json{{"A", Json::array({"", "x"})}})})),
       "L.columns[1]（sub）options_map[A] 有空选项"},
      {table(Json::array({with(cascaded, "options_map", Json::object())})),
       "L.columns[1]（sub）options_map 不能为空"},
      {table(Json::array({column("a"), column("b")}), Json{{"rows", Json::array({Json::array({"x"})})}}),
       "L.rows[1] 有 1 个单元格，与列数 2 不一致"},
      {table(Json::array({column("m", "money")}), Json{{"rows", Json::array({Json::array({"1,000"})})}}),
       R"(L.rows[1].m：m 须为数值，收到 "1,000")"},
      {table(Json::array({column("d", "date")}), Json{{"rows", Json::array({Json::array({nullptr})})}}),
       "ok"},
      {table(Json::array({column("t")}),
             Json{{"rows", Json::array({Json::array({repeat_text("字", 4001)})})}}),
       "L.rows[1].t：t 值超长（≤4000 字）"},
      {table(Json::array({column("t")}), Json{{"rows", rows_of(51)}}),
       "L.rows 超过上限 50 行（大批量请分批发卡）"},
      {table(Json::array({column("t")}), Json{{"max_rows", 0}}), "L.max_rows 须在 1~50"},
      {table(Json::array({column("t")}), Json{{"max_rows", 51}}), "L.max_rows 须在 1~50"},
      {table(Json::array({column("t")}), Json{{"max_rows", "5"}, {"rows", rows_of(50)}}), "ok"},
      {table(Json::array({column("t")}), Json{{"min_rows", 60}}), "L.min_rows 不能大于 max_rows"},
      {table(Json::array({column("t")}), Json{{"max_rows", 5}, {"rows", rows_of(10)}}),
       "L.rows 共 10 行，超过 max_rows=5"},
      {table(Json::array({column("t")}), Json{{"row_sum", "t"}}),
       "L.row_sum 列 t 不是数值列（number/money）"},
      {table(Json::array({column("t")}), Json{{"row_sum", "x"}}), "L.row_sum 引用了不存在的列：x"},
      {table(Json::array({column("m", "money")}), Json{{"group_by", "m"}}),
       "L.group_by 列 m 须为 select/text（分组依据）"},
      {table(Json::array({column("t")}), Json{{"key", "  "}}), "ok"},
  };
  for (const auto& c : cases) {
    // A fresh set for each case: a parsed table adds its key, so with a shared set the next case's
    // table_1 would be refused as a repeat.
    FormKeySet keys;
    const auto parsed = parse_detail_table("L", c.table, "table_1", keys);
    EXPECT_EQ(parsed ? std::string("ok") : parsed.error(), c.expected) << c.table.dump();
  }

  // The set holds keys of fields and tables. Column keys are compared only within their own table,
  // so the column kind does not clash with the field kind.
  FormKeySet keys = {"kind"};  // a field key: columns may reuse it
  const auto parsed = parse_detail_table(
      "L",
      table(Json::array({select_ab, with(with(cascaded, "width", 9000), "required", true)}),
            Json{{"rows", Json::array({Json::array({"A", nullptr})})},
                 {"max_rows", 10},
                 {"min_rows", 1},
                 {"row_sum", "kind"},
                 {"allow_add_rows", true}}),
      "table_3", keys);
  // A row sum needs a number or money column. The second parse below differs only in using
  // group_by, which does accept a select column.
  ASSERT_FALSE(parsed);  // row_sum on a select column
  // Set again so that the second parse does not depend on what the refused one may have left in
  // the set.
  keys = {"kind"};
  const auto built = parse_detail_table(
      "L",
      table(Json::array({select_ab, with(with(cascaded, "width", 9000), "required", true)}),
            Json{{"rows", Json::array({Json::array({"A", nullptr})})},
                 {"max_rows", 10},
                 {"min_rows", 1},
                 {"group_by", "kind"},
                 {"allow_add_rows", true}}),
      "table_3", keys);
  ASSERT_TRUE(built) << built.error();
  // The width of 9000 comes out lowered to 2000, and the option groups are ordered by key. The
  // null in the required column sub is kept as null: a row may arrive with a cell still to be
  // filled in. Settings that were not given are written as null or an empty list instead of being
  // left out.
  EXPECT_EQ(
      base::json::encode(*built),
      R"({"key":"table_3","columns":[{"key":"kind","label":"列","type":"select","width":null,"options":["A","B"],"options_follow":null,"options_map":null,"required":false},{"key":"sub","label":"列","type":"select","width":2000,"options":[],"options_follow":"kind","options_map":{"A":["a1","a2"],"B":["b1"]},"required":true}],"rows":[["A",null]],"row_sum":null,"group_by":"kind","min_rows":1,"max_rows":10,"allow_add_rows":true})");
  // The table's key is now taken, so a later field or table of the same card cannot use it.
  EXPECT_TRUE(keys.contains("table_3"));
}

TEST(FormCard, SchemaMatchesItsGoldenTextOnEveryCall) {
  // The test needs this variable to point at the source tree and stops here when it is not set.
  const char* source = std::getenv("TV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // If the file cannot be opened, the golden text stays empty and the comparison below fails, so a
  // missing file does not pass unnoticed.
  std::ifstream in(fs::path(source) / "tests/agent/core/form_card_schema.golden.json");
  std::stringstream golden;
  golden << in.rdbuf();
  const std::string first = form_card_schema().dump();
  // The golden file ends with a line break that dump() does not write. Text is compared, so a
  // change in key order fails too.
  EXPECT_EQ(first + "\n", golden.str());
  // A second call must give the same text, which would catch a schema that is changed by being
  // built or handed out.
  EXPECT_EQ(form_card_schema().dump(), first);
  const Json schema = form_card_schema();
  // Refers into the local schema, which must therefore stay alive for the comparisons below.
  const Json& properties = schema["properties"];
  // A field has the same shape at the top level and inside a section. The tables below are
  // compared the same way, except that their descriptions have to differ.
  EXPECT_EQ(properties["sections"]["items"]["properties"]["fields"]["items"], properties["fields"]["items"]);
  EXPECT_EQ(properties["detail_table"]["properties"],
            properties["sections"]["items"]["properties"]["table"]["properties"]);
  EXPECT_NE(properties["detail_table"]["description"],
            properties["sections"]["items"]["properties"]["table"]["description"]);
  const std::string text = schema.dump();
  // These limits are absent from the schema, so the model does not learn them from keywords; the
  // card parser enforces its own, such as 50 rows. Each word is searched with its quotes, so the
  // same word in a description's running text does not count.
  for (const char* keyword :
       {"\"default\"", "\"minItems\"", "\"minimum\"", "\"maximum\"", "\"maxLength\"", "\"pattern\""})
    EXPECT_EQ(text.find(keyword), std::string::npos) << keyword;

  const ToolSpec spec = form_card_descriptor();
  EXPECT_EQ(spec.name, "form_card");
  EXPECT_TRUE(spec.user_interactive && spec.traits.read_only);
  EXPECT_EQ(spec.parameters, schema);
}

TEST(FormCard, GivesTheModelTheResultOrTheNote) {
  const Json result = Json{{"outcome", "submitted"},
                           {"values", Json::object()},
                           {"changed", Json::array()},
                           {"removed_rows", Json::array()}};
  // An answered form passes its result on unchanged, with nothing added about who answered.
  const ToolOutput submitted = form_card_output({true, result, "user"});
  EXPECT_TRUE(submitted.ok);
  EXPECT_EQ(submitted.value, result);
  // Without an answer the result object is not used. The third member is quoted in the note, so
  // the model learns why the form was dismissed.
  EXPECT_EQ(
      form_card_output({false, Json::object(), "canceled"}).value.dump(),
      R"({"dismissed":true,"note":"用户未处理表单（canceled），不要反复重发同一张卡；请按当前数据继续，或如实说明本次未能经用户确认"})");
}

// A skills folder on disk with one skill, bx, and the template source that reads it. A template
// added as step1 is asked for as bx/step1.
class Templates {
 public:
  Templates() { fs::create_directories(dir_.path() / "bx" / "templates"); }
  void add(const std::string& name, const std::string& text) {
    // Binary mode writes the bytes exactly as given, including the byte order marks of one
    // template. The stream is a temporary that closes at the end of the statement, so the file is
    // complete before it is looked up.
    std::ofstream(dir_.path() / "bx" / "templates" / (name + ".json"), std::ios::binary) << text;
  }
  const SkillFormTemplates& source() const { return source_; }
  const fs::path& root() const { return dir_.path(); }

 private:
  test_support::TempDir dir_;
  // Must be declared after dir_: members are initialised in order of declaration, and this one
  // needs the path of the folder.
  SkillFormTemplates source_{{dir_.path()}};
};

// Gives the expanded card as JSON text, or "!" and the error, so one string in a case covers both
// outcomes.
std::string expand(const Templates& templates, const Json& input) {
  const auto card = expand_form_template(input, &templates.source());
  return card ? card->dump() : "!" + card.error();
}

// Each template written first carries one trait, and the cases then pair it with data that fits or
// does not.
TEST(FormTemplate, ExpandsTemplatesFromASkillsDirectory) {
  Templates t;
  // The text starts with two byte order marks, and both must be dropped before parsing, since the
  // first case expects this template to expand.
  t.add(
      "step1",
      "\xEF\xBB\xBF\xEF\xBB\xBF"
      R"({"title":"发票复核 · 共 {{ n }} 张","detail_table":{"columns":[{"key":"no","label":"号","type":"text"}]}})");
  // Placeholders come with and without inner spaces, and two stand side by side in one text, so
  // 1.5 gives the label 1.51.5.
  t.add("plain", R"({"title":"{{who}}","fields":[{"key":"a","label":"{{ who }}{{who}}","type":"text"}]})");
  t.add("open", R"({"title":"a {{n","fields":[]})");
  // One table sits at the top level and one in a section. Both count, and the total of two makes
  // it unclear where the rows should go.
  t.add("two", R"({"title":"T","detail_table":{"columns":[]},"sections":[{"table":{}}]})");
  // The rows key is placed inside a field, where it has no meaning, to show that it is refused at
  // depth as well.
  t.add("rows", R"({"title":"T","sections":[{"fields":[{"key":"a","rows":1}]}]})");
  t.add("bad", R"({"title":)");
  t.add("list", R"([1])");
  t.add("data", R"({"title":"T","data":{}})");
  t.add("empty_title", R"({"title":"{{t}}","fields":[{"key":"a","label":"L","type":"text"}]})");

  struct Case {
    Json input;
    std::string expected;
  };
  const Json rows = Json::array({Json::array({"F1"})});
  const auto tpl = [](const char* id) { return Json{{"template", id}}; };
  // Always writes the data key, even for null, whereas tpl leaves it out. The difference shows in
  // the results: null is refused because data must be an object, while a missing data only leads
  // to complaints about what the template needs.
  const auto tpl_data = [](const char* id, Json data) {
    Json out = Json{{"template", id}};
    out["data"] = std::move(data);
    return out;
  };
  const auto vars = [](const char* name, Json value) {
    Json out = Json::object();
    out["vars"] = Json::object();
    out["vars"][name] = std::move(value);
    return out;
  };
  // Filled-in text is not expanded again: a value of {{x}} leaves an open marker behind and is
  // refused. Rows must be given when the template has a table and must not be given when it has
  // none. A title of null still counts as hand-written, as presence decides. For the broken
  // template the parser's position is passed on: its text is nine characters long, hence column 9.
  const std::vector<Case> cases = {
      {tpl_data("bx/step1", with(vars("n", 15), "rows", rows)),
       R"({"title":"发票复核 · 共 15 张","detail_table":{"columns":[{"key":"no","label":"号","type":"text"}],"rows":[["F1"]]}})"},
      {tpl_data("bx/plain", vars("who", 1.5)),
       R"({"title":"1.5","fields":[{"key":"a","label":"1.51.5","type":"text"}]})"},
      {tpl_data("bx/plain", vars("who", "{{x}}")),
       "!模板 bx/plain 替换后仍残留 {{ 占位符：vars 的值不得包含 {{ 模板语法"},
      {tpl_data("bx/plain", vars("who", true)), "!data.vars.who 只支持字符串/数字"},
      {tpl("bx/plain"), "!模板 bx/plain：引用了未提供的变量 {{who}}（data.vars 需提供）"},
      {tpl_data("bx/open", vars("n", 1)), "!模板 bx/open：存在未闭合的占位符 {{（原文 a {{n）"},
      {tpl_data("bx/two", Json{{"rows", rows}}), "!模板 bx/two 含 2 张表，行注入仅支持单表模板"},
      {tpl("bx/rows"), "!模板 bx/rows 不得携带 rows：行数据经 data.rows 注入"},
      {tpl("bx/bad"), "!模板 bx/bad 不是合法 JSON：EOF while parsing a value at line 1 column 9"},
      {tpl("bx/list"), "!模板 bx/list 顶层必须是对象"},
      {tpl("bx/data"), "!模板 bx/data 不得含 template/data 键"},
      {tpl_data("bx/step1", vars("n", 1)), "!模板 bx/step1 含明细表，必须提供 data.rows 行数据"},
      {tpl_data("bx/plain", with(vars("who", 1), "rows", Json::array())),
       "!模板没有明细表，data.rows 不适用"},
      {tpl_data("bx/step1", with(vars("n", 1), "rows", 5)), "!data.rows 必须是二维数组"},
      {tpl_data("bx/step1", Json{{"extra", 1}}), "!data 只支持 vars/rows，收到多余键 extra"},
      {tpl_data("bx/step1", nullptr), "!data 必须是对象"},
      {tpl("bx/missing"), "!未登记的表单模板：bx/missing（检查技能包 templates/ 目录）"},
      {with(tpl("bx/step1"), "title", nullptr),
       "!template 模板发卡与手写字段 title 互斥：模板卡只发 template + data，结构以模板为准"},
      {Json{{"template", nullptr}}, "!template 须为字符串 id（形如 技能名/模板名）"},
      {with(Json{{"title", "T"}}, "data", Json::object()),
       "!data 只能与 template 搭配（模板发卡）；手写表单不收 data"},
      {Json{{"title", "T"}}, R"({"title":"T"})"},
      {Json::array(), "!form_card 输入必须是 JSON 对象"},
      {tpl("bx"), "!template id 须为 <技能名>/<模板名>，收到 bx"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(t, c.input), c.expected) << c.input.dump();
  // An id without a slash has its own message in the table above. These have one, but a part is
  // empty or holds a character outside the allowed set: a space, a Chinese character, or the
  // second slash in bx/step/1.
  for (const char* id : {"/step1", "bx/", "bx/step/1", "报销/step1", "bx /step1"})
    EXPECT_EQ(expand(t, Json{{"template", id}}),
              std::string("!template id 非法（两段，各段只允许字母/数字/_/-）：") + id);
  EXPECT_TRUE(is_form_template_id("bx-1/step_2"));
  // Calls the lookup directly, without the id check that expansion makes first: it must itself
  // find nothing for an id with .. in it.
  EXPECT_FALSE(t.source().lookup("bx/../bx/step1"));
  // Without a source the template card is refused with a message; the null pointer is an accepted
  // argument.
  EXPECT_EQ(expand_form_template(tpl("bx/step1"), nullptr).error(), "表单模板服务未装配，无法按模板发卡");

  // The expanded card is checked like a hand-written one.
  const auto expanded = expand_form_template(tpl_data("bx/empty_title", vars("t", " ")), &t.source());
  // Expansion succeeds although the variable is a single space, because it only fills in the text.
  ASSERT_TRUE(expanded);
  // The title is now blank, which the card's own rule refuses, so an expanded card still has to go
  // through parse_form_card.
  EXPECT_EQ(verdict(*expanded), "缺少 title");
  const auto step1 =
      expand_form_template(tpl_data("bx/step1", with(vars("n", 15), "rows", rows)), &t.source());
  ASSERT_TRUE(step1);
  const auto card = parse_form_card(*step1);
  ASSERT_TRUE(card) << card.error();
  // The template is flat, so its table ends up in the only section, and the single row given in
  // data.rows has come through both steps.
  EXPECT_EQ(card->sections[0].table->rows.size(), 1u);
}

}  // namespace
}  // namespace agent
