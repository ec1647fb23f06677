// Where the vault keeps its files in the data directory, and the file operations they share:
// owner-only atomic replace that is durable before it returns, lenient reads, and the lock that
// serialises every writer of the vault description.
#pragma once

#include <filesystem>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace app::vault {

inline constexpr const char* kVaultFileName = "vault.json";
inline constexpr const char* kIdentitiesDirName = "identities";
inline constexpr const char* kDevicesDirName = "devices";
inline constexpr const char* kAuditLogName = "audit.log";
inline constexpr const char* kDeviceKeyFileName = "device.key";
inline constexpr const char* kLegacyIdentityFileName = "quorvel.identity";
inline constexpr const char* kVaultLockFileName = ".vault.lock";

// Replaces `path` with `bytes` (mode 0600) through a temporary file, then syncs the directory so
// that the new name survives a crash. A reader sees the old or the whole new content, never a mix.
base::Status write_file_durably(const std::filesystem::path& path, base::ByteView bytes);

// The whole content of a regular file, or nothing when it cannot be read.
std::optional<base::Bytes> read_whole_file(const std::filesystem::path& path);

// Creates `dir` with all missing parents; the failure is the system's text.
base::Status make_directories(const std::filesystem::path& dir);

// True when something (file or directory) exists at `path`; false on any failure.
bool path_exists(const std::filesystem::path& path);

// Overwrites a file with zeros over its whole length, then deletes it; failures are ignored. A
// link at `path` is removed, never followed, and a file that has other names is only unlinked.
void wipe_and_remove(const std::filesystem::path& path);

// Exclusive lock over the vault description of one data directory, across threads and processes
// (flock on a lock file beside it). Held by every writer of vault.json for its whole
// read-modify-write, so that no writer's result is silently replaced by another's.
class VaultFileLock {
 public:
  static base::Result<VaultFileLock> acquire(const std::filesystem::path& data_dir);
  VaultFileLock(VaultFileLock&& other) noexcept;
  VaultFileLock& operator=(VaultFileLock&&) = delete;
  VaultFileLock(const VaultFileLock&) = delete;
  ~VaultFileLock();

 private:
  explicit VaultFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace app::vault
