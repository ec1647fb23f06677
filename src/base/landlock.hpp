// Landlock rule sets: the kernel's confinement of a child's file system (and, where the kernel
// knows it, of its TCP ports and its reach past itself), built here and handed to the child through
// SpawnOptions::landlock_ruleset (process.hpp). A rule set handles every file-system right the
// running kernel knows, so whatever no rule grants is refused: a rule grants rights beneath a
// folder, or on one file, as the path leads there when the rule is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace base {

// The Landlock ABI version of the running kernel; 0 when it has none (or it is switched off).
int landlock_abi();

// The right (or scope) the kernel numbers `bit`.
constexpr std::uint64_t landlock_bit(unsigned bit) { return std::uint64_t{1} << bit; }

// The rights given, as one set.
template <class... Rights>
constexpr std::uint64_t landlock_set(Rights... rights) {
  return (std::uint64_t{0} | ... | rights);
}

// The file-system rights, as the kernel numbers them. A right of a later ABI than the kernel's is
// neither handled nor granted.
inline constexpr std::uint64_t kLandlockExecute = landlock_bit(0);
inline constexpr std::uint64_t kLandlockWriteFile = landlock_bit(1);
inline constexpr std::uint64_t kLandlockReadFile = landlock_bit(2);
inline constexpr std::uint64_t kLandlockReadDir = landlock_bit(3);
inline constexpr std::uint64_t kLandlockRemoveDir = landlock_bit(4);
inline constexpr std::uint64_t kLandlockRemoveFile = landlock_bit(5);
inline constexpr std::uint64_t kLandlockMakeChar = landlock_bit(6);
inline constexpr std::uint64_t kLandlockMakeDir = landlock_bit(7);
inline constexpr std::uint64_t kLandlockMakeReg = landlock_bit(8);
inline constexpr std::uint64_t kLandlockMakeSock = landlock_bit(9);
inline constexpr std::uint64_t kLandlockMakeFifo = landlock_bit(10);
inline constexpr std::uint64_t kLandlockMakeBlock = landlock_bit(11);
inline constexpr std::uint64_t kLandlockMakeSym = landlock_bit(12);
inline constexpr std::uint64_t kLandlockRefer = landlock_bit(13);  // ABI 2: a rename or link across folders
inline constexpr std::uint64_t kLandlockTruncate = landlock_bit(14);  // ABI 3
inline constexpr std::uint64_t kLandlockIoctlDev = landlock_bit(15);  // ABI 5

// Reading files and listing folders.
inline constexpr std::uint64_t kLandlockRead = landlock_set(kLandlockReadFile, kLandlockReadDir);
// Changing what lies there: writing, truncating, making and removing files, folders, links,
// sockets and FIFOs, renaming (never device nodes, nor running a file).
inline constexpr std::uint64_t kLandlockWrite = landlock_set(
    kLandlockWriteFile, kLandlockRemoveDir, kLandlockRemoveFile, kLandlockMakeDir, kLandlockMakeReg,
    kLandlockMakeSock, kLandlockMakeFifo, kLandlockMakeSym, kLandlockRefer, kLandlockTruncate);

// What a rule set confines besides the file system, where the kernel knows it.
struct LandlockScope {
  bool tcp = false;  // no TCP port bound or connected to (ABI 4)
  bool ipc = false;  // no abstract Unix socket reached, no signal sent, outside the child (ABI 6)
};

class LandlockRuleset {
 public:
  // What a rule names: anything, or only a regular file (a program or a document, never a folder
  // that would open all below it).
  enum class Target { Any, RegularFile };

  // A rule set that refuses every file-system right the kernel knows (and what `scope` names)
  // where no rule grants it. Inactive, with no descriptor, when the kernel has no Landlock; an
  // error when the kernel has it and refuses to make one.
  static Result<LandlockRuleset> create(LandlockScope scope = {});

  LandlockRuleset() = default;

  bool active() const { return static_cast<bool>(fd_); }
  // The descriptor for SpawnOptions::landlock_ruleset; -1 when inactive.
  int fd() const { return fd_.get(); }

  // Grants `rights` beneath the folder, or on the file, that `path` leads to now (its links
  // followed); a file receives only the rights a file can have, and of `rights` only those the
  // kernel knows count. A path that is missing, or not a regular file where `target` asks for one,
  // grants nothing. Nothing when inactive.
  Status allow(const std::filesystem::path& path, std::uint64_t rights, Target target = Target::Any);

  // Of `paths` (regular files and folders; other kinds are not asked about), the first that this
  // process may open for reading and a process under this set may not: the kernel's own answer,
  // asked by a thread of this process that the set confines and that ends with the question.
  // Nothing when inactive or when each may be read; an error when the thread cannot be confined.
  Result<std::optional<std::filesystem::path>> first_refused(
      std::span<const std::filesystem::path> paths) const;

  // The descriptor, handed over; the set is inactive afterwards.
  UniqueFd release() {
    handled_ = 0;
    return std::move(fd_);
  }

 private:
  UniqueFd fd_;
  std::uint64_t handled_ = 0;
};

}  // namespace base
