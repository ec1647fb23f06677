/*
 * Keeps the list of installed entries on disk in step with installs, uninstalls and plug-in
 * switches. The functions that change it take the records lock, load the whole list, alter it in
 * memory and hand it to save_installed_records, which rewrites the file and takes no lock itself.
 * Load and save must stay under one lock, or two changes could each save a list lacking the
 * other's. market_install_info only reads, without the lock.
 */
#include "agent/app/market/market_install_records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "agent/app/market/market.hpp"
#include "agent/app/market/market_index.hpp"
#include "base/atomic_file.hpp"

namespace agent::app::install_records_detail {

base::Json record_json(const InstalledRecord& record) {
  base::Json out = base::Json::object();
  out["type"] = record.type;
  out["name"] = record.name;
  out["version"] = record.version;
  out["market"] = record.market;
  out["installed_at"] = record.installed_at;
  out["enabled"] = record.enabled;
  return out;
}

// Matches on type and name alone, so a record from another market or with another version goes
// too, as do duplicates.
void drop_key(std::vector<InstalledRecord>& records, std::string_view type, std::string_view name) {
  std::erase_if(records, [&](const InstalledRecord& r) { return r.type == type && r.name == name; });
}

}  // namespace agent::app::install_records_detail

namespace agent::app {

InstallKey install_key_of(const MarketEntry& entry) {
  return InstallKey{entry.market, entry.type, entry.name, entry.version};
}

std::expected<void, std::string> save_installed_records(const Market& market,
                                                        const std::vector<InstalledRecord>& records) {
  base::Json list = base::Json::array();
  for (const auto& record : records) list.push_back(install_records_detail::record_json(record));
  base::Json document = base::Json::object();
  document["installed"] = std::move(list);
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8. Serialising before the write means that such a
    // record leaves the file on disk untouched.
    text = document.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  auto written = base::write_atomic(market.installed_path(), base::as_bytes(std::string_view(text)));
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::expected<void, std::string> save_install_record(const Market& market, const InstallKey& key,
                                                     bool enabled) {
  std::lock_guard lock(market.records_lock());
  auto records = load_installed_records(market);
  install_records_detail::drop_key(records, key.type, key.name);
  // Dropping first and appending last moves a reinstalled entry to the end: [a, b] becomes [b, a]
  // when a is installed again.
  records.push_back(
      InstalledRecord{key.type, key.name, key.version, key.market, install_timestamp(), enabled});
  if (!save_installed_records(market, records)) {
    return std::unexpected("安装内容已写入本机，但安装记录保存失败，请重试安装");
  }
  return {};
}

std::expected<void, std::string> record_install(const Market& market, const MarketEntry& entry) {
  // An install records the entry as enabled, even when the record it replaces was disabled.
  return save_install_record(market, install_key_of(entry), true);
}

std::expected<void, std::string> clear_install_record(const Market& market, std::string_view type,
                                                      std::string_view name) {
  std::lock_guard lock(market.records_lock());
  auto records = load_installed_records(market);
  install_records_detail::drop_key(records, type, name);
  if (!save_installed_records(market, records)) return std::unexpected("安装记录清除失败，请重试卸载");
  return {};
}

std::expected<bool, std::string> set_market_plugin_enabled(const Market& market, std::string_view name,
                                                           bool enabled) {
  std::lock_guard lock(market.records_lock());
  auto records = load_installed_records(market);
  const auto found = std::find_if(records.begin(), records.end(), [&](const InstalledRecord& record) {
    return record.type == "plugin" && record.name == name;
  });
  if (found == records.end())
    return std::unexpected("installed.json 无 plugin「" + std::string(name) + "」登记");
  // The value false means that the flag already had this setting; a missing record is the error
  // above.
  if (found->enabled == enabled) return false;
  // Edited in place, so the record keeps its position and its installed_at, unlike a reinstall.
  found->enabled = enabled;
  if (auto saved = save_installed_records(market, records); !saved) {
    return std::unexpected("安装记录保存失败：" + saved.error());
  }
  return true;
}

std::optional<std::string> market_install_info(const Market& market, std::string_view type,
                                               std::string_view name) {
  for (auto& record : load_installed_records(market)) {
    if (record.type == type && record.name == name) return std::move(record.market);
  }
  return std::nullopt;
}

}  // namespace agent::app
