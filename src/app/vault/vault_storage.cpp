#include "app/vault/vault_storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "base/unique_fd.hpp"

namespace app::vault {

namespace vault_storage_detail {

base::Error io_error(int code) { return base::os_error(code); }

// Makes a rename inside `dir` durable.
base::Status sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error(code));
  return {};
}

}  // namespace vault_storage_detail

base::Status write_file_durably(const std::filesystem::path& path, base::ByteView bytes) {
  using std::filesystem::perms;
  if (auto written = base::write_atomic(path, bytes, perms::owner_read | perms::owner_write); !written) {
    return written;
  }
  return vault_storage_detail::sync_directory(path.parent_path());
}

std::optional<base::Bytes> read_whole_file(const std::filesystem::path& path) {
  auto text = base::read_stored_file(path);
  if (!text || !*text) return std::nullopt;
  const base::ByteView bytes = base::as_bytes(**text);
  return base::Bytes(bytes.begin(), bytes.end());
}

base::Status make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(vault_storage_detail::io_error(ec.value()));
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

void wipe_and_remove(const std::filesystem::path& path) {
  // Only a file of its own at the name is overwritten: a link there is not followed, and a file
  // another name shares (a hard link) keeps its bytes, as does anything that is no regular file
  // (opened without waiting, so that a FIFO cannot hold the caller).
  const base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (fd && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) {
    const std::vector<char> zeros(static_cast<std::size_t>(info.st_size), 0);
    std::size_t done = 0;
    while (done < zeros.size()) {
      const ssize_t n = ::write(fd.get(), zeros.data() + done, zeros.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd.get());
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

base::Result<VaultFileLock> VaultFileLock::acquire(const std::filesystem::path& data_dir) {
  // The data directory is created when it is resolved; make sure of it for the lock file.
  if (auto made = make_directories(data_dir); !made) return std::unexpected(made.error());
  const auto path = data_dir / kVaultLockFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(vault_storage_detail::io_error(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    return std::unexpected(vault_storage_detail::io_error(code));
  }
  return VaultFileLock(fd);
}

VaultFileLock::VaultFileLock(VaultFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

VaultFileLock::~VaultFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

}  // namespace app::vault
