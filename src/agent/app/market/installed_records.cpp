#include "agent/app/market/installed_records.hpp"

#include <nlohmann/json.hpp>

#include <ctime>

#include "agent/app/market/market.hpp"
#include "agent/app/personas/bundle_files.hpp"
#include "base/json_reader.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app {

std::optional<InstalledRecord> installed_record_from_json(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto type = value.find("type");
  const auto name = value.find("name");
  if (type == value.end() || !type->is_string() || name == value.end() || !name->is_string())
    return std::nullopt;
  InstalledRecord record;
  record.type = type->get<std::string>();
  record.name = name->get<std::string>();
  record.version = json_str_or_empty(value, "version");
  record.market = json_str_or_empty(value, "market");
  record.installed_at = json_str_or_empty(value, "installed_at");
  const auto enabled = value.find("enabled");
  record.enabled = enabled == value.end() || !enabled->is_boolean() || enabled->get<bool>();
  return record;
}

std::vector<InstalledRecord> installed_records_from_json(const base::Json& items) {
  std::vector<InstalledRecord> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (auto record = installed_record_from_json(item)) out.push_back(std::move(*record));
  }
  return out;
}

std::vector<InstalledRecord> load_installed_records(const Market& market) {
  const auto file = base::read_stored_file(market.installed_path());
  if (!file || !*file || !base::is_valid_utf8(**file)) return {};
  auto document = base::parse_json_text(**file, base::decode_json_value);
  if (!document || !document->is_object()) return {};
  const auto installed = document->find("installed");
  if (installed == document->end()) return {};
  return installed_records_from_json(*installed);
}

std::string install_timestamp_at(std::chrono::system_clock::time_point time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32] = {};
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, size);
}

std::string install_timestamp() { return install_timestamp_at(std::chrono::system_clock::now()); }

std::map<TypeAndName, InstalledRecord> latest_install_records(const std::vector<InstalledRecord>& records) {
  std::map<TypeAndName, InstalledRecord> out;
  for (const auto& record : records) out.insert_or_assign(TypeAndName{record.type, record.name}, record);
  return out;
}

std::optional<InstalledRecord> find_installed_plugin(std::vector<InstalledRecord> records,
                                                     std::string_view name) {
  for (auto& record : records) {
    if (record.type == "plugin" && record.name == name) return std::move(record);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, bool>> installed_plugin_states(
    const std::vector<InstalledRecord>& records) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& record : records) {
    if (record.type == "plugin") out.emplace_back(record.name, record.enabled);
  }
  return out;
}

}  // namespace agent::app
