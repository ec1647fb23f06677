#include "base/process_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/os_error.hpp"
#include "base/process.hpp"

extern char** environ;

namespace base::process_launch_detail {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

enum Stage : int {
  kStageGroup = 1,
  kStageParentWatch,
  kStageStdio,
  kStageCwd,
  kStageLimits,
  kStageConfine,
  kStageExec
};

// What a child that could not reach its program writes to the parent.
struct ChildFailure {
  int stage = 0;
  int error = 0;
};

// Everything the child needs, prepared before fork: after fork the child only makes
// async-signal-safe calls (no allocation, no locks) and leaves through _exit.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  std::array<int, 3> stdio{-1, -1, -1};
  int report_fd = -1;
  pid_t parent = 0;
  bool die_with_parent = true;
  bool warden = false;
  bool limit_data = false;
  rlim_t data_limit = 0;
  bool limit_stack = false;
  rlim_t stack_limit = 0;
  bool no_core = false;
  int landlock_ruleset = -1;
};

[[noreturn]] void child_fail(int report_fd, int stage) {
  const ChildFailure failure{stage, errno};
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// The signal the warden is sent when the parent ends (PR_SET_PDEATHSIG).
constexpr int kParentGone = SIGUSR2;

// The warden's side (async-signal-safe calls only): every descriptor closed (the pipes and the
// report pipe are the program's), then a wait for the program's end, which it passes on as its own,
// or for the parent's end, on which the whole group gets SIGKILL. Every signal stays blocked, so
// that one sent to the group (a terminate) reaches the program alone, until the warden passes on
// the program's own.
[[noreturn]] void run_warden(pid_t program) {
  if (::close_range(0, ~0U, 0) != 0) {
    for (int fd = 0; fd < 65536; ++fd) ::close(fd);
  }
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, kParentGone);
  for (;;) {
    const int sig = ::sigwaitinfo(&wanted, nullptr);
    if (sig == kParentGone) {
      ::kill(0, SIGKILL);
      ::_exit(128 + SIGKILL);
    }
    if (sig != SIGCHLD) continue;
    int status = 0;
    const pid_t ended = ::waitpid(program, &status, WNOHANG);
    if (ended != program) continue;
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
      const int by = WTERMSIG(status);
      const rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);  // the program's own crash left its core already
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, by);
      ::kill(::getpid(), by);
      ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
      ::_exit(128 + by);
    }
  }
}

void close_above_stdio_except(int keep) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: close everything but the report pipe instead.
  if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) == 0 &&
      ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0) {
    return;
  }
  rlimit limit{};
  int max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536) {
    max_fd = static_cast<int>(limit.rlim_cur);
  }
  for (int fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Signals are blocked (by the parent, around fork) until the handlers inherited
  // from this process are gone.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);  // some refuse; fine

  if (::setpgid(0, 0) != 0) child_fail(plan.report_fd, kStageGroup);
  // The signal comes when the thread that forked ends, which for our runtime and
  // worker threads is when the process ends.
  pid_t parent = plan.parent;
  if (plan.warden) {
    if (::prctl(PR_SET_PDEATHSIG, kParentGone) != 0) child_fail(plan.report_fd, kStageParentWatch);
    if (::getppid() != parent) ::_exit(127);  // the parent is gone already
    const pid_t warden = ::getpid();
    const pid_t program = ::fork();
    if (program < 0) child_fail(plan.report_fd, kStageGroup);
    if (program > 0) run_warden(program);
    parent = warden;  // the program's parent is the warden, whose end it does not outlive
  }
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.report_fd, kStageParentWatch);
    if (::getppid() != parent) ::_exit(127);  // the parent is gone already
  }

  for (int i = 0; i < 3; ++i) {
    if (plan.stdio[i] >= 0 && ::dup2(plan.stdio[i], i) < 0) child_fail(plan.report_fd, kStageStdio);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(plan.report_fd, kStageCwd);
  if (plan.limit_data) {
    const rlimit data{plan.data_limit, plan.data_limit};
    if (::setrlimit(RLIMIT_DATA, &data) != 0) child_fail(plan.report_fd, kStageLimits);
  }
  if (plan.limit_stack) {
    const rlimit stack{plan.stack_limit, plan.stack_limit};
    if (::setrlimit(RLIMIT_STACK, &stack) != 0) child_fail(plan.report_fd, kStageLimits);
  }
  if (plan.no_core) {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) child_fail(plan.report_fd, kStageLimits);
  }
  // A rule set outlives the exec only with no new privileges (a set-user-ID program could not be
  // confined by its caller).
  if (plan.landlock_ruleset >= 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(plan.report_fd, kStageConfine);
    if (::syscall(SYS_landlock_restrict_self, plan.landlock_ruleset, 0) != 0)
      child_fail(plan.report_fd, kStageConfine);
  }
  close_above_stdio_except(plan.report_fd);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  child_fail(plan.report_fd, kStageExec);
}

