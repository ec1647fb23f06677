// The vault description kept in vault.json: key-derivation parameters, the password verifier, the
// wrapped vault key and, once a recovery code exists, the vault key wrapped under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::vault {

struct Kdf {
  std::string alg;
  std::uint32_t m = 0;  // memory in KiB
  std::uint32_t t = 0;  // passes
  std::uint32_t p = 0;  // lanes
  base::Bytes salt;
  bool operator==(const Kdf&) const = default;
};

struct VaultMeta {
  std::uint32_t version = 0;
  Kdf kdf;
  base::Bytes verifier;
  base::Bytes wrapped_vk;
  std::optional<base::Bytes> recovery_vk;
  bool operator==(const VaultMeta&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<Kdf>);
const base::json::RecordSpec& json_spec(std::type_identity<VaultMeta>);

base::JsonResult<VaultMeta> decode_vault_meta(base::JsonReader& reader);
base::JsonResult<Kdf> decode_kdf(base::JsonReader& reader);

// A whole vault.json text.
base::JsonResult<VaultMeta> parse_vault_meta(std::string_view text);

// The pretty form written to vault.json: two spaces per level, every member and array element on
// its own line, recovery_vk always present (null when absent).
std::string encode_vault_meta(const VaultMeta& meta);

inline constexpr const char* kNotSetUpText = "尚未设置主口令";

// Reads vault.json of `data_dir`: "尚未设置主口令" when the file cannot be read as UTF-8 text, the
// JSON reader's text when it does not parse.
base::Result<VaultMeta> vault_meta_load(const std::filesystem::path& data_dir);

// Replaces vault.json of `data_dir` durably. The caller holds the VaultFileLock.
base::Status vault_meta_save(const std::filesystem::path& data_dir, const VaultMeta& meta);

}  // namespace app::vault
