/*
 * Keeps one sealed file per identity id in the devices directory, holding this device's seed and
 * its certificate. ensure_device_key opens that file or, given the identity seed, creates the key,
 * has the identity sign a certificate for it and stores both. A separate mark file records that
 * the device was revoked here: forgetting a device sets it, and storing a device file clears it
 * again. File names are built from the id in lower case, so its letter case does not matter to
 * callers.
 */
#include "app/vault/device_file.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "app/vault/audit_log.hpp"
#include "app/vault/vault.hpp"
#include "app/vault/vault_storage.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/json_record.hpp"
#include "base/utf8.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/signed_payload.hpp"

namespace app::vault {

namespace device_file_detail {

constexpr std::size_t kDeviceFileNameSize = 72;  // 64 hex digits + ".dev.enc"

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A value that is not UTF-8 counts as unset, so device_label goes on to its next source and the
// label stays valid text.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!base::is_valid_utf8(base::as_bytes(text))) return std::nullopt;
  return std::string(text);
}

// Opens in layers: the seal, the JSON record, then the hex seed and the base64 certificate inside
// it. A failure to open the seal passes on the vault's own error, while bad JSON or a bad seed
// answers kDeviceFileDamagedText.
base::Result<DeviceRecord> read_device_record(const crypto::SecretKey& vault_key, base::ByteView sealed) {
  auto plain = vault_open(vault_key, sealed);
  if (!plain) return std::unexpected(plain.error());
  auto stored = base::json::parse_bytes<StoredDevice>(*plain);
  // Wiped before the parse result is looked at, so it also happens when the JSON is bad.
  crypto::wipe(*plain);
  if (!stored) return base::fail(kDeviceFileDamagedText, base::ErrorKind::Parse);
  auto seed_bytes = parse_hex32(stored->seed);
  // The hex text is as secret as the seed itself and is not needed after the line above.
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(stored->seed.data()), stored->seed.size()));
  if (!seed_bytes) return base::fail(kDeviceFileDamagedText, base::ErrorKind::Parse);
  DeviceRecord record{crypto::SecretKey(*seed_bytes), {}};
  crypto::wipe(*seed_bytes);
  auto cert = parse_device_cert(stored->cert);
  if (!cert) return std::unexpected(cert.error());
  record.cert = std::move(*cert);
  return record;
}

std::filesystem::path revoked_mark_path(const std::filesystem::path& data_dir, std::string_view id) {
  return data_dir / kDevicesDirName / (lower_ascii(id) + std::string(kRevokedMarkSuffix));
}

}  // namespace device_file_detail

const base::json::RecordSpec& json_spec(std::type_identity<StoredDevice>) {
  namespace json = base::json;
  // The keys "seed" and "cert" are part of the stored format; renaming one makes existing device
  // files unreadable.
  static const json::RecordSpec spec =
      json::record<StoredDevice>("Stored", {
                                               json::field("seed", &StoredDevice::seed),
                                               json::field("cert", &StoredDevice::cert),
                                           });
  return spec;
}

// Creates the directory when needed, so it serves the paths that write. The functions that only
// look or delete build their path themselves and leave the disk as it is.
base::Result<std::filesystem::path> devices_dir(const std::filesystem::path& data_dir) {
  auto dir = data_dir / kDevicesDirName;
  if (auto made = make_directories(dir); !made) return std::unexpected(made.error());
  return dir;
}

base::Result<std::filesystem::path> device_file_path(const std::filesystem::path& data_dir,
                                                     std::string_view id) {
  auto dir = devices_dir(data_dir);
  if (!dir) return std::unexpected(dir.error());
  return *dir / (device_file_detail::lower_ascii(id) + std::string(kDeviceFileSuffix));
}

base::Result<std::optional<DeviceRecord>> ensure_device_key(
    const std::filesystem::path& data_dir, const crypto::SecretKey& vault_key, std::string_view id,
    const std::optional<crypto::SecretKey>& identity_seed) {
  auto path = device_file_path(data_dir, id);
  if (!path) return std::unexpected(path.error());
  if (auto sealed = read_whole_file(*path)) {
    auto record = device_file_detail::read_device_record(vault_key, *sealed);
    // A file that was read but does not open ends here with an error; going on would replace the
    // stored device key with a new one.
    if (!record) return std::unexpected(record.error());
    return std::optional<DeviceRecord>(std::move(*record));
  }
  // No file and no identity seed to sign with is not an error: the answer is a success holding no
  // record.
  if (!identity_seed) return std::optional<DeviceRecord>();

  const auto device = crypto::Ed25519KeyPair::generate();
  const auto identity = crypto::Ed25519KeyPair::from_seed(*identity_seed);
  // The device has a key pair of its own; the identity key only signs the certificate, whose role
  // is "admin" and whose time is in milliseconds.
  DeviceRecord record{device.seed(),
                      mesh::sign_device_cert(identity, device.public_key(), device_label(), "admin",
                                             static_cast<std::uint64_t>(base::now_unix_millis()))};
  if (auto written = write_device_file(data_dir, vault_key, id, record); !written) {
    return std::unexpected(written.error());
  }
  // Logged only after the file is stored, so a failed write leaves no "device:created" line.
  audit_log_append(data_dir, "device:created");
  return std::optional<DeviceRecord>(std::move(record));
}

