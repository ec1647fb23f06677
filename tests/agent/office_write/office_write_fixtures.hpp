// Reading back what the office writing tools wrote: workbooks through our spreadsheet reader and
// through openpyxl, both as {sheet: [[cell, type, value], ...]}, and the names left in a directory.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/office/office_fixtures.hpp"
#include "agent/office/spreadsheet.hpp"

namespace office_write_test {

using base::Json;

inline std::string cell_name(std::uint32_t row, std::uint32_t col) {
  std::string letters;
  for (std::uint32_t n = col + 1; n > 0; n = (n - 1) / 26)
    letters.insert(letters.begin(), char('A' + (n - 1) % 26));
  return letters + std::to_string(row + 1);
}

// One entry per cell with a value: ["B1", "n", 1.0]; types "s" text, "n" number, "b" boolean.
inline Json cell_entry(std::uint32_t row, std::uint32_t col, const agent::office::CellValue& value) {
  using namespace agent::office;
  if (const auto* i = std::get_if<std::int64_t>(&value))
    return Json::array({cell_name(row, col), "n", double(*i)});
  if (const auto* d = std::get_if<double>(&value)) return Json::array({cell_name(row, col), "n", *d});
  if (const auto* b = std::get_if<bool>(&value)) return Json::array({cell_name(row, col), "b", *b});
  if (const auto* s = std::get_if<CellText>(&value))
    return Json::array({cell_name(row, col), "s", cell_text(*s)});
  return Json::array({cell_name(row, col), "?", cell_text(value)});
}

// The workbook through our reader, sheets in order.
inline Json read_with_reader(const std::filesystem::path& path) {
  auto book = agent::office::open_xlsx_workbook(path);
  if (!book) return Json(book.error().text());
  Json out = Json::array();
  for (const auto& name : (*book)->sheet_names()) {
    auto cells = (*book)->sheet_cells(name, {});
    if (!cells) return Json(cells.error().text());
    Json list = Json::array();
    for (const auto& cell : cells->cells()) list.push_back(cell_entry(cell.row, cell.col, cell.value));
    out.push_back(Json::array({name, std::move(list)}));
  }
  return out;
}

// The same through openpyxl (python3-openpyxl), which reads only the cells the sheet holds. The
// file is handed over open, so that its name's extension does not matter.
inline Json read_with_openpyxl(const std::filesystem::path& path) {
  const std::filesystem::path out = path.string() + ".openpyxl.json";
  const std::string script =
      "import json, openpyxl\n"
      "from openpyxl.utils import get_column_letter\n"
      "wb = openpyxl.load_workbook(open(" +
      Json(path.string()).dump() +
      ", 'rb'))\n"
      "res = []\n"
      "for ws in wb.worksheets:\n"
      "    cells = []\n"
      "    for (r, c), cell in sorted(ws._cells.items()):\n"
      "        v = cell.value\n"
      "        if v is None: continue\n"
      "        ref = get_column_letter(c) + str(r)\n"
      "        if isinstance(v, bool): cells.append([ref, 'b', v])\n"
      "        elif isinstance(v, (int, float)): cells.append([ref, 'n', float(v)])\n"
      "        elif isinstance(v, str): cells.append([ref, 's', v])\n"
      "        else: cells.append([ref, '?', repr(v)])\n"
      "    res.append([ws.title, cells])\n"
      "open(" +
      Json(out.string()).dump() + ", 'w').write(json.dumps(res))\n";
  const std::string failed = office_test::python3_run(script);
  if (!failed.empty()) return Json(failed);
  Json parsed = Json::parse(office_test::read_file(out));
  std::filesystem::remove(out);
  return parsed;
}

// Names in the directory that start with the temporary prefix.
inline std::vector<std::string> temp_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".zel-tmp-")) names.push_back(name);
  }
  return names;
}

}  // namespace office_write_test
