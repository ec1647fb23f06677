#include "app/updater/update_state.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace app::updater {
namespace update_state_detail {

constexpr base::Logger kLog{kUpdateLogTarget};
constexpr auto kStaleAge = std::chrono::seconds(2592000);

std::atomic<std::uint64_t> g_machine_id_counter{0};

bool write_text(const std::filesystem::path& path, const std::string& text) {
  return base::write_atomic(path, base::as_bytes(text)).has_value();
}

}  // namespace update_state_detail

namespace usd = update_state_detail;

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = base::read_stored_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string make_machine_id() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const unsigned __int128 time = nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
  const std::uint64_t low = static_cast<std::uint64_t>(time);
  const std::uint64_t counter = usd::g_machine_id_counter.fetch_add(1);
  const std::uint64_t high = static_cast<std::uint64_t>(time >> 64) ^
                             static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid())) ^
                             (counter << 32);
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return std::string(text, 32);
}

std::string load_or_create_machine_id(const UpdaterApp& app) {
  auto dir = app.data_dir();
  if (!dir) return {};
  const auto path = *dir / "machine-id";
  if (auto text = read_text_file(path)) {
    std::string trimmed(base::trim_unicode_space(*text));
    if (!trimmed.empty()) return trimmed;
  }
  std::string id = make_machine_id();
  if (!usd::write_text(path, id)) usd::kLog.warn(kMachineIdWriteFailedText);
  return id;
}

std::filesystem::path updates_dir(const UpdaterApp& app) {
  auto dir = app.data_dir();
  return (dir ? *dir : std::filesystem::path(".")) / "updates";
}

std::filesystem::path update_pending_path(const UpdaterApp& app) {
  auto dir = app.data_dir();
  return dir ? *dir / "update-pending.json" : std::filesystem::path("update-pending.json");
}

std::filesystem::path update_reported_path(const UpdaterApp& app) {
  auto dir = app.data_dir();
  return dir ? *dir / "update-reported.json" : std::filesystem::path("update-reported.json");
}

std::optional<std::string> read_last_reported_version(const UpdaterApp& app) {
  auto text = read_text_file(update_reported_path(app));
  if (!text) return std::nullopt;
  const auto json = base::parse_json_text(*text, base::decode_json_value);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("last_version");
  if (it == json->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

void write_last_reported_version(const UpdaterApp& app, const std::string& version) {
  auto dir = app.data_dir();
  if (!dir) return;
  base::Json record = base::Json::object();
  record["last_version"] = version;
  (void)usd::write_text(update_reported_path(app), record.dump());
}

std::string pending_update_json(const PendingUpdate& pending) {
  base::Json record = base::Json::object();
  record["from_version"] = pending.from_version;
  record["to_version"] = pending.to_version;
  return record.dump();
}

std::optional<PendingUpdate> parse_pending_update(const std::string& text) {
  const auto json = base::parse_json_text(text, base::decode_json_value);
  if (!json) return std::nullopt;
  PendingUpdate out;
  if (json->is_object()) {
    auto from = json->find("from_version");
    if (from != json->end() && from->is_string()) out.from_version = from->get<std::string>();
    auto to = json->find("to_version");
    if (to != json->end() && to->is_string()) out.to_version = to->get<std::string>();
  }
  return out;
}

base::Status write_pending_update(const UpdaterApp& app, const PendingUpdate& pending) {
  const std::string text = pending_update_json(pending);
  return base::write_atomic(update_pending_path(app), base::as_bytes(text));
}

void clear_package_cache(const UpdaterApp& app, const PackageDescriptor& package) {
  const auto dir = updates_dir(app);
  const std::string key = package_cache_key(package);
  std::error_code ec;
  for (const char* suffix : {".part", ".part.meta", ".bin"})
    std::filesystem::remove(dir / (key + suffix), ec);
}

void tidy_updates_dir(const UpdaterApp& app) {
  const auto dir = updates_dir(app);
  std::error_code ec;
  if (auto text = read_text_file(update_pending_path(app))) {
    const auto json = base::parse_json_text(*text, base::decode_json_value);
    if (json && json->is_object()) {
      auto to = json->find("to_version");
      if (to != json->end() && to->is_string() && to->get<std::string>() == app_version_string(app)) {
        std::filesystem::remove_all(dir, ec);
        return;
      }
    }
  }
  const auto cutoff = std::filesystem::file_time_type::clock::now() - usd::kStaleAge;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code entry_ec;
    const auto modified = entry.last_write_time(entry_ec);
    if (entry_ec || modified >= cutoff) continue;
    if (entry.is_directory(entry_ec)) continue;
    std::filesystem::remove(entry.path(), entry_ec);
  }
}

}  // namespace app::updater
