// The records of a form card: the card, its sections, fields, detail table and columns, and the
// listing record of a card that waits for the user.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/records.hpp"

namespace agent {

struct FormField {
  std::string key;
  std::string label;
  std::string type;  // "text", "textarea", "number", "money", "date", "select", "switch", "readonly"
  std::optional<Json> value;
  std::vector<std::string> options;
  bool required = false;
  std::string placeholder;
  std::optional<std::uint64_t> max_len;

  bool operator==(const FormField&) const = default;
};

struct TableColumn {
  std::string key;
  std::string label;
  std::string type;
  std::optional<std::uint32_t> width;
  std::vector<std::string> options;
  std::optional<std::string> options_follow;
  // Kept and written in ascending byte order of the keys; a repeated key keeps its last value.
  std::optional<std::map<std::string, std::vector<std::string>>> options_map;
  bool required = false;

  bool operator==(const TableColumn&) const = default;
};

struct TableSpec {
  std::string key;
  std::vector<TableColumn> columns;
  std::vector<std::vector<Json>> rows;
  std::optional<std::string> row_sum;
  std::optional<std::string> group_by;
  std::uint64_t min_rows = 0;
  std::uint64_t max_rows = 0;
  bool allow_add_rows = false;

  bool operator==(const TableSpec&) const = default;
};

struct FormSection {
  std::string title;
  std::vector<FormField> fields;
  std::optional<TableSpec> table;

  bool operator==(const FormSection&) const = default;
};

struct FormSpec {
  std::string title;
  std::string description;
  std::string nav;  // "scroll", "pager" or "tabs"
  std::vector<FormSection> sections;

  bool operator==(const FormSpec&) const = default;
};

// A form waiting for the user, as listed; only written.
struct PendingFormInfo {
  std::string request_id;
  std::string session_id;
  FormSpec form;
};

const base::json::RecordSpec& json_spec(std::type_identity<FormField>);
const base::json::RecordSpec& json_spec(std::type_identity<TableColumn>);
const base::json::RecordSpec& json_spec(std::type_identity<TableSpec>);
const base::json::RecordSpec& json_spec(std::type_identity<FormSection>);
const base::json::RecordSpec& json_spec(std::type_identity<FormSpec>);
const base::json::RecordSpec& json_spec(std::type_identity<PendingFormInfo>);

// Readers of a parsed value (the JSON value of a stored event's `form`).
base::JsonResult<FormSpec> decode_form_spec(const Json& value);
base::JsonResult<FormSection> decode_form_section(const Json& value);
base::JsonResult<FormField> decode_form_field(const Json& value);
base::JsonResult<TableSpec> decode_table_spec(const Json& value);
base::JsonResult<TableColumn> decode_table_column(const Json& value);

}  // namespace agent
