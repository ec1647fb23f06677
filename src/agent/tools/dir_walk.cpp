/*
 * Walks a directory tree step by step, with an explicit stack of Level objects in place of
 * recursion. next() takes a raw entry from the top level and gives it to visit(), which classifies
 * it and, for a directory to be entered, has descend() push a new level; an exhausted level is
 * popped. Failures are kept on their level until its entries are used up, so they come out after
 * the directory's own entry. make_room() bounds the open handles by reading the shallowest open
 * directory into memory, so code below must cope with a parent that has no handle.
 */
#include "agent/tools/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "agent/core/app_places.hpp"
#include "base/bytes.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"

namespace agent::tools::dir_walk_detail {

std::mutex hook_lock;
std::function<void()> item_hook;

std::string join_path(const std::string& parent, std::string_view name) {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out += parent;
  // A parent that already ends in a slash gets no second one, so root "/" and name "etc" give
  // "/etc".
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::string io_failure_text(const std::string& path, int code) {
  return "IO error for operation on " + walk_path_text(path) + ": " + base::os_error_text(code);
}

// The hook is copied under the lock and run outside it, so a hook may itself call
// set_dir_walk_item_hook without deadlocking.
void run_item_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_lock);
    hook = item_hook;
  }
  if (hook) hook();
}

}  // namespace agent::tools::dir_walk_detail

namespace agent::tools {

namespace wd = dir_walk_detail;

// One directory on the current path. Its entries come from the open handle or, once that was
// closed early, from the buffer. The level owns the handle, so popping it closes the directory.
struct DirWalk::Level {
  std::string path;
  std::string relative;
  std::size_t depth = 0;
  DIR* dir = nullptr;  // null once read into memory, or when opening failed
  struct Raw {
    std::string name;
    unsigned char type;
  };
  std::vector<Raw> buffered;  // what was read before the handle was closed
  std::size_t next_buffered = 0;
  std::optional<WalkFailure> failure;  // handed out once the entries are exhausted
  bool has_identity = false;
  dev_t dev = 0;
  ino_t ino = 0;

  ~Level() {
    if (dir != nullptr) ::closedir(dir);
  }

  // Reads the rest of the directory into memory and closes its handle.
  void read_all() {
    while (dir != nullptr) {
      std::optional<Raw> raw = read_one();
      if (!raw) break;
      buffered.push_back(std::move(*raw));
    }
    close();
  }

  void close() {
    if (dir != nullptr) ::closedir(dir);
    dir = nullptr;
  }

  // The next raw entry from the open handle, "." and ".." skipped; nothing at the end or on an error
  // (which is kept in `failure` and closes the handle).
  std::optional<Raw> read_one() {
    while (dir != nullptr) {
      // readdir returns null both at the end and on an error; only errno tells them apart, so it
      // must be zero before the call.
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (d == nullptr) {
        // The message is built before close(), which could overwrite errno.
        if (errno != 0) failure = WalkFailure{path, wd::io_failure_text(path, errno)};
        close();
        return std::nullopt;
      }
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      // The name is copied because the next readcall on the handle may overwrite the dirent.
      return Raw{std::string(name), d->d_type};
    }
    return std::nullopt;
  }

