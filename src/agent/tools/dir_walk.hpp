// A depth-first directory walker over openat/fdopendir/readdir/fstatat for the workspace search
// tools. std::filesystem's recursive iterator has neither loop detection nor a bound on the
// directory handles it keeps open, so the walk is our own.
//
// The walk is pre-order (a directory's entry comes before its contents) and unsorted (the entries
// of a directory come in the order the system lists them). Symbolic links are followed by default,
// the root included; a link that leads back to one of its own ancestor directories is reported as a
// failure item instead of being descended into. With `follow_links` off, links below the root are
// reported as themselves and never entered. Failures (an unreadable directory, a dangling link) are
// items of the walk too, and the walk goes on after them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace agent::tools {

struct WalkOptions {
  // Entries shallower than min_depth are walked but not produced; the root has depth 0.
  std::size_t min_depth = 0;
  // Entries deeper than max_depth are not produced; a directory at max_depth is not opened.
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  // At most this many directory handles are open at once; when a deeper directory must be
  // opened, the oldest open one is read into memory and closed first.
  std::size_t max_open = 10;
  // Asked before every entry; when it answers true the walk ends (stopped() turns true).
  std::function<bool()> stop;
  // Asked for every entry below the root that is a directory once links are followed, before the
  // directory is opened; true drops the entry and everything below it unread.
  std::function<bool(const std::string& name)> prune_dir;
  // Off: a link below the root is produced with is_link set and is_dir and is_file unset (it is
  // not looked through, so a dangling link is no failure), and nothing behind it is visited.
  bool follow_links = true;
};

struct WalkEntry {
  std::string path;      // the root's text, then "/" and the relative path
  std::string relative;  // the path below the root, "/"-separated; empty for the root itself
  std::size_t depth = 0;
  bool is_dir = false;   // once links are followed (when the walk follows them)
  bool is_file = false;  // a regular file once links are followed (when the walk follows them)
  bool is_link = false;  // the entry itself is a symbolic link
  // The open handle of the directory holding the entry, for openat with name(); -1 when it has
  // none. Valid until the next call of DirWalk::next.
  int dir_fd = -1;

  // The last component of the path (the root's text for the root).
  std::string_view name() const;
};

struct WalkFailure {
  std::string path;     // the path the failure names; empty when it names none
  std::string message;  // "IO error for operation on {path}: {text}", or the loop report
};

using WalkItem = std::variant<WalkEntry, WalkFailure>;

class DirWalk {
 public:
  DirWalk(std::string root, WalkOptions options);
  ~DirWalk();
  DirWalk(const DirWalk&) = delete;
  DirWalk& operator=(const DirWalk&) = delete;

  // The next item of the walk; nothing once the walk has ended or was stopped.
  std::optional<WalkItem> next();
  bool stopped() const { return stopped_; }

 private:
  struct Level;
  struct Ancestor {
    dev_t dev;
    ino_t ino;
    std::string path;
  };

  std::optional<WalkItem> start();
  // Produces (or defers) one entry read from the top directory.
  std::optional<WalkItem> visit(std::string name, unsigned char type);
  // Opens `entry` as a directory and pushes it; a failure item when that fails.
  std::optional<WalkFailure> descend(const WalkEntry& entry, bool known_identity, dev_t dev, ino_t ino);
  std::optional<WalkFailure> loop_check(const std::string& link, dev_t dev, ino_t ino) const;
  void make_room();
  void pop();
  bool produces(std::size_t depth) const { return depth >= options_.min_depth; }

  std::string root_;
  WalkOptions options_;
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::unique_ptr<Level>> stack_;
  std::vector<Ancestor> ancestors_;  // one per level of stack_
};

// Test hook: called once for every item the walk produces, before it is handed out. Process-wide;
// tests set it and clear it again.
void set_dir_walk_item_hook(std::function<void()> hook);

// The text the search tools show for a path: its bytes as UTF-8, invalid sequences replaced.
std::string walk_path_text(std::string_view path);

}  // namespace agent::tools
