#include "agent/core/repo_write_gate.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/stored_file.hpp"

namespace agent::repo_write_gate_detail {

namespace fs = std::filesystem;

// How long a waiting hold sleeps between looks: writes end within a file's write, git calls
// within their time-out.
constexpr std::chrono::milliseconds kLookAgain{2};

// A folder as the file system knows it: one folder reached by two paths (a bind mount, a name it
// was renamed to) is one and the same.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

// Where a path lies in the file system that holds it: the file system (the "major:minor" the
// kernel lists its mounts by) and the path from that file system's own top. A folder mounted a
// second time elsewhere (a bind mount of it or of a folder above it) has one place so, whichever
// mount reaches it.
struct Inner {
  std::string fs;
  fs::path path;
};

// A resolved path, the identity of each folder along it that exists (by the number of leading
// parts that name it), and its place in its file system when the mounts could be read.
struct Spot {
  fs::path path;
  std::vector<std::pair<std::size_t, FolderId>> folders;
  std::optional<Inner> inner = {};
};

// One mount as the kernel lists it: its file system, the folder of that file system it shows, and
// where it shows it.
struct Mount {
  std::string fs;
  fs::path root;
  fs::path point;
};

// A field of the mount list, whose blanks, tabs, newlines and backslashes stand as "\ooo".
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(
            static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mounts this thread sees, in the order they were made; none when they cannot be read.
std::vector<Mount> mounts() {
  std::vector<Mount> out;
  auto text = base::read_regular_file_text("/proc/thread-self/mountinfo");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // "id parent major:minor root mount-point …"
    std::string_view fields[5];
    std::size_t count = 0;
    while (count < 5 && !line.empty()) {
      const std::size_t space = line.find(' ');
      fields[count++] = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    if (count < 5 || fields[3].empty() || fields[3].front() != '/' || fields[4].empty() ||
        fields[4].front() != '/')
      continue;
    out.push_back(Mount{std::string(fields[2]), unescaped(fields[3]), unescaped(fields[4])});
  }
  return out;
}

struct Gate {
  std::mutex mutex;  // guards everything below
  std::uint64_t next = 1;
  std::map<std::uint64_t, Spot> holds;                     // the workspace of each git call holding it
  std::map<std::uint64_t, std::vector<FolderId>> git_ids;  // of each hold: see git_ids_of
  std::map<std::uint64_t, std::vector<Spot>> writes;       // the places of each write under way
  std::map<std::uint64_t, std::vector<Spot>> runs;         // the files each test run holds
  std::map<std::uint64_t, std::vector<FolderId>> run_ids;  // of each run: those files that stood, by id
};

// Never destroyed: a background task's writer may outlive the statics at exit.
Gate& gate() {
  static Gate* const one = new Gate;
  return *one;
}

// The path made absolute, its links followed as far as it exists.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path out = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : out;
}

// Whether `path` is `root` or lies below it, both resolved.
bool within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// The parts of `path` past its first `parts`.
fs::path parts_after(const fs::path& path, std::size_t parts) {
  fs::path rest;
  auto part = path.begin();
  for (std::size_t i = 0; i < parts && part != path.end(); ++i) ++part;
  for (; part != path.end(); ++part)
    if (!part->empty()) rest /= *part;
  return rest;
}

std::size_t part_count(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// Where a resolved path lies in its file system: through the mount that shows it (the last made of
// the deepest mount points above it).
std::optional<Inner> inner_of(const fs::path& path, const std::vector<Mount>& table) {
  const Mount* shown = nullptr;
  std::size_t depth = 0;
  for (const Mount& mount : table) {
    if (!within(mount.point, path)) continue;
    const std::size_t parts = part_count(mount.point);
    if (shown != nullptr && parts < depth) continue;
    shown = &mount;
    depth = parts;
  }
  if (shown == nullptr) return std::nullopt;
  Inner inner{shown->fs, shown->root};
  // No separator after the mount's own folder: the parts count as they do for the path itself.
  if (const fs::path rest = parts_after(path, depth); !rest.empty()) inner.path /= rest;
  return inner;
}

// The path's spot: its folders looked at from the top down, as far as they exist.
Spot spot_of(fs::path path, const std::vector<Mount>& table) {
  Spot spot{std::move(path), {}, {}};
  fs::path prefix;
  std::size_t parts = 0;
  for (const auto& part : spot.path) {
    prefix /= part;
    ++parts;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) break;
    if (S_ISDIR(st.st_mode)) spot.folders.emplace_back(parts, FolderId{st.st_dev, st.st_ino});
  }
  spot.inner = inner_of(spot.path, table);
  return spot;
}

// The places a write of `target` changes: its entry in the folder its parent resolves to (a
// rename or an unlink replaces a final link itself), and what a final link leads to.
void places_of(const fs::path& target, const std::vector<Mount>& table, std::vector<Spot>& out) {
  const fs::path whole = resolved(target);
  const fs::path name = target.filename();
  if (!name.empty() && name != "." && name != "..")
    out.push_back(spot_of(resolved(target.parent_path()) / name, table));
  out.push_back(spot_of(whole, table));
}

// Where `place` lies below `root`, as the parts below it; nothing when it lies elsewhere. Judged by
// the spelling and by the folders themselves: a folder along the place that is the root's own
// folder (by device and inode) puts the place below it, however the path reaches it, and so does
// a place that its file system holds below the root's folder (a folder of the workspace mounted
// elsewhere).
std::optional<fs::path> below(const Spot& root, const Spot& place) {
  if (within(root.path, place.path)) return place.path.lexically_relative(root.path);
  if (root.inner && place.inner && root.inner->fs == place.inner->fs &&
      within(root.inner->path, place.inner->path))
    return parts_after(place.inner->path, part_count(root.inner->path));
  if (root.folders.empty()) return std::nullopt;
  const auto& [root_parts, root_id] = root.folders.back();
  if (root_parts != part_count(root.path)) return std::nullopt;  // the root itself is no folder that exists
  for (const auto& [parts, id] : place.folders)
    if (id == root_id) return parts_after(place.path, parts);
  return std::nullopt;
}

// A `.git` in any case: the git tool takes a git directory below such a folder (as git's checkout
// never writes one of any case), and a folder of a file system that ignores case is reached by
// every spelling.
bool has_git_part(const fs::path& path) {
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
        (name[3] | 0x20) == 't')
      return true;
  }
  return false;
}

