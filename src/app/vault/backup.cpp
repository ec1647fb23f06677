/*
 * Packs the identity seeds that open with the vault key into one base64 text sealed under a
 * password, and stores the seeds of such a text back as identity files. Export gathers the seeds,
 * encodes them as JSON, seals that and puts the version and the salt in front; import takes the
 * same steps backwards. Both sides must use the same header layout and the same key derivation
 * costs, as the text does not record the costs. The JSON and the seed lists are wiped once they
 * have been used.
 */
#include "app/vault/backup.hpp"

#include <system_error>

#include "app/vault/identity_store.hpp"
#include "app/vault/vault.hpp"
#include "app/vault/vault_storage.hpp"
#include "base/encoding.hpp"
#include "base/json_record.hpp"
#include "crypto/random.hpp"

namespace app::vault {

namespace backup_detail {

constexpr std::uint8_t kBackupVersion = 1;
// One version byte and the 16-byte salt make 17, the offset at which the sealed list begins.
constexpr std::size_t kHeaderSize = 1 + kSaltSize;
constexpr std::size_t kMinBackupSize = 40;  // anything this short cannot hold a sealed list

// The result is a view into `text`, so it must not outlive it. For " AQ==\n" first is 1 and last
// is 4, which leaves the 4 characters "AQ=="; a text of nothing but spaces gives an empty view.
std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace backup_detail

const base::json::RecordSpec& json_spec(std::type_identity<BackupSeed>) {
  namespace json = base::json;
  // Built on the first call and kept, so the returned reference stays valid. The keys "pk" and
  // "seed" are part of the backup format: with other names, backups already written no longer
  // parse.
  static const json::RecordSpec spec =
      json::record<BackupSeed>("BackupSeed", {
                                                 json::field("pk", &BackupSeed::pk),
                                                 json::field("seed", &BackupSeed::seed),
                                             });
  return spec;
}

std::string encode_backup_list(const std::vector<BackupSeed>& list) { return base::json::encode(list); }

base::JsonResult<std::vector<BackupSeed>> parse_backup_list(base::ByteView bytes) {
  return base::json::parse_bytes<std::vector<BackupSeed>>(bytes);
}

base::Result<std::string> vault_export_backup(const std::filesystem::path& data_dir,
                                              const crypto::SecretKey& vault_key, std::string_view password) {
  std::vector<BackupSeed> list;
  // A missing identities directory sets ec, the loop does not run, and the empty list below
  // answers kNothingToExportText.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir / kIdentitiesDirName, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_identity_file_name(name)) continue;
    auto sealed = read_whole_file(it->path());
    if (!sealed) continue;
    auto seed = open_identity_seed(vault_key, *sealed);
    if (!seed) continue;  // a damaged file is left out, not fatal
    // The first 64 characters of the file name become pk; vault_import_backup works from the seed
    // alone.
    list.push_back(BackupSeed{name.substr(0, 64), base::Bytes(seed->view().begin(), seed->view().end())});
  }
  if (list.empty()) return base::fail(kNothingToExportText);
  std::string plain = encode_backup_list(list);
  // From here on only `plain` carries the exported list, and it is wiped on both ways out below.
  for (auto& entry : list) crypto::wipe(entry.seed);

  const base::Bytes salt = crypto::random_bytes(kSaltSize);
  auto backup_key = derive_password_key(password, salt, kKdfMemoryKib, kKdfPasses, kKdfLanes);
  if (!backup_key) {
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size()));
    return std::unexpected(backup_key.error());
  }
  auto sealed = vault_seal(*backup_key, base::as_bytes(plain));
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size()));
  if (!sealed) return std::unexpected(sealed.error());
  base::Bytes out;
  out.reserve(backup_detail::kHeaderSize + sealed->size());
  out.push_back(backup_detail::kBackupVersion);
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return base::base64_encode(out);
}

base::Result<std::size_t> vault_import_backup(const std::filesystem::path& data_dir,
                                              const crypto::SecretKey& vault_key, std::string_view text,
                                              std::string_view password) {
  auto bytes = base::base64_decode(backup_detail::trim_ascii_space(text));
  if (!bytes) return base::fail(kBackupFormatText, base::ErrorKind::Parse);
  // At least 41 bytes remain after this check, so reading the version byte, the salt at 1 to 16
  // and the sealed part from 17 on stays within the data.
  if (bytes->size() <= backup_detail::kMinBackupSize)
    return base::fail(kBackupShortText, base::ErrorKind::Parse);
  if ((*bytes)[0] != backup_detail::kBackupVersion)
    return base::fail(kBackupVersionText, base::ErrorKind::Parse);
  const base::ByteView all(*bytes);
  auto backup_key =
      derive_password_key(password, all.subspan(1, kSaltSize), kKdfMemoryKib, kKdfPasses, kKdfLanes);
  if (!backup_key) return std::unexpected(backup_key.error());
  auto plain = vault_open(*backup_key, all.subspan(backup_detail::kHeaderSize));
  // A wrong password and altered data both show up as a failed opening, hence one text for the
  // two.
  if (!plain) return base::fail(kBackupOpenText, base::ErrorKind::Parse);
  auto list = parse_backup_list(*plain);
  crypto::wipe(*plain);
  if (!list) return std::unexpected(base::to_error(list.error()));

  std::size_t written = 0;
  // Starts out as success, so a list without a usable seed answers 0 and no error.
  base::Status outcome;
  auto dir = data_dir / kIdentitiesDirName;
  if (auto made = make_directories(dir); !made) {
    outcome = made;
  } else {
    for (auto& entry : *list) {
      // A seed of another length is passed over and not counted; the rest are still stored.
      if (entry.seed.size() != crypto::kKeySize) continue;
      outcome = store_identity_seed(vault_key, dir, entry.seed);
      // The first failed write ends the import with an error; files stored before it stay in
      // place.
      if (!outcome) break;
      ++written;
    }
  }
  // Runs before the outcome is looked at, so the seeds are wiped after a failure too.
  for (auto& entry : *list) crypto::wipe(entry.seed);
  if (!outcome) return std::unexpected(outcome.error());
  return written;
}

}  // namespace app::vault