base::Status write_device_file(const std::filesystem::path& data_dir, const crypto::SecretKey& vault_key,
                               std::string_view id, const DeviceRecord& record) {
  // The 32-byte seed becomes 64 hex digits, the form parse_hex32 expects when the record is read
  // back.
  StoredDevice stored{base::hex_encode(record.seed.view()), device_cert_base64(record.cert)};
  std::string plain = base::json::encode(stored);
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(stored.seed.data()), stored.seed.size()));
  auto sealed = vault_seal(vault_key, base::as_bytes(plain));
  // Comes before the check of `sealed`, so the plain JSON is wiped whether or not sealing worked.
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size()));
  if (!sealed) return std::unexpected(sealed.error());
  auto path = device_file_path(data_dir, id);
  if (!path) return std::unexpected(path.error());
  if (auto written = write_file_durably(*path, *sealed); !written) return written;
  std::error_code ignored;
  // The mark goes only after the new file is stored; if the write fails, the device still counts
  // as revoked. A mark that does not exist is no error.
  std::filesystem::remove(device_file_detail::revoked_mark_path(data_dir, id), ignored);
  return {};
}

void remove_device_file(const std::filesystem::path& data_dir, std::string_view id) {
  std::error_code ec;
  std::filesystem::remove(
      data_dir / kDevicesDirName / (device_file_detail::lower_ascii(id) + std::string(kDeviceFileSuffix)),
      ec);
}

base::Status forget_revoked_device_file(const std::filesystem::path& data_dir, std::string_view id) {
  remove_device_file(data_dir, id);
  // Called for its effect: the mark can be written even where no devices directory existed before.
  if (auto dir = devices_dir(data_dir); !dir) return std::unexpected(dir.error());
  // The mark is an empty file, since device_revoked_here asks only whether it exists.
  return write_file_durably(device_file_detail::revoked_mark_path(data_dir, id), {});
}

bool device_revoked_here(const std::filesystem::path& data_dir, std::string_view id) {
  return path_exists(device_file_detail::revoked_mark_path(data_dir, id));
}

std::vector<std::string> list_device_file_ids(const std::filesystem::path& data_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir / kDevicesDirName, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A name counts by its length and suffix: of 72 characters the last 8 are ".dev.enc", and the
    // 64 before them are the id. A missing directory gives an empty list.
    if (name.size() == device_file_detail::kDeviceFileNameSize && name.ends_with(kDeviceFileSuffix)) {
      ids.push_back(name.substr(0, 64));
    }
  }
  return ids;
}

bool has_identity_seed(const std::filesystem::path& data_dir, std::string_view id) {
  return path_exists(data_dir / kIdentitiesDirName / (device_file_detail::lower_ascii(id) + ".enc"));
}

// Either file is enough: an identity may be here with its own seed, or with nothing but a device
// key certified by it.
bool identity_present(const std::filesystem::path& data_dir, std::string_view id) {
  return has_identity_seed(data_dir, id) ||
         path_exists(data_dir / kDevicesDirName /
                     (device_file_detail::lower_ascii(id) + std::string(kDeviceFileSuffix)));
}

base::Result<mesh::DeviceCert> parse_device_cert(std::string_view text) {
  // White space around the text is dropped first, so a pasted certificate with a line end still
  // decodes. Bad base64 and bad certificate bytes share one error text. The signature is not
  // checked here.
  auto bytes = base::base64_decode(base::trim_unicode_space(text));
  if (!bytes) return base::fail(kDeviceCertFormatText, base::ErrorKind::Parse);
  auto cert = mesh::decode_device_cert(*bytes);
  if (!cert) return base::fail(kDeviceCertFormatText, base::ErrorKind::Parse);
  return std::move(*cert);
}

std::string device_cert_base64(const mesh::DeviceCert& cert) {
  return base::base64_encode(mesh::encode_device_cert(cert));
}

// Signs for a device whose public key is handed in, and returns the certificate without storing
// it.
mesh::DeviceCert issue_device_cert(const crypto::SecretKey& identity_seed, const crypto::PublicKey& device,
                                   std::string_view label, bool admin) {
  const auto identity = crypto::Ed25519KeyPair::from_seed(identity_seed);
  return mesh::sign_device_cert(identity, device, label, admin ? "admin" : "member",
                                static_cast<std::uint64_t>(base::now_unix_millis()));
}

std::string device_label() {
  if (auto name = device_file_detail::env_text("COMPUTERNAME")) return *name;
  if (auto name = device_file_detail::env_text("HOSTNAME")) return *name;
  char host[256] = {};
  // One byte less than the buffer is offered, so the zero at the end of `host` stays even when the
  // name fills the rest.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "linux";
}

base::Result<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text) {
  const std::string_view digits = base::trim_unicode_space(text);
  // Counted after trimming. Exactly 64 digits decode to 32 bytes, which is what lets the copy
  // below fill `out` without running past it.
  if (digits.size() != 64) return base::fail(kHexLengthText, base::ErrorKind::InvalidInput);
  auto bytes = base::hex_decode(digits);
  if (!bytes) return base::fail(kNotHexText, base::ErrorKind::InvalidInput);
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  crypto::wipe(*bytes);
  return out;
}

}  // namespace app::vault
