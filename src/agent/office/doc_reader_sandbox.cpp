#include "agent/office/doc_reader_sandbox.hpp"

#include <fcntl.h>
#include <link.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "agent/office/pdf_pages.hpp"
#include "base/landlock.hpp"
#include "base/os_error.hpp"

namespace agent::office::doc_reader_sandbox_detail {

// ---- Landlock ---------------------------------------------------------------------------------

// The system's directories a reader may read: libraries (PDFium and the lazily loaded ones),
// their loader's cache, fonts and font configuration, locale and character-set data.
constexpr const char* kSystemReadable[] = {
    "/usr/lib",
    "/usr/lib64",
    "/usr/local/lib",
    "/lib",
    "/lib64",
    "/etc/ld.so.cache",
    "/usr/share/fonts",
    "/usr/local/share/fonts",
    "/usr/share/X11/fonts",
    "/usr/share/fontconfig",
    "/etc/fonts",
    "/var/cache/fontconfig",
    "/usr/share/poppler",
    "/usr/share/locale",
    "/etc/localtime",
};

// The program interpreter (the dynamic loader) that the exec of this executable opens.
std::optional<std::filesystem::path> program_interpreter() {
  std::optional<std::filesystem::path> found;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_INTERP)
            *static_cast<std::optional<std::filesystem::path>*>(out) =
                reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        }
        return 1;  // the first is the program itself
      },
      &found);
  return found;
}

// The directories a reader may read besides the system's: PDFium's, the loader's search path.
std::vector<std::filesystem::path> library_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (auto dir = pdfium_library_dir()) dirs.push_back(std::move(*dir));
  if (const char* path = std::getenv("LD_LIBRARY_PATH"); path != nullptr) {
    for (std::string_view rest = path; !rest.empty();) {
      const std::string_view entry = rest.substr(0, rest.find(':'));
      if (entry.starts_with('/')) dirs.emplace_back(entry);
      rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    }
  }
  return dirs;
}

// ---- the system-call filter -------------------------------------------------------------------

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the reader's system-call filter knows x86-64 and AArch64"
#endif

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t refuse(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & 0xFFFF);
}

// The low 32 bits of argument `n` (descriptors, flags and pids are ints).
constexpr std::uint32_t arg_low(int n) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(n));
}
// The high 32 bits of argument `n` (both architectures are little-endian).
constexpr std::uint32_t arg_high(int n) { return arg_low(n) + 4; }

class Filter {
 public:
  Filter() {
    load(offsetof(seccomp_data, arch));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    ret(SECCOMP_RET_KILL_PROCESS);
    load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000U, 0, 1));  // the x32 calls
    ret(SECCOMP_RET_KILL_PROCESS);
