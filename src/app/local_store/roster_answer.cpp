/*
 * Parses a roster result into rows and builds the answer array from rows, with no state between
 * the two steps.
 */
#include "app/local_store/roster_answer.hpp"

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"

namespace app::local_store {

std::vector<RosterRow> read_roster_rows(base::ByteView result) {
  auto value = base::parse_json_bytes(result, &base::decode_json_value);
  if (!value || !value->is_array()) return {};
  std::vector<RosterRow> rows;
  rows.reserve(value->size());
  for (auto& element : *value) {
    if (!element.is_object()) return {};
    rows.push_back(std::move(element));
  }
  return rows;
}

base::Json roster_answer(const std::vector<RosterRow>& rows) {
  base::Json answer = base::Json::array();
  // A row that is no object becomes {} instead of being skipped, so answer[i] still belongs to
  // rows[i].
  for (const RosterRow& row : rows) answer.push_back(row.is_object() ? row : base::Json::object());
  return answer;
}

}  // namespace app::local_store
