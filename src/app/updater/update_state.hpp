// The updater's files in the application data directory: the installation identifier
// "machine-id", the package cache directory "updates", the record of an installation under way
// "update-pending.json" and the last reported version "update-reported.json". Every write
// replaces its file atomically, so a crash never leaves one half-written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/updater/update_basics.hpp"

namespace app::updater {

inline constexpr const char* kMachineIdWriteFailedText = "machine-id 落盘失败（本次上报将无法计入设备维度）";

// The record of an installation under way. Members that are not strings read as "".
struct PendingUpdate {
  std::string from_version;
  std::string to_version;
};

std::string load_or_create_machine_id(const UpdaterApp& app);
// A new identifier: 32 lower-case hexadecimal digits from the clock, the process id and a counter.
std::string make_machine_id();

std::filesystem::path updates_dir(const UpdaterApp& app);
std::filesystem::path update_pending_path(const UpdaterApp& app);
std::filesystem::path update_reported_path(const UpdaterApp& app);

std::optional<std::string> read_last_reported_version(const UpdaterApp& app);
void write_last_reported_version(const UpdaterApp& app, const std::string& version);

// {"from_version":…,"to_version":…}, compact.
std::string pending_update_json(const PendingUpdate& pending);
// Absent when the text is not JSON (an object or not).
std::optional<PendingUpdate> parse_pending_update(const std::string& text);
base::Status write_pending_update(const UpdaterApp& app, const PendingUpdate& pending);

// Deletes the three cache files of the package; every failure is ignored.
void clear_package_cache(const UpdaterApp& app, const PackageDescriptor& package);

// Start-up housekeeping: the whole updates directory goes when the pending record names the
// running version; otherwise its files older than 30 days go.
void tidy_updates_dir(const UpdaterApp& app);

// Reads a whole file; absent when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace app::updater