// Whether `place` lies in a git directory below `root`.
bool in_git_dir(const Spot& root, const Spot& place) {
  const auto rest = below(root, place);
  return rest && (has_git_part(root.path) || has_git_part(*rest));
}

bool overlap(const Spot& a, const Spot& b) { return below(a, b) || below(b, a); }

// The workspace's own git directory (or `.git` file) and its settings file, by device and inode as
// the hold found them: the name given to either afterwards (a rename during the hold, a bind mount
// onto a folder or file of the workspace made after the checks) reaches the same ones.
std::vector<FolderId> git_ids_of(const fs::path& root) {
  std::vector<FolderId> out;
  for (const char* name : {".git", ".git/config"}) {
    struct stat st {};
    if (::stat((root / name).c_str(), &st) == 0) out.push_back(FolderId{st.st_dev, st.st_ino});
  }
  return out;
}

// Whether `place` is, or lies in, one of `ids`: a folder along it, or the file it names as it
// stands at the write.
bool reaches(const std::vector<FolderId>& ids, const Spot& place) {
  const auto held = [&](const FolderId& id) { return std::ranges::find(ids, id) != ids.end(); };
  for (const auto& [parts, id] : place.folders)
    if (held(id)) return true;
  struct stat st {};
  return ::stat(place.path.c_str(), &st) == 0 && held(FolderId{st.st_dev, st.st_ino});
}

// The device and inode of each of the files that stands.
std::vector<FolderId> file_ids(const std::vector<Spot>& files) {
  std::vector<FolderId> out;
  for (const Spot& file : files) {
    struct stat st {};
    if (::stat(file.path.c_str(), &st) == 0) out.push_back(FolderId{st.st_dev, st.st_ino});
  }
  return out;
}

// Whether a write's place is one of the files a run holds: the same path once the links along it
// are followed, or the same file by device and inode (another name of it).
bool held_file(const std::vector<Spot>& held, const std::vector<FolderId>& ids, const Spot& place) {
  for (const Spot& file : held)
    if (file.path == place.path) return true;
  struct stat st {};
  return ::stat(place.path.c_str(), &st) == 0 &&
         std::ranges::find(ids, FolderId{st.st_dev, st.st_ino}) != ids.end();
}

}  // namespace agent::repo_write_gate_detail

namespace agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rwg = repo_write_gate_detail;

RepoGitHold::~RepoGitHold() {
  if (id_ == 0) return;
  std::lock_guard lock(rwg::gate().mutex);
  rwg::gate().holds.erase(id_);
  rwg::gate().git_ids.erase(id_);
}