  // After read_all() the handle is null and reading goes on from the buffer. The entries already
  // handed out are not in it, so none comes twice.
  std::optional<Raw> next_raw() {
    if (dir != nullptr) return read_one();
    if (next_buffered < buffered.size()) return std::move(buffered[next_buffered++]);
    return std::nullopt;
  }
};

std::string_view WalkEntry::name() const {
  if (relative.empty()) return path;
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string_view(relative)
                                    : std::string_view(relative).substr(slash + 1);
}

DirWalk::DirWalk(std::string root, WalkOptions options)
    : root_(std::move(root)), options_(std::move(options)) {}

DirWalk::~DirWalk() = default;

std::optional<WalkItem> DirWalk::next() {
  if (stopped_) return std::nullopt;
  if (!started_) {
    started_ = true;
    if (options_.stop && options_.stop()) {
      stopped_ = true;
      return std::nullopt;
    }
    if (auto item = start()) {
      wd::run_item_hook();
      return item;
    }
  }
  while (!stack_.empty()) {
    if (options_.stop && options_.stop()) {
      stopped_ = true;
      // Dropping the levels closes their handles at once instead of when the walker is destroyed.
      stack_.clear();
      return std::nullopt;
    }
    Level& top = *stack_.back();
    std::optional<Level::Raw> raw = top.next_raw();
    if (!raw) {
      // Moved out before pop(), which destroys the level that top refers to.
      std::optional<WalkFailure> failure = std::move(top.failure);
      pop();
      if (failure) {
        wd::run_item_hook();
        return WalkItem(std::move(*failure));
      }
      continue;
    }
    if (auto item = visit(std::move(raw->name), raw->type)) {
      wd::run_item_hook();
      return item;
    }
  }
  return std::nullopt;
}

std::optional<WalkItem> DirWalk::start() {
  struct stat st {};
  // stat follows links, so a root that is a link is entered even with follow_links off.
  if (::stat(root_.c_str(), &st) != 0) return WalkFailure{root_, wd::io_failure_text(root_, errno)};
  struct stat lst {};
  WalkEntry entry;
  entry.path = root_;
  entry.depth = 0;
  entry.is_dir = S_ISDIR(st.st_mode);
  entry.is_file = S_ISREG(st.st_mode);
  entry.is_link = ::lstat(root_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  std::optional<WalkFailure> failure;
  if (entry.is_dir && options_.max_depth > 0) failure = descend(entry, true, st.st_dev, st.st_ino);
  // When the root is produced, a failure to open it stays on its level and comes out on the
  // following call.
  if (produces(0)) return entry;
  if (failure) {
    // descend() pushes a level even when opening fails. Returning the failure here without
    // removing that level would report it twice.
    pop();
    return *failure;
  }
  return std::nullopt;
}

std::optional<WalkItem> DirWalk::visit(std::string name, unsigned char type) {
  Level& parent = *stack_.back();
  WalkEntry entry;
  entry.depth = parent.depth + 1;
  entry.path = wd::join_path(parent.path, name);
  entry.relative = parent.relative.empty() ? name : parent.relative + "/" + name;
  // Without a parent handle, -1 makes stat_entry use the full path instead of the name relative to
  // the directory.
  const int parent_fd = parent.dir != nullptr ? ::dirfd(parent.dir) : -1;
  entry.dir_fd = parent_fd;

  auto stat_entry = [&](struct stat& st, int flags) {
    return parent_fd >= 0 ? ::fstatat(parent_fd, name.c_str(), &st, flags)
                          : ::fstatat(AT_FDCWD, entry.path.c_str(), &st, flags);
  };
  // Some file systems do not report the type in readdir, so it is looked up, without following
  // links. A FIFO or socket stays DT_UNKNOWN here and is produced as neither file nor directory.
  if (type == DT_UNKNOWN) {
    struct stat lst {};
    if (stat_entry(lst, AT_SYMLINK_NOFOLLOW) != 0)
      return WalkFailure{entry.path, wd::io_failure_text(entry.path, errno)};
    type = S_ISLNK(lst.st_mode)   ? DT_LNK
           : S_ISDIR(lst.st_mode) ? DT_DIR
           : S_ISREG(lst.st_mode) ? DT_REG
                                  : DT_UNKNOWN;
  }
  bool known_identity = false;
  // Filled in only for a followed link. For a plain directory it stays zero and known_identity
  // false, which tells descend() to take the identity from the opened handle.
  struct stat st {};
  if (type == DT_LNK && !options_.follow_links) {
    entry.is_link = true;
  } else if (type == DT_LNK) {
    entry.is_link = true;
    if (stat_entry(st, 0) != 0) return WalkFailure{entry.path, wd::io_failure_text(entry.path, errno)};
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.is_file = S_ISREG(st.st_mode);
    if (entry.is_dir) {
      // Checked before the directory is opened and pushed, so a looping link yields one failure
      // and is not entered.
      if (auto loop = loop_check(entry.path, st.st_dev, st.st_ino)) return *loop;
      known_identity = true;
    }
  } else {
    entry.is_dir = type == DT_DIR;
    entry.is_file = type == DT_REG;
  }
  // The application's secret stores are no entry of any walk, under their name or through a link.
  if ((entry.is_link || agent::app_secret_name(name)) && agent::app_secret_refusal(entry.path))
    return std::nullopt;
  // Runs after link resolution, so a link to a directory is judged too, by the link's own name
  // rather than its target's.
  if (entry.is_dir && options_.prune_dir && options_.prune_dir(name)) return std::nullopt;

  std::optional<WalkFailure> failure;
  if (entry.is_dir && entry.depth < options_.max_depth) {
    failure = descend(entry, known_identity, st.st_dev, st.st_ino);
    entry.dir_fd = -1;  // making room may have closed the parent's handle
  }
  if (entry.depth <= options_.max_depth && produces(entry.depth)) return entry;
  if (failure) {
    // Nobody sees the entry itself: hand its failure out now instead of after its contents.
    stack_.back()->failure.reset();
    pop();
    return *failure;
  }
  return std::nullopt;
}

// Pushes a level in either case. On failure it has no handle and no entries, so next() hands the
// stored failure out as soon as it reaches that level; a caller that returns the failure itself
// must pop the level first.
std::optional<WalkFailure> DirWalk::descend(const WalkEntry& entry, bool known_identity, dev_t dev,
                                            ino_t ino) {
  // Must run before the parent's handle is looked at below, since it may close that very handle;
  // the open then goes by full path.
  make_room();
  auto level = std::make_unique<Level>();
  level->path = entry.path;
  level->relative = entry.relative;
  level->depth = entry.depth;
  int fd = -1;
  // O_DIRECTORY makes the open fail if something other than a directory has taken the entry's
  // place since it was classified.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
  if (!stack_.empty() && stack_.back()->dir != nullptr) {
    fd = ::openat(::dirfd(stack_.back()->dir), std::string(entry.name()).c_str(), kFlags);
  } else {
    fd = ::open(entry.path.c_str(), kFlags);
  }
  std::optional<WalkFailure> failure;
  if (fd < 0) {
    failure = WalkFailure{entry.path, wd::io_failure_text(entry.path, errno)};
  } else {
    struct stat st {};
    if (!known_identity && ::fstat(fd, &st) == 0) {
      dev = st.st_dev;
      ino = st.st_ino;
      known_identity = true;
    }
    // On success the stream owns fd and closedir releases it. On failure fd is still ours, and it
    // is closed only after errno has been turned into text.
    level->dir = ::fdopendir(fd);
    if (level->dir == nullptr) {
      failure = WalkFailure{entry.path, wd::io_failure_text(entry.path, errno)};
      ::close(fd);
    }
  }
  level->has_identity = known_identity && !failure;
  level->dev = dev;
  level->ino = ino;
  level->failure = failure;
  stack_.push_back(std::move(level));
  return failure;
}

// Compares device and inode, since one directory can be reached by many paths. With root /w, a
// link /w/a/up to /w matches the root's level and is reported. A link to a sibling directory
// matches no level, so its contents are walked again under the link's path.
std::optional<WalkFailure> DirWalk::loop_check(const std::string& link, dev_t dev, ino_t ino) const {
  for (const auto& level : stack_) {
    if (level->has_identity && level->dev == dev && level->ino == ino) {
      return WalkFailure{link, "File system loop found: " + walk_path_text(link) + " points to an ancestor " +
                                   walk_path_text(level->path)};
    }
  }
  return std::nullopt;
}

void DirWalk::make_room() {
  std::size_t open = 0;
  for (const auto& level : stack_) open += level->dir != nullptr ? 1 : 0;
  // One free place is enough, as descend() opens a single directory. With max_open at 10 and 10
  // handles open, one is closed and the new one makes 10 again.
  if (open < options_.max_open) return;
  for (auto& level : stack_) {
    if (level->dir != nullptr) {
      // The first open level from the bottom is the shallowest. A read error met here stays on
      // that level and comes out after its buffered entries.
      level->read_all();
      return;
    }
  }
}

void DirWalk::pop() { stack_.pop_back(); }

// Takes the same lock as run_item_hook(); an empty function clears the hook.
void set_dir_walk_item_hook(std::function<void()> hook) {
  std::lock_guard lock(wd::hook_lock);
  wd::item_hook = std::move(hook);
}

std::string walk_path_text(std::string_view path) { return base::lossy_utf8(base::as_bytes(path)); }

}  // namespace agent::tools