// Moves `fd` above the standard three so that installing one stream cannot
// overwrite the source of another.
Result<void> lift_above_stdio(int& fd) {
  if (fd < 0 || fd > 2) return {};
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return fail(os_error_text(errno), ErrorKind::Io);
  fd = lifted;  // the original stays owned (and closed) by its owner
  return {};
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace base::process_launch_detail

namespace base::process_launch {

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& additions,
                                           const std::vector<std::string>& removals, bool inherit) {
  std::vector<std::string> out;
  for (char** entry = inherit ? environ : nullptr; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : additions) replaced = replaced || key == name;
    for (const auto& key : removals) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : additions) {
    // The last of several additions of one name wins.
    std::erase_if(out, [&key](const std::string& e) {
      return e.size() > key.size() && e.starts_with(key) && e[key.size()] == '=';
    });
    out.push_back(key + "=" + value);
  }
  return out;
}

std::optional<std::string> find_in_path(const std::string& name, const std::string& path_value) {
  std::string_view rest = path_value;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries mean the current directory, which is never searched.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<Launched> launch(const LaunchRequest& request) {
  namespace detail = process_launch_detail;
  if (request.argv.empty() || request.argv[0].empty())
    return fail("未指定要启动的程序", ErrorKind::InvalidInput);
  for (const std::string& arg : request.argv) {
    if (detail::has_nul(arg)) return fail("程序参数中含有 NUL 字符", ErrorKind::InvalidInput);
  }
  for (const auto& [key, value] : request.env) {
    if (key.empty() || key.find('=') != std::string::npos || detail::has_nul(key) || detail::has_nul(value)) {
      return fail("环境变量名或值无效：" + key, ErrorKind::InvalidInput);
    }
  }
  const std::string cwd = request.cwd ? request.cwd->native() : std::string();
  if (detail::has_nul(cwd)) return fail("工作目录中含有 NUL 字符", ErrorKind::InvalidInput);

  // Everything the child touches is built here, before fork.
  std::vector<std::string> env = child_environment(request.env, request.env_remove, request.inherit_env);
  std::string program = request.argv[0];
  if (program.find('/') == std::string::npos) {
    std::string path_value = detail::kDefaultPath;
    for (const std::string& e : env) {
      if (e.starts_with("PATH=")) path_value = e.substr(5);
    }
    auto found = find_in_path(program, path_value);
    if (!found) return fail(kProgramNotFound, ErrorKind::NotFound);
    program = std::move(*found);
  }
  std::vector<char*> argv;
  for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::array<UniqueFd, 3> lifted;  // copies made by lift_above_stdio
  detail::ChildPlan plan;
  plan.path = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = request.cwd ? cwd.c_str() : nullptr;
  plan.stdio = request.stdio;
  for (int i = 0; i < 3; ++i) {
    const int original = plan.stdio[i];
    if (auto ok = detail::lift_above_stdio(plan.stdio[i]); !ok) return fail(ok.error());
    if (plan.stdio[i] != original) lifted[i].reset(plan.stdio[i]);
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno), ErrorKind::Io);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  int report_fd = report_write.get();
  if (auto ok = detail::lift_above_stdio(report_fd); !ok) return fail(ok.error());
  if (report_fd != report_write.get()) report_write = UniqueFd(report_fd);
  plan.report_fd = report_write.get();
  plan.parent = ::getpid();
  plan.die_with_parent = request.die_with_parent;
  plan.warden = request.die_with_parent && request.group_dies_with_parent;
  plan.limit_data = request.data_limit.has_value();
  plan.data_limit = static_cast<rlim_t>(request.data_limit.value_or(0));
  plan.limit_stack = request.stack_limit.has_value();
  plan.stack_limit = static_cast<rlim_t>(request.stack_limit.value_or(0));
  plan.no_core = !request.core_dumps;
  plan.landlock_ruleset = request.landlock_ruleset;

  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) detail::run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(os_error_text(fork_error), ErrorKind::Io);

  // Our copy of the write end must go, or the read below would never see the end.
  report_write.reset();
  detail::ChildFailure failure;
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n =
        ::read(report_read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    const bool missing = failure.error == ENOENT &&
                         (failure.stage == detail::kStageExec || failure.stage == detail::kStageCwd);
    return fail(os_error_text(failure.error), missing ? ErrorKind::NotFound : ErrorKind::Io);
  }

  Launched launched;
  launched.pid = pid;
  // Raw syscall: glibc 2.36 declares pidfd_open without C linkage for C++.
  launched.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!launched.pidfd) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(error), ErrorKind::Io);
  }
  return launched;
}

}  // namespace base::process_launch