RepoRunHold::~RepoRunHold() {
  if (id_ == 0) return;
  std::lock_guard lock(rwg::gate().mutex);
  rwg::gate().runs.erase(id_);
  rwg::gate().run_ids.erase(id_);
}

std::expected<RepoRunHold, std::string> repo_run_hold(const std::vector<fs::path>& files) {
  std::vector<rwg::Spot> held;
  const std::vector<rwg::Mount> table = rwg::mounts();
  for (const auto& file : files) rwg::places_of(file, table, held);
  std::vector<rwg::FolderId> ids = rwg::file_ids(held);
  rwg::Gate& gate = rwg::gate();
  std::lock_guard lock(gate.mutex);
  for (const auto& [id, places] : gate.writes)
    for (const auto& place : places)
      if (rwg::held_file(held, ids, place))
        return std::unexpected("测试要运行的文件正在被写入（" + place.path.string() +
                               "），本次未执行；请重新调用");
  const std::uint64_t id = gate.next++;
  gate.runs.emplace(id, std::move(held));
  gate.run_ids.emplace(id, std::move(ids));
  return RepoRunHold(id);
}

RepoWritePass::~RepoWritePass() {
  if (id_ == 0) return;
  std::lock_guard lock(rwg::gate().mutex);
  rwg::gate().writes.erase(id_);
}

asio::awaitable<std::expected<RepoGitHold, std::string>> repo_git_hold(
    const fs::path& workspace, std::chrono::steady_clock::duration wait,
    const std::optional<CancelToken>& cancel) {
  const rwg::Spot root = rwg::spot_of(rwg::resolved(workspace), rwg::mounts());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<RepoGitHold> hold;
  std::uint64_t hold_id = 0;
  while (true) {
    bool others = false;  // another git call holds it, or a write begun before the hold is under way below it
    {
      rwg::Gate& gate = rwg::gate();
      std::lock_guard lock(gate.mutex);
      if (!hold) {
        for (const auto& [id, held] : gate.holds) others = others || rwg::overlap(held, root);
        if (!others) {
          hold_id = gate.next++;
          gate.holds.emplace(hold_id, root);
          gate.git_ids.emplace(hold_id, rwg::git_ids_of(root.path));
          hold.emplace(hold_id);
        }
      }
      // A write that began after the hold was judged against it.
      if (hold) {
        for (const auto& [id, places] : gate.writes) {
          if (id > hold_id) break;
          for (const auto& place : places) others = others || rwg::below(root, place).has_value();
        }
      }
    }
    if (hold && !others) co_return std::move(*hold);
    if (cancel && cancel->is_cancelled()) co_return std::unexpected("git: 用户中断，已终止命令");
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(
          hold ? "git: 工作区 " + root.path.string() + " 中的写入迟迟未结束，已放弃执行"
               : "git: 工作区 " + root.path.string() +
                     " 中的另一次 git 调用仍在运行，到本次调用的时限仍未结束，已放弃执行");
    }
    timer.expires_after(rwg::kLookAgain);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::expected<RepoWritePass, std::string> repo_write_pass(const std::vector<fs::path>& targets) {
  std::vector<rwg::Spot> places;
  const std::vector<rwg::Mount> table = rwg::mounts();
  for (const auto& target : targets) rwg::places_of(target, table, places);
  rwg::Gate& gate = rwg::gate();
  std::lock_guard lock(gate.mutex);
  for (const auto& [id, root] : gate.holds) {
    const std::vector<rwg::FolderId>& git_ids = gate.git_ids[id];
    for (const auto& place : places) {
      if (!rwg::in_git_dir(root, place) && !rwg::reaches(git_ids, place)) continue;
      return std::unexpected("工作区 " + root.path.string() +
                             " 中的 git 调用正在运行，其间不能改动仓库的 .git 目录（" + place.path.string() +
                             "），已拒绝写入；请在 git 调用结束后再写");
    }
  }
  for (const auto& [id, held] : gate.runs)
    for (const auto& place : places)
      if (rwg::held_file(held, gate.run_ids[id], place))
        return std::unexpected("测试正在运行，其间不能改动决定它运行内容的文件（" + place.path.string() +
                               "），已拒绝写入；请在测试结束后再写");
  const std::uint64_t id = gate.next++;
  gate.writes.emplace(id, std::move(places));
  return RepoWritePass(id);
}

}  // namespace agent
