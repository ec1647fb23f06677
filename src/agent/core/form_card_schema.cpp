// The parameter schema of form_card. The model reads the rules from the description texts; only the
// navigation words and the section count are schema keywords.
#include "agent/core/form_card.hpp"

namespace agent {

namespace form_card_schema_detail {

// Describes one entry of a `fields` array. The allowed types and the length limit appear only in
// the description texts, so a schema check alone accepts any string as `type`; turning down an
// unknown one is left to the reader of the arguments.
Json field_schema() {
  Json properties = Json::object();
  properties["key"] = schema_property("string", "snake_case 短 id，回灌 values 的键");
  properties["label"] = schema_property("string", "字段标签，≤24 字");
  properties["type"] = schema_property("string", "text/textarea/number/money/date/select/switch/readonly");
  // `value` gets a description but no `type` keyword, because its JSON type depends on the field's
  // own `type`. Fixing one type here would rule out values that other fields need.
  properties["value"] = Json::object();
  properties["value"]["description"] = "预填值（AI 识别结果，类型随 type）";
  properties["options"] = schema_array(schema_type("string"), "select 的选项");
  properties["required"] = schema_property("boolean", "是否必填");
  properties["placeholder"] = schema_property("string", "占位提示");
  properties["max_len"] = schema_property("integer", "文本最大长度，缺省 2000");
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["required"] = Json::array({"key", "label", "type"});
  return out;
}

// Describes one column of a table. The limits quoted in the texts, 32 options and 8 groups, repeat
// kMaxOptions and kMaxGroups, which parse_column enforces. Change both sides together, or the
// model is told a limit that the reader does not apply.
Json column_schema() {
  Json properties = Json::object();
  properties["key"] = schema_property("string", "列 key（snake_case）");
  properties["label"] = schema_property("string", "列标签，≤24 字");
  properties["type"] = schema_property("string", "text/number/money/date/select/textarea/readonly");
  properties["width"] = schema_property("integer", "列宽提示（px）");
  properties["options"] = schema_array(schema_type("string"), "select 列的选项（≤32；级联列不填）");
  properties["options_follow"] =
      schema_property("string", "级联跟随列 key（同表其他列）：本列选项按该列的行值选取，与 options 互斥");
  // Group names come from the followed column's values, so they cannot be listed as properties;
  // additionalProperties describes the value of any name instead. {"A": ["x", "y"]} fits this
  // shape.
  Json group = Json::object();
  group["type"] = "array";
  group["items"] = schema_type("string");
  Json options_map = Json::object();
  options_map["type"] = "object";
  options_map["additionalProperties"] = std::move(group);
  options_map["description"] =
      "级联选项组：键=跟随列的值，值=该组选项（每组≤32，组数≤8）；须与 options_follow 成对给出";
  properties["options_map"] = std::move(options_map);
  properties["required"] = schema_property("boolean", "该列必填（如逐张发票备注）");
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["required"] = Json::array({"key", "label", "type"});
  return out;
}

// Returns the bare property set rather than a whole object schema, so that a section's `table` and
// the top-level `detail_table` can wrap the same set under different descriptions. The 16 columns
// and 50 rows in the texts match kMaxColumns and kMaxRows of the table reader.
Json table_properties() {
  Json properties = Json::object();
  properties["key"] =
      schema_property("string", "表 key（snake_case，多表回灌 values.detail.<key> 分组用；缺省 table_N）");
  properties["columns"] = schema_array(column_schema(), "列定义，1~16 列");
  // The schema asks for an array of arrays and says nothing about the cells, since a cell's type
  // depends on the column at the same position.
  properties["rows"] = schema_array(schema_type("array"), "初始行（识别结果），每行单元格数=列数");
  properties["row_sum"] = schema_property("string", "求和列 key（number/money），表尾合计联动");
  properties["group_by"] = schema_property("string", "分组列 key（select/text），组头小计");
  properties["min_rows"] = schema_property("integer", "最少行数（删行下限）");
  properties["max_rows"] = schema_property("integer", "最大行数，缺省/上限 50");
  properties["allow_add_rows"] =
      schema_property("boolean", "允许增行，缺省 false（复核语义：手工造行无原件支撑）");
  return properties;
}

Json table_schema(const Json& properties) {
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = properties;
  // `columns` is the one required member: a table without a key gets a default one, and rows may
  // be left out.
  out["required"] = Json::array({"columns"});
  out["description"] = "节内明细表（一节最多一表）";
  return out;
}

}  // namespace form_card_schema_detail

// Builds the schema from the inside out: each object is completed before it is moved into its
// parent, so additions to it must go above that move. `field` and `table_properties` stay const
// because both the sections and the single-section shorthand use them.
Json form_card_schema() {
  namespace d = form_card_schema_detail;
  const Json field = d::field_schema();
  const Json table_properties = d::table_properties();

  Json section_properties = Json::object();
  section_properties["title"] = schema_property("string", "节标题，≤30 字（pager 页头 / tabs 页签展示）");
  section_properties["fields"] = schema_array(field, "节内单据级字段，≤32 个");
  section_properties["table"] = d::table_schema(table_properties);
  Json section = Json::object();
  section["type"] = "object";
  section["properties"] = std::move(section_properties);
  section["description"] = "一节内容：fields 和/或 table 至少一个";

  Json properties = Json::object();
  properties["title"] = schema_property("string", "卡标题，不超过 60 字（如「发票复核 · 共 15 张」）");
  properties["description"] = schema_property("string", "一句话说明，产品语言");
  Json nav = Json::object();
  nav["type"] = "string";
  nav["enum"] = Json::array({"scroll", "pager", "tabs"});
  nav["description"] =
      "导航形态：scroll 单页滚动（缺省）/ pager 提问式翻页（顺序动线）/ tabs 页签自由切换；单节时无意义";
  properties["nav"] = std::move(nav);
  Json sections = Json::object();
  sections["type"] = "array";
  sections["maxItems"] = 5;
  sections["items"] = std::move(section);
  sections["description"] = "分节内容（与顶层 fields/detail_table 二选一，不可混用）";
  properties["sections"] = std::move(sections);
  properties["fields"] =
      schema_array(field, "单节简写：单据级字段，≤32 个（等价单节 sections，不可与 sections 混用）");
  Json detail_table = Json::object();
  detail_table["type"] = "object";
  detail_table["properties"] = table_properties;
  detail_table["required"] = Json::array({"columns"});
  detail_table["description"] = "单节简写：明细表（等价单节 sections 的 table，不可与 sections 混用）";
  properties["detail_table"] = std::move(detail_table);
  properties["template"] =
      schema_property("string",
                      "模板 id（技能名/模板名）：走技能包固定模板发卡（标题等结构来自模板，无需 "
                      "title），与 title/description/nav/sections/fields/detail_table 互斥");
  Json data_properties = Json::object();
  Json vars = Json::object();
  vars["type"] = "object";
  vars["additionalProperties"] = schema_type("string");
  vars["description"] = "模板占位符 {{键}} 的取值（字符串或数字）";
  data_properties["vars"] = std::move(vars);
  data_properties["rows"] =
      schema_array(schema_type("array"), "明细表行数据（模板含表时必填，每行单元格数=模板列数）");
  Json data = Json::object();
  data["type"] = "object";
  data["properties"] = std::move(data_properties);
  data["description"] = "模板数据，仅与 template 搭配";
  properties["data"] = std::move(data);

  // There is no top-level `required` list, because a card can arrive as sections, as the shorthand
  // members or as a template with data, and no member belongs to all three forms. Even `title` is
  // left out when a template supplies it.
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  return schema;
}

}  // namespace agent
