/*
 * Builds Landlock rule sets through raw system calls and asks the kernel what such a set would
 * refuse. LandlockRuleset::create fits the request to the running ABI and keeps the handled rights
 * in handled_, by which allow later masks each rule. first_refused then tries the set on a
 * short-lived thread, so it should come after the rules are added. Without Landlock there is no
 * descriptor, and both methods return early.
 */
#include "base/landlock.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "base/background.hpp"
#include "base/os_error.hpp"

namespace base::landlock_detail {

// landlock_ruleset_attr as of ABI 6; older kernels are handed the part they know.
struct RulesetAttr {
  // The order of the fields is the kernel's layout: create passes a size that ends after the last
  // field the ABI has.
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

constexpr std::uint64_t kNetBindTcp = landlock_bit(0);  // ABI 4
constexpr std::uint64_t kNetConnectTcp = landlock_bit(1);
constexpr std::uint64_t kScopeAbstractUnixSocket = landlock_bit(0);  // ABI 6
constexpr std::uint64_t kScopeSignal = landlock_bit(1);

// The rights that a rule on a file (not a folder) may grant.
constexpr std::uint64_t kFileRights = landlock_set(kLandlockExecute, kLandlockWriteFile, kLandlockReadFile,
                                                   kLandlockTruncate, kLandlockIoctlDev);

// Every file-system right the ABI knows.
std::uint64_t handled_fs(int abi) {
  // Refer is bit 13, so subtracting one gives 0x1FFF, bits 0 to 12.
  std::uint64_t rights = kLandlockRefer - 1;  // ABI 1: every right below refer, execute .. make_sym
  if (abi >= 2) rights |= kLandlockRefer;
  if (abi >= 3) rights |= kLandlockTruncate;
  if (abi >= 5) rights |= kLandlockIoctlDev;
  return rights;
}

Error landlock_error(int error) { return Error(ErrorKind::Io, "Landlock: " + os_error_text(error)); }

// The flags of a probing open: never a controlling terminal, never a wait on a FIFO.
constexpr int kProbeFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Whether `path` is a regular file or a folder that this process can open for reading.
bool openable(const std::filesystem::path& path) {
  struct stat st {};
  // The kind is checked before the open, so that a device or a FIFO found here is never opened,
  // which could have effects of its own.
  if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  const UniqueFd fd(::open(path.c_str(), kProbeFlags | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
  return static_cast<bool>(fd);
}

}  // namespace base::landlock_detail

namespace base {

namespace lld = landlock_detail;

int landlock_abi() {
  // With the version flag, a null attribute and size 0, the call answers the ABI number instead of
  // a descriptor. A failure is -1 and becomes 0.
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

Result<LandlockRuleset> LandlockRuleset::create(LandlockScope scope) {
  LandlockRuleset out;
  const int abi = landlock_abi();
  if (abi <= 0) return out;
  lld::RulesetAttr attr;
  attr.handled_access_fs = lld::handled_fs(abi);
  // The size comes to 8 bytes up to ABI 3, 16 for ABI 4 and 5, and 24 from ABI 6. A field counts
  // even when its scope is not asked for: zero there confines nothing.
  std::size_t size = sizeof attr.handled_access_fs;
  if (abi >= 4) {
    if (scope.tcp) attr.handled_access_net = landlock_set(lld::kNetBindTcp, lld::kNetConnectTcp);
    size += sizeof attr.handled_access_net;
  }
  if (abi >= 6) {
    if (scope.ipc) attr.scoped = landlock_set(lld::kScopeAbstractUnixSocket, lld::kScopeSignal);
    size += sizeof attr.scoped;
  }
  out.fd_ = UniqueFd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (!out.fd_) return fail(lld::landlock_error(errno));
  out.handled_ = attr.handled_access_fs;
  return out;
}

Status LandlockRuleset::allow(const std::filesystem::path& path, std::uint64_t rights, Target target) {
  if (!active()) return {};
  // O_PATH needs no read permission on the file itself, and the descriptor ties the kind check and
  // the rule to the same object, even if the path changes meanwhile.
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(lld::landlock_error(errno));
  const bool dir = S_ISDIR(st.st_mode);
  if (target == Target::RegularFile && !S_ISREG(st.st_mode)) return {};
  landlock_path_beneath_attr rule{};
  // The kernel rejects a rule that names unhandled rights, or folder rights on a file.
  // kLandlockRead on a file therefore shrinks to kLandlockReadFile.
  rule.allowed_access = rights & handled_ & (dir ? ~std::uint64_t{0} : lld::kFileRights);
  // The kernel also rejects a rule with no rights, so none is added.
  if (rule.allowed_access == 0) return {};
  rule.parent_fd = fd.get();
  if (::syscall(SYS_landlock_add_rule, fd_.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
    return fail(lld::landlock_error(errno));
  return {};
}

Result<std::optional<std::filesystem::path>> LandlockRuleset::first_refused(
    std::span<const std::filesystem::path> paths) const {
  if (!active()) return std::nullopt;
  std::vector<const std::filesystem::path*> asked;
  // Paths this process cannot open itself are dropped first; otherwise ordinary permissions would
  // look like a refusal by the set.
  for (const auto& path : paths)
    if (lld::openable(path)) asked.push_back(&path);
  if (asked.empty()) return std::nullopt;
  int failure = 0;
  std::optional<std::filesystem::path> refused;
  // Both steps hold for the calling thread alone, which ends with them.
  std::exception_ptr thrown;
  std::thread probe = start_waited_thread("landlock probe", thrown, [&] {
    // An unprivileged thread may only restrict itself once no_new_privs is set, hence the order.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_landlock_restrict_self, fd_.get(), 0) != 0) {
      // errno belongs to the thread, so it has to be carried out in a captured variable.
      failure = errno;
      return;
    }
    for (const auto* path : asked) {
      const UniqueFd fd(::open(path->c_str(), lld::kProbeFlags));
      // Other errors, such as a file removed since the first check, do not count as a refusal.
      if (!fd && errno == EACCES) {
        refused = *path;
        return;
      }
    }
  });
  // The lambda writes to locals of this function, so they may be read, or go out of scope, only
  // after the join.
  probe.join();
  if (thrown) std::rethrow_exception(thrown);
  if (failure != 0) return fail(lld::landlock_error(failure));
  return refused;
}

}  // namespace base
