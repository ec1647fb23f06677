// The models directory, "llm_models" in the application data directory, and the files each
// served model keeps there under its local id:
//   <localId>.json       the record (stored form)
//   <localId>.seed.enc   the model's identity seed, sealed under the vault key
//   <localId>.key.enc    the upstream API key, sealed the same way
//   <localId>.run/       the gateway's run directory: gateway.toml, seed.hex, avatar.uri,
//                        gateway.pid, gateway.log
// A local id names files, so only 32 hexadecimal digits are accepted as one; every other
// name is refused ("非法模型 ID") or, in a listing, passed over.
//
// Blocking file I/O throughout; failures are the system's error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/llm/model_share.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace app::llm {

inline constexpr const char* kModelsDirName = "llm_models";
inline constexpr const char* kBadLocalIdText = "非法模型 ID";
inline constexpr std::size_t kLocalIdDigits = 32;

inline constexpr const char* kGatewayConfigName = "gateway.toml";
inline constexpr const char* kGatewaySeedName = "seed.hex";
inline constexpr const char* kGatewayAvatarName = "avatar.uri";
inline constexpr const char* kGatewayPidName = "gateway.pid";
inline constexpr const char* kGatewayLogName = "gateway.log";
// Written by the gateway: whether it serves, or why not yet (gateway_state.hpp).
inline constexpr const char* kGatewayStateName = "gateway.state";

// Resolves the application data directory for the models directory.
using DataDirFn = std::function<base::Result<std::filesystem::path>()>;

// True for exactly 32 hexadecimal digits (either case).
bool is_local_id(std::string_view text);
// Nothing for a local id, else "非法模型 ID".
base::Status check_local_id(std::string_view text);
// The local id named by a directory entry "<localId>.json", or nothing.
std::optional<std::string> local_id_of_record_file(std::string_view file_name);

// "llm_models" in the data directory, created with its parents when missing.
base::Result<std::filesystem::path> llm_model_dir(const DataDirFn& data_dir);

std::filesystem::path record_path(const std::filesystem::path& models_dir, std::string_view local_id);
std::filesystem::path seed_path(const std::filesystem::path& models_dir, std::string_view local_id);
std::filesystem::path key_path(const std::filesystem::path& models_dir, std::string_view local_id);
std::filesystem::path run_dir(const std::filesystem::path& models_dir, std::string_view local_id);

// The most a model's record and a gateway's pid file are read to: both are small records.
inline constexpr std::size_t kModelRecordLimit = std::size_t{1} << 20;
inline constexpr std::size_t kPidFileLimit = 4096;

// The whole content of a regular file of at most `limit` bytes (opened without blocking): a
// missing one fails as ErrorKind::NotFound, one that is no regular file or is longer as
// base::read_stored_file says, else the system's error text.
base::Result<std::string> read_file_text(const std::filesystem::path& path, std::size_t limit);
// True when something exists at `path` (false on any failure).
bool file_exists(const std::filesystem::path& path);

// The record "<localId>.json": the system's text when it cannot be read, the reader's message
// (with line and column) when it does not parse.
base::Result<ModelShare> read_model_share(const std::filesystem::path& models_dir, std::string_view local_id);
// Stores the record under its local id by atomic replace.
base::Status save_model_share(const std::filesystem::path& models_dir, const ModelShare& share);

// The local ids of the records in the models directory, in listing order; empty when the
// directory cannot be listed.
std::vector<std::string> list_model_ids(const std::filesystem::path& models_dir);

// gateway.pid: {"pid":N,"startedMs":T}. Writing and removing are best effort.
void write_gateway_pid(const std::filesystem::path& models_dir, std::string_view local_id, std::uint32_t pid);
void remove_gateway_pid(const std::filesystem::path& models_dir, std::string_view local_id);
// The process id of gateway.pid when its "pid" is a non-negative integer; nothing when the file
// is missing, unreadable or not JSON, or its "pid" is anything else (the file then stays).
struct PidFileRead {
  bool readable = false;             // read and parsed, with a "pid" member
  std::optional<std::uint64_t> pid;  // a non-negative integer
};
PidFileRead read_gateway_pid(const std::filesystem::path& models_dir, std::string_view local_id);

// Deletes seed.hex of the run directory: the seed lies there in clear only until the starting
// gateway has read it (the gateway removes the file itself; a stop or a failed start removes what
// is left).
void remove_gateway_seed(const std::filesystem::path& models_dir, std::string_view local_id);

// The last `max_chars` characters of a text file, read from its end only. Bytes that are not
// UTF-8 become U+FFFD; a character cut by the start of the read part is dropped. Empty when the
// file cannot be read.
std::string read_log_tail(const std::filesystem::path& path, std::size_t max_chars);

}  // namespace app::llm