#endif
  }

  void allow(long nr) {
    jump_unless(static_cast<std::uint32_t>(nr), 1);
    ret(kAllow);
  }
  void refuse_call(long nr, int error) {
    jump_unless(static_cast<std::uint32_t>(nr), 1);
    ret(refuse(error));
  }
  // Allowed when argument `arg` equals `value`; refused with `error` otherwise.
  void allow_if_equal(long nr, int arg, std::uint32_t value, int error) {
    jump_unless(static_cast<std::uint32_t>(nr), 4);
    load(arg_low(arg));
    jump_unless(value, 1);
    ret(kAllow);
    ret(refuse(error));
  }
  // Allowed when argument `arg` has none of the bits of `mask`; refused with `error` otherwise.
  void allow_if_clear(long nr, int arg, std::uint32_t mask, int error) {
    jump_unless(static_cast<std::uint32_t>(nr), 4);
    load(arg_low(arg));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 1, 0));
    ret(kAllow);
    ret(refuse(error));
  }
  // Allowed when argument `arg` has every bit of `mask`; refused with `error` otherwise.
  void allow_if_set(long nr, int arg, std::uint32_t mask, int error) {
    jump_unless(static_cast<std::uint32_t>(nr), 4);
    load(arg_low(arg));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1));
    ret(kAllow);
    ret(refuse(error));
  }
  // Allowed unless argument `arg` has a bit of `never`, or a bit of `first` and a bit of `second`;
  // refused with `error` then.
  void allow_unless_any_or_both(long nr, int arg, std::uint32_t never, std::uint32_t first,
                                std::uint32_t second, int error) {
    jump_unless(static_cast<std::uint32_t>(nr), 6);
    load(arg_low(arg));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, never, 3, 0));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, first, 0, 1));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, second, 1, 0));
    ret(kAllow);
    ret(refuse(error));
  }
  // Allowed unless the unsigned 64-bit argument `larger` is greater than argument `smaller`; refused
  // with `error` then.
  void allow_unless_greater(long nr, int larger, int smaller, int error) {
    jump_unless(static_cast<std::uint32_t>(nr), 13);
    load(arg_high(larger));
    code_.push_back(BPF_STMT(BPF_ST, 0));
    load(arg_high(smaller));
    code_.push_back(BPF_STMT(BPF_MISC | BPF_TAX, 0));
    code_.push_back(BPF_STMT(BPF_LD | BPF_MEM, 0));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_X, 0, 6, 0));  // high words decide: refused
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 4));  // ... or allowed
    load(arg_low(smaller));
    code_.push_back(BPF_STMT(BPF_MISC | BPF_TAX, 0));
    load(arg_low(larger));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_X, 0, 1, 0));
    ret(kAllow);
    ret(refuse(error));
  }
  // Allowed when argument `arg` is one of `values`, or is `checked` while argument `checked_arg`
  // has none of the bits of `mask`; refused with `error` otherwise.
  void allow_commands(long nr, int arg, std::initializer_list<std::uint32_t> values, std::uint32_t checked,
                      int checked_arg, std::uint32_t mask, int error) {
    const auto n = static_cast<std::uint8_t>(values.size());
    jump_unless(static_cast<std::uint32_t>(nr), static_cast<std::uint8_t>(n + 6));
    load(arg_low(arg));
    std::uint8_t at = 1;  // each jump counts from the instruction after it, to `allow` at n + 4
    for (const std::uint32_t value : values) {
      code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, static_cast<std::uint8_t>(n + 3 - at), 0));
      ++at;
    }
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, checked, 0, 3));
    load(arg_low(checked_arg));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 1, 0));
    ret(kAllow);
    ret(refuse(error));
  }
  std::vector<sock_filter> finish(std::uint32_t otherwise) {
    ret(otherwise);
    return std::move(code_);
  }

 private:
  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  void jump_unless(std::uint32_t value, std::uint8_t skip) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip));
  }
  std::vector<sock_filter> code_;
};

// What an open may not ask for: writing, creating, truncating, an unnamed temporary file.
constexpr std::uint32_t kWriteOpenFlags =
    O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

