// The codecs of the form card records, every member written in table order. Sections, fields and
// columns also read from the array of their members in declaration order; the card and its table
// are objects only.
#include "agent/core/form_records.hpp"

#include "base/json_record.hpp"

namespace agent {

namespace json = base::json;

// The record is built on the first call and shared afterwards; initialization of a function-local
// static is thread-safe. The type_identity parameter carries no data and only selects the
// overload. List order matters: `value` stands fourth, so inserting a member above it shifts the
// positions of the array form.
const json::RecordSpec& json_spec(std::type_identity<FormField>) {
  static const json::RecordSpec spec = json::record<FormField>(
      "FormField", {
                       json::field("key", &FormField::key),
                       json::field("label", &FormField::label),
                       json::field("type", &FormField::type),
                       json::field("value", &FormField::value),
                       json::field("options", &FormField::options).defaulted(),
                       json::field("required", &FormField::required).defaulted(),
                       json::field("placeholder", &FormField::placeholder).defaulted(),
                       json::field("max_len", &FormField::max_len),
                   });
  return spec;
}

// options_follow and options_map are optionals in the struct, where being unset means a column
// without groups, so they are not marked defaulted() as the plain `options` list is. A new member
// belongs at the end, to keep the positions of the array form.
const json::RecordSpec& json_spec(std::type_identity<TableColumn>) {
  static const json::RecordSpec spec = json::record<TableColumn>(
      "TableColumn", {
                         json::field("key", &TableColumn::key),
                         json::field("label", &TableColumn::label),
                         json::field("type", &TableColumn::type),
                         json::field("width", &TableColumn::width),
                         json::field("options", &TableColumn::options).defaulted(),
                         json::field("options_follow", &TableColumn::options_follow),
                         json::field("options_map", &TableColumn::options_map),
                         json::field("required", &TableColumn::required).defaulted(),
                     });
  return spec;
}

// `columns` is the one plain list here without defaulted(), in line with the parser, which refuses
// a table that lacks it. With no array form, reordering this list changes the written order but
// not how a table is read.
const json::RecordSpec& json_spec(std::type_identity<TableSpec>) {
  static const json::RecordSpec spec =
      json::record<TableSpec>("TableSpec",
                              {
                                  json::field("key", &TableSpec::key).defaulted(),
                                  json::field("columns", &TableSpec::columns),
                                  json::field("rows", &TableSpec::rows).defaulted(),
                                  json::field("row_sum", &TableSpec::row_sum),
                                  json::field("group_by", &TableSpec::group_by),
                                  json::field("min_rows", &TableSpec::min_rows).defaulted(),
                                  json::field("max_rows", &TableSpec::max_rows).defaulted(),
                                  json::field("allow_add_rows", &TableSpec::allow_add_rows).defaulted(),
                              })
          .no_array_form();
  return spec;
}

// Fields and table can each be left out, which matches a section that holds just one of them. The
// nested records are described by their own json_spec overloads, so a change to FormField or
// TableSpec reaches sections without an edit here.
const json::RecordSpec& json_spec(std::type_identity<FormSection>) {
  static const json::RecordSpec spec =
      json::record<FormSection>("FormSection", {
                                                   json::field("title", &FormSection::title).defaulted(),
                                                   json::field("fields", &FormSection::fields).defaulted(),
                                                   json::field("table", &FormSection::table),
                                               });
  return spec;
}

// `title` alone is not marked defaulted(). The quoted names are the JSON names and the member
// pointers are the C++ side, so renaming a struct member leaves stored or sent cards readable,
// while changing a string does not.
const json::RecordSpec& json_spec(std::type_identity<FormSpec>) {
  static const json::RecordSpec spec =
      json::record<FormSpec>("FormSpec",
                             {
                                 json::field("title", &FormSpec::title),
                                 json::field("description", &FormSpec::description).defaulted(),
                                 json::field("nav", &FormSpec::nav).defaulted(),
                                 json::field("sections", &FormSpec::sections).defaulted(),
                             })
          .no_array_form();
  return spec;
}

// Wraps a whole card with the request and session it belongs to. No member is marked defaulted(),
// since the card cannot be matched to its request without the ids.
const json::RecordSpec& json_spec(std::type_identity<PendingFormInfo>) {
  static const json::RecordSpec spec =
      json::record<PendingFormInfo>("PendingFormInfo",
                                    {
                                        json::field("request_id", &PendingFormInfo::request_id),
                                        json::field("session_id", &PendingFormInfo::session_id),
                                        json::field("form", &PendingFormInfo::form),
                                    })
          .no_array_form();
  return spec;
}

// The decoders check a value against the record descriptions above, which name members but hold no
// card rules. Key format, option limits and group links are checked by the parse functions, so a
// decoded card has not been through those checks.
base::JsonResult<FormSpec> decode_form_spec(const Json& value) { return json::decode_value<FormSpec>(value); }
base::JsonResult<FormSection> decode_form_section(const Json& value) {
  return json::decode_value<FormSection>(value);
}
base::JsonResult<FormField> decode_form_field(const Json& value) {
  return json::decode_value<FormField>(value);
}
// Unlike parse_detail_table, this takes no default key and no set of used keys, so it neither
// names a table nor notices a key used twice in the card.
base::JsonResult<TableSpec> decode_table_spec(const Json& value) {
  return json::decode_value<TableSpec>(value);
}
base::JsonResult<TableColumn> decode_table_column(const Json& value) {
  return json::decode_value<TableColumn>(value);
}

}  // namespace agent
