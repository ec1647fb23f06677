// This machine's device key and certificate for each identity it serves, sealed under the vault
// key in devices/<id>.dev.enc, and the certificate and hex helpers that pairing shares.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"
#include "mesh/records.hpp"

namespace app::vault {

inline constexpr const char* kDeviceFileDamagedText = "设备密钥文件损坏";
inline constexpr const char* kDeviceCertFormatText = "设备证书格式错误";
inline constexpr const char* kHexLengthText = "长度应为 64 个十六进制字符";
inline constexpr const char* kNotHexText = "不是十六进制";
inline constexpr std::string_view kDeviceFileSuffix = ".dev.enc";
// Left beside the removed device file when the home node refused this device as revoked, so that
// a later log-in without the identity's seed still says so (a missing device file alone reads as
// an identity that is gone). A new device file for the identity takes it away.
inline constexpr std::string_view kRevokedMarkSuffix = ".revoked";

// The device's seed with its certificate; the device id is the seed's public key.
struct DeviceRecord {
  crypto::SecretKey seed;
  mesh::DeviceCert cert;
};

// The JSON sealed in a device file: the seed as 64 lower-case hex digits, the certificate text.
struct StoredDevice {
  std::string seed;
  std::string cert;
  bool operator==(const StoredDevice&) const = default;
};
const base::json::RecordSpec& json_spec(std::type_identity<StoredDevice>);

base::Result<std::filesystem::path> devices_dir(const std::filesystem::path& data_dir);
base::Result<std::filesystem::path> device_file_path(const std::filesystem::path& data_dir,
                                                     std::string_view id);

// The device record of the identity from its file; without a file, a new admin device signed with
// `identity_seed` (audit "device:created"), or nothing when no seed is given.
base::Result<std::optional<DeviceRecord>> ensure_device_key(
    const std::filesystem::path& data_dir, const crypto::SecretKey& vault_key, std::string_view id,
    const std::optional<crypto::SecretKey>& identity_seed);

base::Status write_device_file(const std::filesystem::path& data_dir, const crypto::SecretKey& vault_key,
                               std::string_view id, const DeviceRecord& record);
void remove_device_file(const std::filesystem::path& data_dir, std::string_view id);
// The node refused this machine's device of `id` as revoked: its device file goes and the mark
// stays. Fails only when the mark cannot be written.
base::Status forget_revoked_device_file(const std::filesystem::path& data_dir, std::string_view id);
// True while this machine's device of `id` stands refused as revoked and no new device file has
// been written for it since.
bool device_revoked_here(const std::filesystem::path& data_dir, std::string_view id);
std::vector<std::string> list_device_file_ids(const std::filesystem::path& data_dir);
bool has_identity_seed(const std::filesystem::path& data_dir, std::string_view id);
bool identity_present(const std::filesystem::path& data_dir, std::string_view id);

base::Result<mesh::DeviceCert> parse_device_cert(std::string_view text);
std::string device_cert_base64(const mesh::DeviceCert& cert);
mesh::DeviceCert issue_device_cert(const crypto::SecretKey& identity_seed, const crypto::PublicKey& device,
                                   std::string_view label, bool admin);

// This installation's label, for its own device certificate and for its pairing requests:
// COMPUTERNAME, else HOSTNAME, each when set and valid UTF-8 and then as it stands (an empty value
// included), else the machine's host name, else "linux".
std::string device_label();

// 64 hex digits (either case, white space around allowed) as 32 bytes.
base::Result<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text);

}  // namespace app::vault
