/*
 * Replaces a file by filling a temporary sibling, flushing and closing it, then renaming it over
 * the target. write_atomic does this in one call through replace_file, where a guard unlinks the
 * temporary file on failure; AtomicFileWriter spreads the same steps over create, write and
 * commit, with discard as its clean-up. Both put the process id and a ticket from a shared counter
 * into the temporary name. remove_stale_temporaries reads that id back from names found on disk
 * and deletes leftovers whose process no longer runs.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"

namespace base::atomic_file_detail {

std::atomic<std::uint64_t> g_ticket_counter{0};

// Names tried by an exclusive replace before it gives up, when each one is already taken.
constexpr int kExclusiveAttempts = 1000;

std::unexpected<Error> io_failure(int code) { return fail(os_error(code)); }

// Writes all of `bytes` to `fd`; the errno of a failure, else 0.
int write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: if 4 of 10 are accepted, the next round offers the
    // remaining 6 from offset 4.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Removes the temporary file unless it was handed over by a successful rename.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    fd_.reset();
    if (!released_) ::unlink(path_.c_str());  // best effort; the result is ignored
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  void set_fd(int fd) { fd_ = UniqueFd(fd); }
  // Ownership is given up before the close, so the destructor does not close the same number again
  // even when this close reports an error.
  int close_fd() { return ::close(fd_.release()); }
  void release() { released_ = true; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool released_ = false;
};

}  // namespace base::atomic_file_detail

namespace base {

namespace atomic_file_detail {

// Relaxed order is enough: tickets must only differ from each other, and no other data is
// published through the counter.
std::uint64_t take_ticket() { return g_ticket_counter.fetch_add(1, std::memory_order_relaxed); }

std::filesystem::path temp_path_for(const std::filesystem::path& target, std::uint64_t pid,
                                    std::uint64_t ticket, TempNaming naming) {
  // Lexical split: trailing slashes do not count, as they do not name another file.
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The temporary file shares the target's directory, which lets the later rename stay within one
  // file system. For "/etc/app.conf/" with pid 42 and ticket 7 the settings naming gives
  // "/etc/.app.conf.42.7.tmp"; for "/" it gives "/.data.42.7.tmp".
  const auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  std::string dir;
  if (slash == std::string::npos) {
    dir.clear();  // bare file name: relative to the current directory, like the target
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir = text.substr(0, slash);
  }
  // A root, "." or ".." names no file of its own.
  const bool tool = naming == TempNaming::Tool;
  if (name.empty() || name == "." || name == "..") name = tool ? "file" : "data";
  name = base::lossy_utf8(as_bytes(name));
  const std::string temp_name =
      tool ? ".zel-tmp-" + std::to_string(pid) + "-" + std::to_string(ticket) + "-" + name
           : "." + name + "." + std::to_string(pid) + "." + std::to_string(ticket) + ".tmp";
  return dir.empty() ? std::filesystem::path(temp_name) : std::filesystem::path(dir) / temp_name;
}

bool all_digits(std::string_view text) {
  // Nineteen digits always fit in 64 bits unsigned, while twenty may not, so the std::stoull in
  // settings_temp_pid cannot go out of range.
  if (text.empty() || text.size() > 19) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> settings_temp_pid(std::string_view file_name) {
  // "." name "." pid "." ticket ".tmp", the name not empty.
  constexpr std::string_view kSuffix = ".tmp";
  if (!file_name.starts_with('.') || !file_name.ends_with(kSuffix)) return std::nullopt;
  // For the bare name ".tmp" the length wraps round to the largest value, substr then yields
  // "tmp", and the search for a dot rejects it.
  std::string_view rest = file_name.substr(1, file_name.size() - 1 - kSuffix.size());
  // Parsed from the right because the name part may hold dots itself: ".app.conf.42.7.tmp" leaves
  // "app.conf.42.7", whose last dot splits off ticket 7 and the one before it pid 42.
  const auto ticket_dot = rest.rfind('.');
  if (ticket_dot == std::string_view::npos || !all_digits(rest.substr(ticket_dot + 1))) return std::nullopt;
  rest = rest.substr(0, ticket_dot);
  const auto pid_dot = rest.rfind('.');
  // A dot at position 0 means the name part is empty, as in "..42.7.tmp".
  if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
  const std::string_view pid = rest.substr(pid_dot + 1);
  if (!all_digits(pid)) return std::nullopt;
  return std::stoull(std::string(pid));
}

// Whether `pid` names a process that runs now (one of another user's counts as running).
bool process_alive(std::uint64_t pid) {
  // kill() treats 0 and negative ids as process groups, so 0 and values that do not fit a positive
  // pid_t are ruled out first.
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  // Signal 0 delivers nothing and only checks that the process exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A folder by its device and inode.
using FolderId = std::pair<dev_t, ino_t>;

std::size_t sweep_stale(const std::filesystem::path& dir, int depth, std::uint64_t own_pid,
                        const std::vector<FolderId>& keep_out) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // An error while opening or advancing ends the walk of this folder quietly; what was removed so
  // far still counts.
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat looks at a link itself, so a link to a folder is not descended into, but is judged by
    // its name like a file.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // With depth 0 only the entries directly in dir are examined; each level below uses up one.
      if (depth > 0 && std::ranges::find(keep_out, FolderId{st.st_dev, st.st_ino}) == keep_out.end())
        removed += sweep_stale(it->path(), depth - 1, own_pid, keep_out);
      continue;
    }
    const auto pid = settings_temp_pid(it->path().filename().native());
    // Files of this process or of another live one may belong to a write still under way.
    if (!pid || *pid == own_pid || process_alive(*pid)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace atomic_file_detail

std::size_t remove_stale_temporaries(const std::filesystem::path& root, int depth,
                                     std::span<const std::filesystem::path> keep_out) {
  std::vector<atomic_file_detail::FolderId> kept;
  for (const auto& folder : keep_out) {
    struct stat st {};
    // stat follows links here, so a folder given through a link is recorded by its real device and
    // inode. Paths that are missing or are no folder are left out.
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) kept.emplace_back(st.st_dev, st.st_ino);
  }
  // A root that is itself kept out is not looked into at all.
  struct stat top {};
  if (::stat(root.c_str(), &top) == 0 &&
      std::ranges::find(kept, atomic_file_detail::FolderId{top.st_dev, top.st_ino}) != kept.end())
    return 0;
  return atomic_file_detail::sweep_stale(root, depth, static_cast<std::uint64_t>(::getpid()), kept);
}

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& path, ByteView bytes,
                                                 std::filesystem::perms mode, const TempFileNaming& naming) {
  namespace detail = atomic_file_detail;
  auto failure = [](ReplaceStep step, int code) { return std::unexpected(ReplaceFailure{step, code}); };
  std::filesystem::path temp;
  int fd = -1;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (naming.exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  for (int attempt = 0; attempt < detail::kExclusiveAttempts; ++attempt) {
    temp = naming.next_name();
    fd = ::open(temp.c_str(), flags, static_cast<mode_t>(mode));
    // Only a taken name in exclusive mode leads to another attempt; success, another error or the
    // non-exclusive mode ends the loop at once. When all attempts are used up, errno still holds
    // EEXIST for the check below.
    if (fd >= 0 || !naming.exclusive || errno != EEXIST) break;
  }
  if (fd < 0) return failure(ReplaceStep::Create, errno);
  // The guard starts only after a successful open, so a failed create never unlinks a file that
  // this call did not make.
  detail::TempFileGuard guard(temp.native());
  guard.set_fd(fd);

  if (const int code = detail::write_all(fd, bytes); code != 0) return failure(ReplaceStep::Write, code);
  // The flush comes before the rename, so that the target's name is not given to content that has
  // yet to reach storage. errno is copied into the result before the guard's destructor runs,
  // whose calls could change it.
  if (::fsync(fd) != 0) return failure(ReplaceStep::Write, errno);
  if (guard.close_fd() != 0) return failure(ReplaceStep::Write, errno);

  if (::rename(temp.c_str(), path.c_str()) != 0) return failure(ReplaceStep::Rename, errno);
  // The temporary name no longer exists after the rename, so the guard must not unlink it.
  guard.release();
  return {};
}

Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& dir, std::string_view name,
                                                  std::filesystem::perms mode) {
  namespace detail = atomic_file_detail;
  std::filesystem::path temp = detail::temp_path_for(
      dir / std::string(name), static_cast<std::uint64_t>(::getpid()), detail::take_ticket());
  UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  // One attempt only: a name already taken is returned as an error, unlike the retries of an
  // exclusive replace_file.
  if (!fd) return detail::io_failure(errno);
  return AtomicFileWriter(dir, std::move(temp), std::move(fd));
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path dir, std::filesystem::path temp, UniqueFd fd)
    : dir_(std::move(dir)), temp_(std::move(temp)), fd_(std::move(fd)) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : dir_(std::move(other.dir_)), temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    // The temporary file this writer held so far is removed before its path is overwritten.
    discard();
    dir_ = std::move(other.dir_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());  // best effort; the result is ignored
  temp_.clear();
}

Status AtomicFileWriter::write(ByteView bytes) {
  // True after a commit or a move away, when the descriptor is no longer held.
  if (!fd_) return atomic_file_detail::io_failure(EBADF);
  if (const int code = atomic_file_detail::write_all(fd_.get(), bytes); code != 0)
    return atomic_file_detail::io_failure(code);
  return {};
}

Status AtomicFileWriter::commit(std::string_view name) {
  // Each step runs only while code is 0, so the first failure skips the rest and its error is the
  // one reported. A second commit stops here with EBADF.
  int code = !fd_ ? EBADF : 0;
  if (code == 0 && ::fsync(fd_.get()) != 0) code = errno;
  if (code == 0 && ::close(fd_.release()) != 0) code = errno;
  if (code == 0 && ::rename(temp_.c_str(), (dir_ / std::string(name)).c_str()) != 0) code = errno;
  // Emptying the path after a successful rename keeps discard() from unlinking; after a failure it
  // is still set and the temporary file goes.
  if (code == 0) temp_.clear();
  discard();
  if (code != 0) return atomic_file_detail::io_failure(code);
  return {};
}

Status write_atomic(const std::filesystem::path& path, ByteView bytes, std::filesystem::perms mode) {
  return write_atomic(path, bytes, AtomicWriteOptions{.mode = mode});
}

Status write_atomic(const std::filesystem::path& path, ByteView bytes, const AtomicWriteOptions& options) {
  namespace detail = atomic_file_detail;
  // Each call draws a new ticket, so an exclusive retry gets a different name. Capturing by
  // reference works because replace_file calls this only before it returns.
  const TempFileNaming naming{[&path, &options] {
                                return detail::temp_path_for(path, static_cast<std::uint64_t>(::getpid()),
                                                             detail::take_ticket(), options.naming);
                              },
                              options.exclusive};
  if (auto replaced = replace_file(path, bytes, options.mode, naming); !replaced) {
    return detail::io_failure(replaced.error().code);
  }
  return {};
}

}  // namespace base
