// Writing the market's install records (config/installed.json): one record per (type, name),
// appended at the end on every install, removed on uninstall. Every read-modify-write holds the
// market's records lock; the file is replaced atomically, so readers never see a partial list.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/market/installed_records.hpp"

namespace agent::app {

class Market;
struct MarketEntry;

// What identifies an installed entry in its record.
struct InstallKey {
  std::string market;
  std::string type;
  std::string name;
  std::string version;
};

InstallKey install_key_of(const MarketEntry& entry);

// Replaces installed.json with {"installed": [records]}, two-space indented; the write's own text
// on failure. Takes no lock.
std::expected<void, std::string> save_installed_records(const Market& market,
                                                        const std::vector<InstalledRecord>& records);

// Drops every record of the key's type and name and appends one stamped now;
// "安装内容已写入本机，但安装记录保存失败，请重试安装" when the file cannot be written.
std::expected<void, std::string> save_install_record(const Market& market, const InstallKey& key,
                                                     bool enabled);
std::expected<void, std::string> record_install(const Market& market, const MarketEntry& entry);

// Removes every record of that type and name and rewrites the file even when none was there;
// "安装记录清除失败，请重试卸载" on a failed write.
std::expected<void, std::string> clear_install_record(const Market& market, std::string_view type,
                                                      std::string_view name);

// Switches the first "plugin" record of that name; nothing is written when it already has the
// flag. Whether the flag changed; "installed.json 无 plugin「name」登记" or "安装记录保存失败：" with the
// write's text.
std::expected<bool, std::string> set_market_plugin_enabled(const Market& market, std::string_view name,
                                                           bool enabled);

// The market of the first record of that type and name.
std::optional<std::string> market_install_info(const Market& market, std::string_view type,
                                               std::string_view name);

}  // namespace agent::app
