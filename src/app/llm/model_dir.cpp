#include "app/llm/model_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/state/app_state.hpp"
#include "base/atomic_file.hpp"
#include "base/json_reader.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"

namespace app::llm {

namespace model_dir_detail {

constexpr std::string_view kRecordSuffix = ".json";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::filesystem::path named(const std::filesystem::path& dir, std::string_view local_id,
                            std::string_view suffix) {
  std::string name(local_id);
  name += suffix;
  return dir / name;
}

// Counts the code points of valid UTF-8 text.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace model_dir_detail

namespace mdd = model_dir_detail;

bool is_local_id(std::string_view text) {
  return text.size() == kLocalIdDigits && std::all_of(text.begin(), text.end(), mdd::is_hex_digit);
}

base::Status check_local_id(std::string_view text) {
  if (!is_local_id(text)) return base::fail(kBadLocalIdText, base::ErrorKind::InvalidInput);
  return {};
}

std::optional<std::string> local_id_of_record_file(std::string_view file_name) {
  if (!file_name.ends_with(mdd::kRecordSuffix)) return std::nullopt;
  const std::string_view id = file_name.substr(0, file_name.size() - mdd::kRecordSuffix.size());
  if (!is_local_id(id)) return std::nullopt;
  return std::string(id);
}

base::Result<std::filesystem::path> llm_model_dir(const DataDirFn& data_dir) {
  auto root = data_dir();
  if (!root) return base::fail(std::move(root.error()));
  const auto dir = *root / kModelsDirName;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::os_error(ec.value()));
  return dir;
}

std::filesystem::path record_path(const std::filesystem::path& models_dir, std::string_view local_id) {
  return mdd::named(models_dir, local_id, ".json");
}
std::filesystem::path seed_path(const std::filesystem::path& models_dir, std::string_view local_id) {
  return mdd::named(models_dir, local_id, ".seed.enc");
}
std::filesystem::path key_path(const std::filesystem::path& models_dir, std::string_view local_id) {
  return mdd::named(models_dir, local_id, ".key.enc");
}
std::filesystem::path run_dir(const std::filesystem::path& models_dir, std::string_view local_id) {
  return mdd::named(models_dir, local_id, ".run");
}

base::Result<std::string> read_file_text(const std::filesystem::path& path, std::size_t limit) {
  auto text = base::read_stored_file(path, limit);
  if (!text) return base::fail(std::move(text.error()));
  if (!*text) return base::fail(base::os_error_text(ENOENT), base::ErrorKind::NotFound);
  return std::move(**text);
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

base::Result<ModelShare> read_model_share(const std::filesystem::path& models_dir,
                                          std::string_view local_id) {
  auto text = read_file_text(record_path(models_dir, local_id), kModelRecordLimit);
  if (!text) return base::fail(std::move(text.error()));
  auto share = parse_model_share(*text);
  if (!share) return base::fail(base::to_error(share.error()));
  return std::move(*share);
}

base::Status save_model_share(const std::filesystem::path& models_dir, const ModelShare& share) {
  const std::string text = encode_model_share_stored(share);
  return base::write_atomic(record_path(models_dir, share.local_id), base::as_bytes(text));
}

std::vector<std::string> list_model_ids(const std::filesystem::path& models_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(models_dir, ec);
  if (ec) return ids;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto id = local_id_of_record_file(it->path().filename().string())) ids.push_back(std::move(*id));
  }
  return ids;
}

void write_gateway_pid(const std::filesystem::path& models_dir, std::string_view local_id,
                       std::uint32_t pid) {
  const std::string text =
      "{\"pid\":" + std::to_string(pid) + ",\"startedMs\":" + std::to_string(state::now_ms()) + "}";
  (void)base::write_atomic(run_dir(models_dir, local_id) / kGatewayPidName, base::as_bytes(text));
}

void remove_gateway_pid(const std::filesystem::path& models_dir, std::string_view local_id) {
  std::error_code ec;
  std::filesystem::remove(run_dir(models_dir, local_id) / kGatewayPidName, ec);
}

PidFileRead read_gateway_pid(const std::filesystem::path& models_dir, std::string_view local_id) {
  PidFileRead out;
  auto text = read_file_text(run_dir(models_dir, local_id) / kGatewayPidName, kPidFileLimit);
  if (!text) return out;
  base::Json value;
  base::JsonReader reader(*text);
  if (!reader.read_value(value) || !reader.finish() || !value.is_object()) return out;
  const auto pid = value.find("pid");
  if (pid == value.end()) return out;
  out.readable = true;
  if (pid->is_number_unsigned()) out.pid = pid->get<std::uint64_t>();
  return out;
}

void remove_gateway_seed(const std::filesystem::path& models_dir, std::string_view local_id) {
  std::error_code ec;
  std::filesystem::remove(run_dir(models_dir, local_id) / kGatewaySeedName, ec);
}

std::string read_log_tail(const std::filesystem::path& path, std::size_t max_chars) {
  auto file = base::open_regular_file(path);
  if (!file) return {};
  // A character takes at most 4 bytes; a replaced byte counts as one character.
  const std::uint64_t want = static_cast<std::uint64_t>(max_chars) * 4;
  const std::uint64_t start = file->size > want ? file->size - want : 0;
  auto read = base::read_file_range(file->fd.get(), start, static_cast<std::size_t>(file->size - start));
  if (!read) return {};
  const base::ByteView bytes = base::as_bytes(*read);
  std::size_t skip = 0;
  if (start > 0) {
    // The read began inside the file: continuation bytes of a character cut there go.
    while (skip < bytes.size() && skip < 3 && (bytes[skip] & 0xC0) == 0x80) ++skip;
  }
  std::string text = base::lossy_utf8(base::ByteView(bytes).subspan(skip));
  std::size_t chars = mdd::char_count(text);
  std::size_t cut = 0;
  while (chars > max_chars && cut < text.size()) {
    ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    --chars;
  }
  return text.substr(cut);
}

}  // namespace app::llm
