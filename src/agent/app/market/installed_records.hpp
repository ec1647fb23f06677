// The market's install records (config/installed.json: {"installed": [records]}), read leniently:
// an element without a text `type` and `name` is no record; other members fall back to defaults.
// Readers take no lock; every read-modify-write holds the market's records lock.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.hpp"

namespace agent::app {

class Market;

struct InstalledRecord {
  std::string type;
  std::string name;
  std::string version;
  std::string market;
  std::string installed_at;  // "%Y-%m-%dT%H:%M:%SZ", UTC
  bool enabled = true;       // anything but a JSON boolean reads as true
  bool operator==(const InstalledRecord&) const = default;
};

std::optional<InstalledRecord> installed_record_from_json(const base::Json& value);
// The records of an "installed" array in order, elements that give none skipped.
std::vector<InstalledRecord> installed_records_from_json(const base::Json& items);

// The records of installed.json in file order (repeats kept); a missing, unreadable, non-UTF-8 or
// damaged file, or one without an "installed" array, gives none.
std::vector<InstalledRecord> load_installed_records(const Market& market);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ" (seconds cut, not rounded); `install_timestamp_at`
// for a given time.
std::string install_timestamp();
std::string install_timestamp_at(std::chrono::system_clock::time_point time);

// The record that counts for each (type, name): of two with the same type and name, the later in
// the file. The listing's install states and an expert's readiness both read records this way.
using TypeAndName = std::pair<std::string, std::string>;
std::map<TypeAndName, InstalledRecord> latest_install_records(const std::vector<InstalledRecord>& records);

// The first record of type exactly "plugin" named `name`.
std::optional<InstalledRecord> find_installed_plugin(std::vector<InstalledRecord> records,
                                                     std::string_view name);
// (name, enabled) of every "plugin" record, in order.
std::vector<std::pair<std::string, bool>> installed_plugin_states(
    const std::vector<InstalledRecord>& records);

}  // namespace agent::app
