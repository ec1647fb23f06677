#include "agent/office/spreadsheet.hpp"

namespace agent::office {

base::Result<std::unique_ptr<Workbook>> open_xlsb_workbook(const std::filesystem::path&) {
  return base::fail("Xlsb error: 不支持的格式");
}
base::Result<std::unique_ptr<Workbook>> open_ods_workbook(const std::filesystem::path&) {
  return base::fail("Ods error: 不支持的格式");
}
base::Result<std::unique_ptr<Workbook>> open_xls_workbook(const std::filesystem::path&) {
  return base::fail("Xls error: 不支持的格式");
}

}  // namespace agent::office
