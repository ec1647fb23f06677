// Shared pieces of the Office Open XML workbook readers (XLSX and XLSB): relationship parts,
// part names and cell references.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/office/zip_package.hpp"
#include "base/result.hpp"

namespace agent::office {

// The relationships of a part: Id → target part name (resolved against `base_dir`).
base::Result<std::map<std::string, std::string>> read_relationships(const ZipPackage& package,
                                                                    std::string_view rels_name,
                                                                    std::string_view base_dir);

// The part name of the workbook that _rels/.rels names, or `fallback`.
std::string office_document_part(const ZipPackage& package, std::string_view fallback);

// "B12" → row 11, column 1 (0-based); nullopt when it is no cell reference.
struct CellRef {
  std::uint32_t row;
  std::uint32_t col;
};
std::optional<CellRef> parse_cell_ref(std::string_view ref);

// The directory part of a part name, with its trailing "/" ("xl/" for "xl/workbook.xml").
std::string part_dir(std::string_view part);

}  // namespace agent::office
