// Password-protected backups of every identity seed: version byte 1, a 16-byte salt and the
// compact JSON list of BackupSeed records sealed under a key derived from the backup password,
// written as standard base64 on one line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::vault {

inline constexpr const char* kNothingToExportText = "没有可导出的身份";
inline constexpr const char* kBackupFormatText = "备份数据格式错误";
inline constexpr const char* kBackupShortText = "备份数据不完整";
inline constexpr const char* kBackupVersionText = "不支持的备份版本";
inline constexpr const char* kBackupOpenText = "备份口令错误或数据损坏";

struct BackupSeed {
  std::string pk;
  base::Bytes seed;
  bool operator==(const BackupSeed&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<BackupSeed>);

// The compact JSON list and its reader (one JSON array of BackupSeed records).
std::string encode_backup_list(const std::vector<BackupSeed>& list);
base::JsonResult<std::vector<BackupSeed>> parse_backup_list(base::ByteView bytes);

// Every identity file of the data directory that opens with the vault key, in one backup text.
base::Result<std::string> vault_export_backup(const std::filesystem::path& data_dir,
                                              const crypto::SecretKey& vault_key, std::string_view password);

// Writes every 32-byte seed of the backup as an identity file under this vault's key; answers the
// number of files written.
base::Result<std::size_t> vault_import_backup(const std::filesystem::path& data_dir,
                                              const crypto::SecretKey& vault_key, std::string_view text,
                                              std::string_view password);

}  // namespace app::vault
