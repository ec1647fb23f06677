/*
 * Loads and saves the memory switches as one small JSON file under the data root. Loading goes
 * from stored bytes through a UTF-8 check to the record decoder, and any failure on the way ends
 * in the default settings instead of an error. Saving writes the JSON by hand and does report
 * errors. Nothing is cached, so a saved change is seen by the next load.
 */
#include "agent/app/memory/memory_config.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace memory_config_detail {
inline constexpr base::Logger kLog{"agent::app::memory"};
}  // namespace memory_config_detail

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<MemoryConfig>) {
  // The order of the fields is part of the format, because the array form is read by position:
  // [true,false] sets enabled on and use off, and extraction_enabled keeps its default of true.
  static const json::RecordSpec spec = json::record<MemoryConfig>(
      "MemoryConfig", {
                          json::field("enabled", &MemoryConfig::enabled).defaulted(),
                          json::field("use", &MemoryConfig::use).defaulted(),
                          json::field("extraction_enabled", &MemoryConfig::extraction_enabled).defaulted(),
                      });
  return spec;
}

base::JsonResult<MemoryConfig> decode_memory_config(base::ByteView bytes) {
  return json::parse_bytes<MemoryConfig>(bytes);
}

std::filesystem::path memory_config_file(const std::filesystem::path& data_root) {
  return data_root / "config" / "memory.json";
}

MemoryConfig load_memory_config(const std::filesystem::path& data_root) {
  const auto file = memory_config_file(data_root);
  auto read = base::read_stored_file(file);
  if (!read) {
    // A FIFO, a device or a folder in the file's place counts as a damaged file: the defaults.
    memory_config_detail::kLog.warn("memory.json 无法读取，按默认设置处理：" + read.error().message,
                                    {{"path", file.string()}});
    return {};
  }
  // A missing file is a successful read without a value, so it gives the defaults without the
  // warning above.
  if (!*read || !base::is_valid_utf8(**read)) return {};
  // The object form, or the array of the flags in their order.
  auto decoded = decode_memory_config(base::as_bytes(std::string_view(**read)));
  return decoded ? *decoded : MemoryConfig{};
}

AppResult<void> save_memory_config(const std::filesystem::path& data_root, const MemoryConfig& config) {
  const auto file = memory_config_file(data_root);
  std::error_code ec;
  // An already existing folder is no error here; only a real failure sets the error code.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(AppError{AppErrorKind::Io, ec.message()});
  auto flag = [](bool on) { return on ? "true" : "false"; };
  // The keys are spelled out a second time here and must match those in json_spec, or saved values
  // would not be read back.
  const std::string text = std::string("{\"enabled\":") + flag(config.enabled) +
                           ",\"use\":" + flag(config.use) +
                           ",\"extraction_enabled\":" + flag(config.extraction_enabled) + "}";
  if (auto written = base::write_atomic(file, base::as_bytes(text)); !written)
    return std::unexpected(AppError{AppErrorKind::Io, written.error().message});
  return {};
}

}  // namespace agent::app