std::vector<sock_filter> reader_filter(int answer_fd) {
  Filter f;
  // Reading what is open, and what a file is.
  for (const long nr : {SYS_read, SYS_pread64, SYS_readv, SYS_preadv, SYS_lseek, SYS_close, SYS_fstat,
                        SYS_newfstatat, SYS_statx, SYS_fstatfs, SYS_statfs, SYS_getdents64, SYS_readlinkat,
                        SYS_faccessat, SYS_faccessat2, SYS_getcwd, SYS_fadvise64, SYS_dup, SYS_dup3})
    f.allow(nr);
  // Of fcntl, what the readers use on what they opened: copies, the close-on-exec flag and the
  // status flags, never signals on a descriptor's events (an owner, a signal, O_ASYNC), leases,
  // locks or notifications.
  f.allow_commands(SYS_fcntl, 1, {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL}, F_SETFL, 2, O_ASYNC,
                   EPERM);
#ifdef SYS_stat
  for (const long nr : {SYS_stat, SYS_lstat, SYS_access, SYS_readlink, SYS_dup2}) f.allow(nr);
  f.allow_if_clear(SYS_open, 1, kWriteOpenFlags, EACCES);
#endif
  f.allow_if_clear(SYS_openat, 2, kWriteOpenFlags, EACCES);
  // Memory, threads' housekeeping, time, signals to itself, leaving.
  // Memory the child's data limit would not count is refused: a shared anonymous mapping (files
  // open for reading map shared only to read), and private memory that grows down, which the
  // kernel counts as stack. Nor may a mapping grow in place of a new one (a grow-down one, or the
  // stack, would grow past the limit); the C library's realloc then copies into a new mapping.
  f.allow_unless_any_or_both(SYS_mmap, 3, MAP_GROWSDOWN, MAP_SHARED, MAP_ANONYMOUS, EPERM);
  f.allow_unless_greater(SYS_mremap, 2, 1, EPERM);
  for (const long nr : {SYS_munmap,
                        SYS_mprotect,
                        SYS_madvise,
                        SYS_brk,
                        SYS_futex,
                        SYS_set_robust_list,
                        SYS_get_robust_list,
                        SYS_rseq,
                        SYS_set_tid_address,
                        SYS_sched_yield,
                        SYS_sched_getaffinity,
                        SYS_getrandom,
                        SYS_clock_gettime,
                        SYS_clock_getres,
                        SYS_gettimeofday,
                        SYS_nanosleep,
                        SYS_clock_nanosleep,
                        SYS_getpid,
                        SYS_gettid,
                        SYS_getppid,
                        SYS_getuid,
                        SYS_geteuid,
                        SYS_getgid,
                        SYS_getegid,
                        SYS_uname,
                        SYS_sysinfo,
                        SYS_rt_sigaction,
                        SYS_rt_sigprocmask,
                        SYS_rt_sigreturn,
                        SYS_sigaltstack,
                        SYS_restart_syscall,
                        SYS_exit,
                        SYS_exit_group})
    f.allow(nr);
  f.allow_if_equal(SYS_tgkill, 0, static_cast<std::uint32_t>(::getpid()), EPERM);
  f.allow_if_equal(SYS_prlimit64, 0, 0, EPERM);    // its own limits only
  f.allow_if_equal(SYS_ioctl, 1, TCGETS, ENOTTY);  // isatty()
  // A thread, never a process; clone3's flags lie behind a pointer, so the C library falls back.
  f.allow_if_set(SYS_clone, 0, CLONE_THREAD, EPERM);
  f.refuse_call(SYS_clone3, ENOSYS);
  // The answer goes to its pipe; nothing else is written.
  f.allow_if_equal(SYS_write, 0, static_cast<std::uint32_t>(answer_fd), EPERM);
  f.allow_if_equal(SYS_writev, 0, static_cast<std::uint32_t>(answer_fd), EPERM);
  return f.finish(refuse(EPERM));
}

base::Status apply_filter(int answer_fd) {
  std::vector<sock_filter> code = reader_filter(answer_fd);
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
    return base::fail("seccomp: " + base::os_error_text(errno));
  return {};
}

}  // namespace agent::office::doc_reader_sandbox_detail

namespace agent::office {

namespace sd = doc_reader_sandbox_detail;

base::Result<base::UniqueFd> reader_ruleset(const std::filesystem::path& document) {
  using Target = base::LandlockRuleset::Target;
  auto ruleset = base::LandlockRuleset::create(base::LandlockScope{.tcp = true, .ipc = true});
  if (!ruleset) return base::fail(std::move(ruleset.error()));
  base::Status added;
  const auto add = [&](const std::filesystem::path& path, std::uint64_t rights, Target target) {
    if (added) added = ruleset->allow(path, rights, target);
  };
  for (const char* path : sd::kSystemReadable) add(path, base::kLandlockRead, Target::Any);
  for (const auto& dir : sd::library_dirs()) add(dir, base::kLandlockRead, Target::Any);
  // This executable and its loader, to read and run; the document, to read.
  constexpr std::uint64_t program = base::kLandlockReadFile | base::kLandlockExecute;
  add("/proc/self/exe", program, Target::RegularFile);
  if (const auto interpreter = sd::program_interpreter()) add(*interpreter, program, Target::RegularFile);
  add(document, base::kLandlockReadFile, Target::RegularFile);
  if (!added) return base::fail(std::move(added.error()));
  return ruleset->release();
}

base::Status confine_reader(int answer_fd) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return base::fail("no_new_privs: " + base::os_error_text(errno));
  return sd::apply_filter(answer_fd);
}

std::uint64_t reader_stack_limit() {
  constexpr std::uint64_t kDefault = std::uint64_t{8} << 20;
  rlimit current{};
  if (::getrlimit(RLIMIT_STACK, &current) != 0 || current.rlim_cur == RLIM_INFINITY) return kDefault;
  return std::min<std::uint64_t>(current.rlim_cur, kDefault);
}

std::vector<std::pair<std::string, std::string>> reader_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"ZEL_AGENT_PDFIUM_DIR", "LD_LIBRARY_PATH"}) {
    if (const char* value = std::getenv(name); value != nullptr) env.emplace_back(name, value);
  }
  return env;
}

}  // namespace agent::office
