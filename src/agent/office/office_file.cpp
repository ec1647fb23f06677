#include "agent/office/office_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"

namespace agent::office::office_file_detail {

// The one counter of temporary names for every office writing tool of the process.
std::atomic<std::uint64_t> g_office_temp_counter{0};

// Names taken before giving up when every one of them is already there.
constexpr int kCreateAttempts = 1000;

std::unexpected<OfficeWriteError> failure(OfficeWriteStep step, int code) {
  return std::unexpected(OfficeWriteError{step, base::os_error_text(code)});
}

// The temporary file, removed unless a rename handed it over.
class OfficeTempFile {
 public:
  OfficeTempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~OfficeTempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());  // best effort
  }
  OfficeTempFile(const OfficeTempFile&) = delete;
  OfficeTempFile& operator=(const OfficeTempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  int fd_;
  bool kept_ = false;
};

}  // namespace agent::office::office_file_detail

namespace agent::office {

namespace office_file_d = office_file_detail;

std::filesystem::path office_temp_path(const std::filesystem::path& target) {
  const std::uint64_t n = office_file_d::g_office_temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") name = "file";
  return dir / (".zel-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-" + name);
}

std::expected<void, OfficeWriteError> write_office_file_atomic(const std::filesystem::path& target,
                                                               base::ByteView bytes) {
  // Exclusive creation: a name that others placed in the directory (a file, or a link to one
  // elsewhere) is passed over, never opened.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < office_file_d::kCreateAttempts; ++attempt) {
    temp = office_temp_path(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return office_file_d::failure(OfficeWriteStep::Create, errno);
  office_file_d::OfficeTempFile file(std::move(temp), fd);

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return office_file_d::failure(OfficeWriteStep::Write, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd()) != 0) return office_file_d::failure(OfficeWriteStep::Write, errno);
  if (file.close() != 0) return office_file_d::failure(OfficeWriteStep::Write, errno);

  if (::rename(file.path().c_str(), target.c_str()) != 0)
    return office_file_d::failure(OfficeWriteStep::Rename, errno);
  file.keep();
  return {};
}

ToolOutput office_error_result(std::string message) { return json_error(std::move(message)); }

std::string office_path_text(const std::filesystem::path& path) {
  return base::lossy_utf8(base::as_bytes(path.native()));
}

}  // namespace agent::office
