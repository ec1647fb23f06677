// A disk that fills up, for tests of what the stores do when writes fail for want of space.
//
// InjectedFullDisk wraps SQLite's default file system layer: while full, every write SQLite makes
// to a file under `root` fails as a full disk makes it fail (SQLITE_FULL); reads and other files go
// on. It needs no privileges. SmallFileSystem mounts a small tmpfs of its own (root only; a test
// skips without it) and fills it with a file, so that every writer meets the system's ENOSPC.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

class InjectedFullDisk {
 public:
  // The layer stays registered once made (files opened through it may outlive this object, such
  // as connections a store keeps); only its place as the default and what it watches change.
  explicit InjectedFullDisk(std::filesystem::path root) {
    State& s = state();
    std::lock_guard lock(s.lock);
    if (!s.real) {
      s.real = sqlite3_vfs_find(nullptr);
      s.vfs = *s.real;
      s.vfs.zName = "tv-full-disk";
      s.vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + s.real->szOsFile;
      s.vfs.xOpen = &open;
    }
    s.root = root.string();
    s.full = false;
    sqlite3_vfs_register(&s.vfs, 1);
  }
  ~InjectedFullDisk() {
    State& s = state();
    std::lock_guard lock(s.lock);
    s.full = false;
    s.root.clear();
    sqlite3_vfs_register(s.real, 1);
  }
  InjectedFullDisk(const InjectedFullDisk&) = delete;
  InjectedFullDisk& operator=(const InjectedFullDisk&) = delete;

  void fill() { state().full = true; }
  void free_space() { state().full = false; }

 private:
  struct State {
    std::mutex lock;  // guards root (read at each open) and the setup
    std::string root;
    std::atomic<bool> full{false};
    sqlite3_vfs* real = nullptr;
    sqlite3_vfs vfs{};
  };
  static State& state() {
    static State s;
    return s;
  }
  struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool watched;
  };
  static sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* shim = reinterpret_cast<ShimFile*>(file);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    {
      std::lock_guard lock(state().lock);
      shim->watched =
          name != nullptr && !state().root.empty() && std::string_view(name).starts_with(state().root);
    }
    const int rc = state().real->xOpen(state().real, name, shim->real, flags, out_flags);
    shim->base.pMethods = rc == SQLITE_OK && shim->real->pMethods ? &methods() : nullptr;
    return rc;
  }

  static const sqlite3_io_methods& methods() {
    static const sqlite3_io_methods m = {
        3,
        [](sqlite3_file* f) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xClose(r);
        },
        [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xRead(r, b, n, o);
        },
        [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
          if (reinterpret_cast<ShimFile*>(f)->watched && state().full) return SQLITE_FULL;
          sqlite3_file* r = real_of(f);
          return r->pMethods->xWrite(r, b, n, o);
        },
        [](sqlite3_file* f, sqlite3_int64 s) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xTruncate(r, s);
        },
        [](sqlite3_file* f, int fl) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xSync(r, fl);
        },
        [](sqlite3_file* f, sqlite3_int64* s) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xFileSize(r, s);
        },
        [](sqlite3_file* f, int l) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xLock(r, l);
        },
        [](sqlite3_file* f, int l) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xUnlock(r, l);
        },
        [](sqlite3_file* f, int* o) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xCheckReservedLock(r, o);
        },
        [](sqlite3_file* f, int op, void* a) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xFileControl(r, op, a);
        },
        [](sqlite3_file* f) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xSectorSize(r);
        },
        [](sqlite3_file* f) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xDeviceCharacteristics(r);
        },
        [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xShmMap(r, pg, sz, ext, p);
        },
        [](sqlite3_file* f, int o, int n, int fl) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xShmLock(r, o, n, fl);
        },
        [](sqlite3_file* f) {
          sqlite3_file* r = real_of(f);
          r->pMethods->xShmBarrier(r);
        },
        [](sqlite3_file* f, int d) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xShmUnmap(r, d);
        },
        [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xFetch(r, o, n, p);
        },
        [](sqlite3_file* f, sqlite3_int64 o, void* p) {
          sqlite3_file* r = real_of(f);
          return r->pMethods->xUnfetch(r, o, p);
        },
    };
    return m;
  }
};

// A tmpfs of `bytes` mounted at `dir` (made when missing) for the life of the object; mounted()
// is false when this process may not mount (not root), and the test skips.
class SmallFileSystem {
 public:
  SmallFileSystem(std::filesystem::path dir, std::size_t bytes) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_; }

  // Writes a filler file until the file system refuses with ENOSPC.
  void fill() {
    const int fd = ::open((dir_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void free_space() { std::filesystem::remove(dir_ / ".filler"); }
  // Mounts it again read-only: every write is refused with EROFS. False when that failed.
  bool make_read_only() {
    return mounted_ && ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                               nullptr) == 0;
  }
  // After fill(), frees `bytes` of the filler again: a little room, less than some writes want.
  void give_back(std::size_t bytes) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(dir_ / ".filler", ec);
    if (!ec) std::filesystem::resize_file(dir_ / ".filler", size > bytes ? size - bytes : 0, ec);
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace test_support
