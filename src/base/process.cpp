/*
 * Starts a child process or takes over a running one, moves bytes through its pipes, and finds out
 * how it ended. A child is followed through its pidfd, which reads ready at the end of the
 * process, so blocking, timed and coroutine waits share one loop: ask try_reap, sleep on the
 * pidfd, ask again. One mutex covers both reaping and signalling, since a reaped pid may already
 * belong to another process. Pipe ends and the pidfd stay plain descriptors until a coroutine
 * first awaits them, and from then on they belong to that coroutine's io_context. Failures of
 * system calls come back as error values carrying the system's text.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "base/async.hpp"
#include "base/os_error.hpp"
#include "base/process_launch.hpp"

namespace base::process_detail {

namespace asio = boost::asio;

// A descriptor that is attached to an io_context on its first asynchronous use.
class AsyncFd {
 public:
  AsyncFd() = default;
  ~AsyncFd() { close(); }
  AsyncFd(const AsyncFd&) = delete;
  AsyncFd& operator=(const AsyncFd&) = delete;

  bool is_open() const { return descriptor_ ? descriptor_->is_open() : static_cast<bool>(fd_); }
  int native() { return descriptor_ ? descriptor_->native_handle() : fd_.get(); }

  // The first call moves the descriptor from fd_ into the asio object and fixes the executor; a
  // later call with another executor still gets the first one's object. That is why everything
  // awaited on one handle has to use the same io_context.
  asio::posix::stream_descriptor& attach(const asio::any_io_executor& executor) {
    if (!descriptor_) descriptor_.emplace(executor, fd_.release());
    return *descriptor_;
  }

  UniqueFd take() {
    // release() gives the descriptor up without closing it and cancels operations still pending on
    // it. The emptied optional then makes is_open() look at fd_ again.
    if (descriptor_) {
      UniqueFd fd(descriptor_->release());
      descriptor_.reset();
      return fd;
    }
    return std::move(fd_);
  }

  void adopt(UniqueFd fd) {
    close();
    fd_ = std::move(fd);
  }

  // Also run by adopt() and the destructor, so it copes with either holder and with nothing open.
  // An operation pending on the asio object ends with operation_aborted, which the callers here
  // turn into cancelled_error().
  void close() {
    if (descriptor_) {
      boost::system::error_code ignored;
      descriptor_->close(ignored);
      descriptor_.reset();
    }
    fd_.reset();
  }

 private:
  UniqueFd fd_;
  std::optional<asio::posix::stream_descriptor> descriptor_;
};

// A pipe end for this process: close-on-exec, and non-blocking so that writes can
// wait on the reactor.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  // pipe2 fills in the read end first, then the write end. Both come back blocking: spawn makes
  // just this process's end non-blocking, and as each end has its own status flags, the child
  // still gets an ordinary blocking stream.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno), ErrorKind::Io);
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<void> set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(os_error_text(errno), ErrorKind::Io);
  return {};
}

// write(2) that answers EPIPE without raising SIGPIPE in this process.
ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  // Ordinary signals do not queue, so a SIGPIPE that was pending before the write cannot be told
  // from a new one. It is noted here and then left for whoever it was meant for.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t n = ::write(fd, data, size);
  // Saved at once because sigtimedwait and the mask calls may change errno, and write_stdin reads
  // it after the return to tell EINTR and EAGAIN from real failures.
  const int error = errno;
  // The signal has to be consumed while SIGPIPE is still blocked; restoring the old mask first
  // would deliver it, and its default action ends the process.
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec no_wait{};
    ::sigtimedwait(&pipe_only, nullptr, &no_wait);  // consume the SIGPIPE this write raised
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  // si_status holds the exit code for CLD_EXITED and a signal number for a killed or dumped child.
  // An exit with 3 gives code 3 and signal 0; a SIGKILL gives code 0 and signal 9.
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

asio::awaitable<Result<std::size_t>> read_pipe(AsyncFd& pipe, std::span<std::uint8_t> buffer) {
  if (!pipe.is_open()) co_return fail("该标准流没有连接管道", ErrorKind::InvalidInput);
  // An empty buffer answers 0 as well, so 0 means end of stream only to a caller that passed room
  // for at least one byte.
  if (buffer.empty()) co_return 0;
  auto& descriptor = pipe.attach(co_await asio::this_coro::executor);
  try {
    auto [ec, n] = co_await descriptor.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return 0;
    if (ec == asio::error::operation_aborted) co_return fail(cancelled_error());
    if (ec) co_return fail(os_error_text(ec.value()), ErrorKind::Io);
    co_return n;
  } catch (const boost::system::system_error&) {
    co_return fail(cancelled_error());  // the coroutine was cancelled before the read began
  }
}

}  // namespace base::process_detail

namespace base {

namespace asio = boost::asio;

std::string exit_status_text(const ExitStatus& status) {
  // The signal is looked at first because code stays 0 for a killed child, which would otherwise
  // read as "exit code: 0".
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  return "exit code: " + std::to_string(status.code);
}

Result<OutputLog> OutputLog::open_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno), ErrorKind::Io);
  return OutputLog(fd);
}

Result<OutputLog> OutputLog::create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno), ErrorKind::Io);
  return OutputLog(fd);
}

Result<OutputLog> OutputLog::duplicate() const {
  // The duplicate shares the file offset with the original. Two streams writing to a create_new
  // file, which is opened without O_APPEND, therefore follow each other instead of overwriting
  // from the start.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno), ErrorKind::Io);
  return OutputLog(fd);
}

// The source is left with -1, which the destructor skips, so the descriptor is closed once.
OutputLog::OutputLog(OutputLog&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputLog& OutputLog::operator=(OutputLog&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and then keep its stale
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputLog::~OutputLog() {
  if (fd_ >= 0) ::close(fd_);
}

// Lives on the heap behind the handle's unique_ptr, so its mutex and pipes keep their address when
// a ChildProcess is moved, and coroutines may hold references to them.
struct ChildProcess::Impl {
  pid_t pid = -1;
  process_detail::AsyncFd pidfd;
  process_detail::AsyncFd stdin_pipe;
  process_detail::AsyncFd stdout_pipe;
  process_detail::AsyncFd stderr_pipe;
  ChildLifetime lifetime = ChildLifetime::Bound;
  bool adopted = false;  // not our child: its end is seen on the pidfd, its status unknown

  // Guards the reaped state. Held while signalling, so a pid that has been reaped
  // (and may be reused) is never signalled.
  std::mutex reap_mutex;
  bool reaped = false;
  ExitStatus status;

  // The status if the child has ended (reaping it), nothing while it runs.
  std::optional<Result<ExitStatus>> try_reap() {
    // The lock spans the waitid call and the setting of reaped, so signal_group sees the child
    // either unreaped or marked as reaped, never in between. Once reaped, each later call answers
    // the stored status.
    std::lock_guard lock(reap_mutex);
    if (reaped) return Result<ExitStatus>(status);
    if (adopted) {
      // Only a parent can collect an exit status, so the end is read from the pidfd with a zero
      // timeout. The status keeps its defaults, exit code 0.
      pollfd ready{pidfd.native(), POLLIN, 0};
      const int n = ::poll(&ready, 1, 0);
      if (n < 0) return Result<ExitStatus>(fail(os_error_text(errno), ErrorKind::Io));
      if (n == 0) return std::nullopt;
      reaped = true;
      return Result<ExitStatus>(status);
    }
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.native()), &info, WEXITED | WNOHANG) != 0) {
      return Result<ExitStatus>(fail(os_error_text(errno), ErrorKind::Io));
    }
    // With WNOHANG, waitid also succeeds when the child is still running; si_pid left at 0 is what
    // tells the two apart.
    if (info.si_pid == 0) return std::nullopt;
    reaped = true;
    status = process_detail::status_from(info);
    return Result<ExitStatus>(status);
  }

  Status signal_group(int sig) {
    std::lock_guard lock(reap_mutex);
    if (reaped) return {};
    if (adopted) {
      // Not our child: nothing keeps its pid ours, so the group is signalled only while the
      // pidfd says the process still runs and still leads its group.
      pollfd ready{pidfd.native(), POLLIN, 0};
      if (::poll(&ready, 1, 0) != 0) return {};
      if (::getpgid(pid) == pid) (void)::kill(-pid, sig);
    } else if (::kill(-pid, sig) != 0 && errno != ESRCH) {
      // Until it is reaped the child's pid, which is also its group id, stays ours.
      return fail(os_error_text(errno), ErrorKind::Io);
    }
    // The child may have left its group; it is signalled as well.
    ::syscall(SYS_pidfd_send_signal, pidfd.native(), sig, nullptr, 0);
    return {};
  }

  Status kill_group() { return signal_group(SIGKILL); }

  ~Impl() {
    // A pid of -1 means that spawn returned before a child was launched, so there is nothing to
    // end.
    if (pid <= 0 || adopted || lifetime == ChildLifetime::Detached) return;
    bool running = false;
    {
      // The lock is dropped at the end of this block because kill_group takes the same
      // non-recursive mutex; holding it across that call would deadlock.
      std::lock_guard lock(reap_mutex);
      running = !reaped;
    }
    if (!running) return;
    (void)kill_group();
    siginfo_t info{};
    // Blocks until the killed child is reaped, so no zombie stays behind. The members are
    // destroyed after this body, so the pidfd is still open here, and a wait interrupted by a
    // signal is started again.
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.native()), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }
};

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  auto impl = std::make_unique<Impl>();
  process_launch::LaunchRequest request;
  request.argv = options.argv;
  request.cwd = options.cwd;
  request.env = options.env;
  request.env_remove = options.env_remove;
  request.inherit_env = options.env_base == EnvBase::Inherit;

  // Child ends, kept until the launch is over.
  std::array<UniqueFd, 3> child_ends;
  // Opened for reading and writing at the first stream that needs it, then shared by all Null
  // streams, input and output alike.
  UniqueFd null_device;
  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  process_detail::AsyncFd* parent_ends[3] = {&impl->stdin_pipe, &impl->stdout_pipe, &impl->stderr_pipe};
  // Standard input has no log, so StdioMode::Log for it ends in the InvalidInput error below.
  const OutputLog* logs[3] = {nullptr, options.stdout_log, options.stderr_log};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdioMode::Inherit) continue;
    if (modes[i] == StdioMode::Log) {
      if (logs[i] == nullptr || logs[i]->fd() < 0) return fail("未指定日志文件", ErrorKind::InvalidInput);
      request.stdio[i] = logs[i]->fd();
      continue;
    }
    if (modes[i] == StdioMode::Null) {
      if (!null_device) {
        null_device = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_device) return fail(os_error_text(errno), ErrorKind::Io);
      }
      request.stdio[i] = null_device.get();
      continue;
    }
    auto pipe = process_detail::make_pipe();
    if (!pipe) return fail(pipe.error());
    auto& [read_end, write_end] = *pipe;
    // The direction flips for standard input: this process writes there and reads from the other
    // two.
    UniqueFd& ours = i == 0 ? write_end : read_end;
    if (auto ok = process_detail::set_non_blocking(ours.get()); !ok) return fail(ok.error());
    // The child's ends close when spawn returns. If this process kept the write end of an output
    // pipe, reading it would never reach end of stream, even after the child is gone.
    child_ends[i] = std::move(i == 0 ? read_end : write_end);
    request.stdio[i] = child_ends[i].get();
    parent_ends[i]->adopt(std::move(ours));
  }

  request.die_with_parent = options.lifetime == ChildLifetime::Bound;
  // The group option counts only for a Bound child; with Detached it is dropped without an error.
  request.group_dies_with_parent = request.die_with_parent && options.group_dies_with_parent;
  request.data_limit = options.data_limit;
  request.stack_limit = options.stack_limit;
  request.core_dumps = options.core_dumps;
  request.landlock_ruleset = options.landlock_ruleset;
  auto launched = process_launch::launch(request);
  if (!launched) return fail(launched.error());
  impl->lifetime = options.lifetime;
  impl->pid = launched->pid;
  impl->pidfd.adopt(std::move(launched->pidfd));
  return ChildProcess(std::move(impl));
}

Result<ChildProcess> ChildProcess::adopt(int pid) {
  if (pid <= 0) return fail(os_error_text(ESRCH), ErrorKind::NotFound);
  // Raw syscall: glibc 2.36 declares pidfd_open without C linkage for C++.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    // Kept in a variable because os_error_text may change errno before the error kind is chosen
    // from it.
    const int error = errno;
    return fail(os_error_text(error), error == ESRCH ? ErrorKind::NotFound : ErrorKind::Io);
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->adopted = true;
  // Detached, so that dropping the handle leaves the process running.
  impl->lifetime = ChildLifetime::Detached;
  impl->pidfd.adopt(std::move(pidfd));
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
// Assigning over a handle destroys its old Impl, which kills and reaps a Bound child not yet
// waited for. A moved-from handle has no Impl, so it may only be assigned to or destroyed.
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

// The number stays the same after the child is reaped, when the system may have given it to
// another process.
int ChildProcess::pid() const { return impl_->pid; }

Status ChildProcess::kill_group() { return impl_->kill_group(); }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  // Three outcomes are unfolded here: an empty optional means still running, an error inside it
  // means the query failed, and a value is the final status.
  auto done = impl_->try_reap();
  if (!done) return std::optional<ExitStatus>();
  if (!*done) return fail(std::move(done->error()));
  return std::optional<ExitStatus>(**done);
}

asio::awaitable<Result<ExitStatus>> ChildProcess::terminate(std::chrono::steady_clock::duration grace) {
  (void)impl_->signal_group(SIGTERM);
  auto ended = co_await with_timeout(async_wait(), grace);
  // Only a timeout leads on to SIGKILL. A cancelled wait is returned as it is, and the child may
  // still be running after the SIGTERM.
  if (ended || ended.error().kind != ErrorKind::Timeout) co_return ended;
  (void)impl_->kill_group();
  co_return co_await async_wait();
}

Result<ExitStatus> ChildProcess::wait() {
  Impl& s = *impl_;
  while (true) {
    if (auto done = s.try_reap()) return *done;
    if (s.adopted) {
      pollfd ready{s.pidfd.native(), POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return fail(os_error_text(errno), ErrorKind::Io);
      continue;
    }
    // Block until it has ended without reaping, so that kill_group, which holds the
    // lock, never races a reap.
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, so its pid stays reserved until try_reap
    // collects it under the lock on the next turn.
    if (::waitid(P_PIDFD, static_cast<id_t>(s.pidfd.native()), &info, WEXITED | WNOWAIT) != 0 &&
        errno != EINTR) {
      const int error = errno;
      std::lock_guard lock(s.reap_mutex);
      if (s.reaped) return s.status;  // reaped meanwhile by async_wait
      return fail(os_error_text(error), ErrorKind::Io);
    }
  }
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::steady_clock::duration limit) {
  Impl& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto done = s.try_reap()) {
      if (!*done) return fail(std::move(done->error()));
      return std::optional<ExitStatus>(**done);
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    // Checked after try_reap, so a zero or negative limit still asks once and picks up a child
    // that has already ended.
    if (left <= std::chrono::steady_clock::duration::zero()) return std::optional<ExitStatus>();
    // The pidfd reads ready once the child has ended.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Rounding up turns 0.4 ms left into a 1 ms poll; rounding down would give 0 and spin until
    // the deadline. The cap keeps the value within int: a limit of 150 s sleeps for at most 60, 60
    // and 30 s in turn.
    pollfd ready{s.pidfd.native(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(ms, 60'000))) < 0 && errno != EINTR)
      return fail(os_error_text(errno), ErrorKind::Io);
  }
}

asio::awaitable<Result<ExitStatus>> ChildProcess::async_wait() {
  Impl& s = *impl_;
  while (true) {
    // Readiness only wakes the loop; the status comes from try_reap, which also answers when
    // another waiter has already reaped the child.
    if (auto done = s.try_reap()) co_return *done;
    auto& descriptor = s.pidfd.attach(co_await asio::this_coro::executor);
    try {
      // The pidfd reads ready once the child has ended.
      auto [ec] = co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return fail(cancelled_error());
      if (ec) co_return fail(os_error_text(ec.value()), ErrorKind::Io);
    } catch (const boost::system::system_error&) {
      co_return fail(cancelled_error());
    }
  }
}

// Not a coroutine itself: the pipe is looked up at the call, while the reading starts when the
// result is awaited. The buffer has to stay valid until then and through the read.
asio::awaitable<Result<std::size_t>> ChildProcess::read_stdout(std::span<std::uint8_t> buffer) {
  return process_detail::read_pipe(impl_->stdout_pipe, buffer);
}

asio::awaitable<Result<std::size_t>> ChildProcess::read_stderr(std::span<std::uint8_t> buffer) {
  return process_detail::read_pipe(impl_->stderr_pipe, buffer);
}

asio::awaitable<Status> ChildProcess::write_stdin(ByteView bytes) {
  process_detail::AsyncFd& pipe = impl_->stdin_pipe;
  if (!pipe.is_open()) co_return fail("标准输入没有连接管道", ErrorKind::InvalidInput);
  auto& descriptor = pipe.attach(co_await asio::this_coro::executor);
  while (!bytes.empty()) {
    // Written directly, and awaited only when the pipe is full. With 65,536 bytes free, a
    // 100,000-byte view puts 65,536 in, keeps 34,464, meets EAGAIN and waits for the child to
    // read. This relies on the non-blocking mode set in spawn; a blocking end would hold up the
    // whole thread.
    const ssize_t n =
        process_detail::write_without_sigpipe(descriptor.native_handle(), bytes.data(), bytes.size());
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return fail(os_error_text(errno), ErrorKind::Io);
    try {
      auto [ec] = co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
      // Bytes written before the cancellation stay in the pipe, and the error does not say how
      // many there were.
      if (ec == asio::error::operation_aborted) co_return fail(cancelled_error());
      if (ec) co_return fail(os_error_text(ec.value()), ErrorKind::Io);
    } catch (const boost::system::system_error&) {
      co_return fail(cancelled_error());
    }
  }
  co_return Status{};
}

// Later writes through write_stdin then fail with InvalidInput, as the stream no longer counts as
// open.
void ChildProcess::close_stdin() { impl_->stdin_pipe.close(); }

UniqueFd ChildProcess::take_stdout() { return impl_->stdout_pipe.take(); }

// This end is non-blocking too, so a reader that meets EAGAIN has found the pipe empty for now,
// not its end.
UniqueFd ChildProcess::take_stderr() { return impl_->stderr_pipe.take(); }

}  // namespace base
