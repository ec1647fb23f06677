/*
 * Finds the key of a vault that was moved aside and uses it to bring files sealed under that key
 * over to the current one. The code's entropy is tried against the set-aside vaults until one
 * yields its vault key; then the identity files, device files and extra folders are gathered into
 * one list and each file is tested and, if needed, rewritten. The set-aside vaults are only read.
 * A run that stops halfway can be repeated, because files already converted are recognised by
 * opening with the current key.
 */
#include "app/vault/set_aside_recovery.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/vault/bip39.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/device_key.hpp"
#include "app/vault/identity_store.hpp"
#include "app/vault/recovery.hpp"
#include "app/vault/vault.hpp"
#include "app/vault/vault_meta.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"

namespace app::vault {

base::Result<std::vector<std::filesystem::path>> set_aside_vaults(const std::filesystem::path& data_dir) {
  const std::string prefix = kLegacyVaultPrefix;
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string digits = name.substr(prefix.size());
    // At most 19 digits, since the largest such number, 9999999999999999999, still fits 64 bits
    // (maximum 18446744073709551615), so stoull cannot overflow and throw. A suffix such as
    // "1700000000000" passes; "12a" or an empty one is skipped.
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    found.emplace_back(std::stoull(digits), it->path());
  }
  // A listing cut short says nothing of the names it did not reach.
  if (ec)
    return base::fail("无法列出数据目录中的旧保险库：" + base::error_code_text(ec), base::ErrorKind::Io);
  // Compared as numbers: 1000 comes before 999, which a descending sort of the names would
  // reverse.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::filesystem::path> out;
  for (auto& [ms, path] : found) out.push_back(std::move(path));
  return out;
}

namespace set_aside_recovery_detail {

constexpr base::Logger kLog{"quorvel_app_lib::vault"};

// The old vault key from the first set-aside vault whose recovery copy opens with `entropy`.
base::Result<crypto::SecretKey> old_vault_key(const std::filesystem::path& data_dir,
                                              const crypto::SecretKey& entropy) {
  // Separates the two failures at the end: no set-aside vault with a readable recovery copy, or at
  // least one that did not yield a key with this code.
  bool any_recovery = false;
  auto listed = set_aside_vaults(data_dir);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& path : *listed) {
    auto bytes = read_whole_file(path);
    // One unreadable or unparsable vault does not end the search; an older one may still match.
    if (!bytes) continue;
    auto meta = parse_vault_meta(base::as_text(*bytes));
    if (!meta || !meta->recovery_vk) continue;
    any_recovery = true;
    auto plain = vault_open(entropy, *meta->recovery_vk);
    if (!plain) continue;
    auto key = crypto::SecretKey::from_bytes(*plain);
    crypto::wipe(*plain);
    if (!key) continue;
    kLog.info("recovery code opens a set-aside vault", {{"file", path.filename().string()}});
    return std::move(*key);
  }
  return base::fail(any_recovery ? kSetAsideMismatchText : kNoSetAsideVaultText);
}

// Seals the file at `path` again under `current` when it opens only with `old`. True when it did.
base::Result<bool> reseal(const std::filesystem::path& path, const crypto::SecretKey& old,
                          const crypto::SecretKey& current) {
  auto sealed = read_whole_file(path);
  if (!sealed) return false;
  // The current key is tried first, so a file already under it is neither rewritten nor counted.
  if (auto plain = vault_open(current, *sealed)) {
    crypto::wipe(*plain);
    return false;
  }
  auto plain = vault_open(old, *sealed);
  // A file that opens with neither key is left untouched and is no error; it may belong to yet
  // another vault.
  if (!plain) return false;
  auto again = vault_seal(current, *plain);
  crypto::wipe(*plain);
  if (!again) return std::unexpected(again.error());
  if (auto written = write_file_durably(path, *again); !written) return std::unexpected(written.error());
  return true;
}

// The files of `dir` whose names `wanted` accepts.
std::vector<std::filesystem::path> files_of(const std::filesystem::path& dir,
                                            bool (*wanted)(std::string_view)) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list. The sort below makes the order independent
  // of the directory listing.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (wanted(it->path().filename().string())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_device_file_name(std::string_view name) { return name.ends_with(kDeviceFileSuffix); }

}  // namespace set_aside_recovery_detail

base::Result<std::size_t> recover_set_aside_vault(
    const VaultFileLock& /*held*/, const std::filesystem::path& data_dir, std::string_view code,
    const crypto::SecretKey& vault_key, const std::vector<std::filesystem::path>& sealed_elsewhere) {
  namespace d = set_aside_recovery_detail;
  auto entropy_bytes = bip39_entropy(code);
  if (!entropy_bytes) return base::fail(kRecoveryInvalidText, base::ErrorKind::InvalidInput);
  auto entropy = crypto::SecretKey::from_bytes(*entropy_bytes);
  crypto::wipe(*entropy_bytes);
  if (!entropy) return base::fail(kRecoveryLengthText, base::ErrorKind::InvalidInput);
  auto old = d::old_vault_key(data_dir, *entropy);
  // The code's key is needed only to open the old vault key, so it is dropped before the file work
  // starts.
  entropy.reset();
  if (!old) return std::unexpected(old.error());

  std::vector<std::filesystem::path> files;
  if (auto ids = identities_dir(data_dir)) files = d::files_of(*ids, &is_identity_file_name);
  if (auto devices = devices_dir(data_dir)) {
    for (auto& path : d::files_of(*devices, &d::is_device_file_name)) files.push_back(std::move(path));
  }
  for (const auto& dir : sealed_elsewhere) {
    for (auto& path : d::files_of(dir, [](std::string_view name) { return name.ends_with(".enc"); }))
      files.push_back(std::move(path));
  }
  std::size_t sealed_again = 0;
  for (const auto& path : files) {
    auto done = d::reseal(path, *old, vault_key);
    // The first failed seal or write ends the run, but earlier files stay converted. With five old
    // files and a failure at the third, a successful second run skips the first two and answers 3,
    // not 5.
    if (!done) return std::unexpected(done.error());
    if (*done) ++sealed_again;
  }
  return sealed_again;
}

}  // namespace app::vault
