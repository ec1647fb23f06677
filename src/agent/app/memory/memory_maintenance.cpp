/*
 * Decides which paths may be written as memory entries and brings the entry files and MEMORY.md
 * into their standard form. The gates share is_memory_entry_path, which judges a path twice: as
 * normalised text, and as the place where landing_path finds that a write would end up. The
 * project gate adds the same pair of tests against one project's directory. On the tidying side,
 * normalize_memory_entry_files rewrites facts one by one, while rebuild_memory_index derives the
 * index from a scan and gets its directory from ensure_memory_dir. Nothing is cached here between
 * calls.
 */
#include "agent/app/memory/memory_maintenance.hpp"

#include <array>
#include <optional>
#include <system_error>
#include <vector>

#include "agent/app/memory/memory_config.hpp"
#include "agent/app/memory/memory_store.hpp"
#include "base/atomic_file.hpp"
#include "base/unicode_case.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace memory_maintenance_detail {

namespace fs = std::filesystem;

// Compared with the output of comparable_piece, so a name must be lower-case, without a colon and
// without trailing dots or spaces, or it would never match. The array size is written out and
// grows with the list.
constexpr std::array<std::string_view, 20> kProtectedNames = {
    ".git",    "head",    "refs",     ".mvn",      "hooks",        ".idea",        ".yarn",
    ".husky",  "config",  ".rivid",   "skills",    "agents",       ".cargo",       ".vscode",
    "objects", ".claude", "commands", ".githooks", "node_modules", ".devcontainer"};

// Zero-width and direction characters, which do not show in a name. Left in, one of them inside
// ".git" would make it compare as a different name.
bool invisible(char32_t c) {
  return (c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x206F) ||
         c == 0xFEFF;
}

// The piece as it is compared: lower-cased, without invisible characters, cut at its first ":",
// without trailing dots and spaces.
std::string comparable_piece(std::string_view piece) {
  std::string visible;
  for (std::size_t at = 0; at < piece.size();) {
    const auto [c, len] = base::utf8_detail::decode_at(piece, at);
    // A byte that does not decode is kept and stepped over singly, so the loop also ends on
    // invalid UTF-8.
    const std::size_t step = len == 0 ? 1 : len;
    if (len == 0 || !invisible(c)) visible.append(piece.substr(at, step));
    at += step;
  }
  std::string out = base::lower_full(visible);
  // The cut comes before the trimming because it can expose new trailing characters: "Hooks. :x"
  // becomes "hooks. " and then "hooks".
  if (const auto colon = out.find(':'); colon != std::string::npos) out.resize(colon);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

// Both slashes separate on every platform. Whole pieces are compared, so "config/a.md" is caught
// and "config.md" is not. A piece of dots alone is trimmed to nothing and skipped. When the last
// piece ends at the end of the text, `from` becomes size + 1 and the loop stops.
bool has_protected_component(std::string_view remainder) {
  std::size_t from = 0;
  while (from <= remainder.size()) {
    auto end = remainder.find_first_of("/\\", from);
    if (end == std::string_view::npos) end = remainder.size();
    const std::string piece = comparable_piece(remainder.substr(from, end - from));
    if (!piece.empty() && std::ranges::find(kProtectedNames, piece) != kProtectedNames.end()) return true;
    from = end + 1;
  }
  return false;
}

// An empty remainder is refused as well: there is no entry to name in it.
bool acceptable_remainder(const std::optional<fs::path>& rest) {
  return rest && !rest->empty() && !has_protected_component(rest->string());
}

// Where a write to `path` (absolute) lands: every symbolic link on the way is followed, dangling
// ones included (an open that creates the file follows them too), and ".." applies to what it
// leads to. Nothing for a link that cannot be read or a chain past 40 links.
std::optional<fs::path> landing_path(const fs::path& path) {
  constexpr int kMaxLinks = 40;
  // A stack of the components still to walk, the next one at the back; hence the reversed filling
  // here and for link targets below.
  std::vector<fs::path> pending;
  for (const auto& part : path.relative_path()) pending.insert(pending.begin(), part);
  fs::path done = path.root_path();
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = pending.back();
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    // `done` has its links resolved already, so this leaves the link's target and not the link's
    // own folder. With /a/link pointing to /x/y, "/a/link/../f" lands on /x/f, where plain text
    // normalisation would give /a/f.
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    std::error_code ec;
    // A component that does not exist is no link and is taken as it stands, which lets a file
    // still to be created have a landing path.
    if (!fs::is_symlink(fs::symlink_status(next, ec))) {
      done = next;
      continue;
    }
    // The count runs over the whole walk, so links that lead to each other end here at the 41st
    // step instead of looping.
    if (++links > kMaxLinks) return std::nullopt;
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    // A relative target continues from `done`, still the folder that holds the link; an absolute
    // one starts again from its root.
    if (target.is_absolute()) done = target.root_path();
    const fs::path relative = target.relative_path();
    std::vector<fs::path> parts(relative.begin(), relative.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
  }
  return done;
}

class EntryPathGate final : public MemoryWriteGate {
 public:
  explicit EntryPathGate(fs::path data_root) : data_root_(std::move(data_root)) {}
  bool allows(std::string_view path) const override { return is_memory_entry_path(data_root_, path); }

 private:
  fs::path data_root_;
};

// Only the current project's entries: the path, as the entry gate takes it, lies below that
// project's memory directory lexically and once links are followed.
class CurrentProjectGate final : public MemoryWriteGate {
 public:
  CurrentProjectGate(fs::path data_root, CurrentMemoryKey current)
      : data_root_(std::move(data_root)), current_(std::move(current)) {}
  bool allows(std::string_view path) const override { return allows_in(path, {}); }
  bool allows_in(std::string_view path, const std::vector<fs::path>& roots) const override {
    // The key is asked for only once the path has passed as an entry. An empty `current_` refuses
    // everything, as calling it would throw.
    if (!current_ || !is_memory_entry_path(data_root_, path)) return false;
    const std::optional<std::string> key = current_(roots);
    if (!key) return false;
    auto dir = project_memory_dir(data_root_, *key);
    if (!dir) return false;
    const fs::path raw{std::string(path)};
    const fs::path joined = raw.is_absolute() ? raw : data_root_ / raw;
    if (!path_below(normalize_path(joined), normalize_path(*dir))) return false;
    std::error_code ec;
    // The project directory is resolved too, so that both sides are compared by where they lead; a
    // data root reached through a link would otherwise match nothing.
    const auto real_dir = landing_path(fs::absolute(normalize_path(*dir), ec));
    if (ec) return false;
    const auto real_target = landing_path(fs::absolute(joined, ec));
    if (ec || !real_dir || !real_target) return false;
    // Catches what the entry test lets through: a link in this project's folder that leads to
    // another project's entry still lands below the memories root, but not below this directory.
    return path_below(*real_target, *real_dir).has_value();
  }

 private:
  fs::path data_root_;
  CurrentMemoryKey current_;
};

AppError io_error(const std::error_code& ec) { return AppError{AppErrorKind::Io, ec.message()}; }

}  // namespace memory_maintenance_detail

namespace mmd = memory_maintenance_detail;

bool is_memory_entry_path(const std::filesystem::path& data_root, std::string_view path) {
  namespace fs = std::filesystem;
  if (base::trim_unicode_space(path).empty()) return false;
  // Asked on every call, so a gate that stays installed follows a change of the configuration.
  if (!load_memory_config(data_root).in_use()) return false;
  const fs::path root = normalize_path(memories_root(data_root));
  const fs::path raw{std::string(path)};
  const fs::path target = normalize_path(raw.is_absolute() ? raw : data_root / raw);
  // The text test comes first and settles most refusals without touching links; it also bars a
  // path that only reaches the tree through a link from outside.
  if (!mmd::acceptable_remainder(path_below(target, root))) return false;
  const std::string name = target.filename().string();
  if (target.extension() != ".md" || !base::is_valid_utf8(name) ||
      !is_valid_memory_entry_id(target.stem().string()))
    return false;
  // A write that passes without approval must also land inside the tree: a link below it (a
  // folder or the file itself) may lead anywhere. The joined path is resolved as the system will
  // resolve it (links first, then ".."), not in its normalised form.
  std::error_code ec;
  const fs::path absolute_root = fs::absolute(root, ec);
  if (ec) return false;
  const fs::path absolute_target = fs::absolute(raw.is_absolute() ? raw : data_root / raw, ec);
  if (ec) return false;
  const auto real_root = mmd::landing_path(absolute_root);
  const auto real_target = mmd::landing_path(absolute_target);
  if (!real_root || !real_target) return false;
  // The protected names are checked again on the resolved path, since a harmless-looking folder
  // may be a link to one of them inside the tree.
  return mmd::acceptable_remainder(path_below(*real_target, *real_root));
}

std::shared_ptr<MemoryWriteGate> memory_write_gate(std::filesystem::path data_root) {
  return std::make_shared<mmd::EntryPathGate>(std::move(data_root));
}

std::shared_ptr<MemoryWriteGate> memory_write_gate(std::filesystem::path data_root,
                                                   CurrentMemoryKey current) {
  return std::make_shared<mmd::CurrentProjectGate>(std::move(data_root), std::move(current));
}

AppResult<void> normalize_memory_entry_files(const std::filesystem::path& data_root, std::string_view key,
                                             std::string_view origin_session_id) {
  auto dir = project_memory_dir(data_root, key);
  if (!dir) return std::unexpected(dir.error());
  // The paths are gathered before any file is rewritten, so the directory does not change under
  // the iterator.
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // An error ends the listing without failing the call; a project whose directory does not exist
  // yet simply has nothing to rewrite.
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name) || name == kMemoryIndexFile || !name.ends_with(".md")) continue;
    if (is_valid_memory_entry_id(std::string_view(name).substr(0, name.size() - 3)))
      files.push_back(it->path());
  }
  for (const auto& file : files) {
    const auto text = read_memory_text_file(file);
    if (!text) continue;
    auto entry = parse_memory_entry_file(*text);
    if (!entry) continue;
    // An origin already recorded is kept, so a later session does not take over an older fact.
    if (!entry->origin_session_id && !origin_session_id.empty())
      entry->origin_session_id = std::string(origin_session_id);
    const std::string canonical = render_memory_entry_file(*entry, entry->content);
    if (canonical != *text) (void)base::write_atomic(file, base::as_bytes(canonical));
  }
  return {};
}

AppResult<std::filesystem::path> ensure_memory_dir(const std::filesystem::path& data_root,
                                                   std::string_view key) {
  namespace fs = std::filesystem;
  auto dir = project_memory_dir(data_root, key);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // Must come before the canonical calls, which fail on a path that does not exist.
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(mmd::io_error(ec));
  const fs::path real_root = fs::canonical(memories_root(data_root), ec);
  if (ec) return std::unexpected(mmd::io_error(ec));
  const fs::path real_dir = fs::canonical(*dir, ec);
  if (ec) return std::unexpected(mmd::io_error(ec));
  if (!path_below(real_dir, real_root))
    return std::unexpected(AppError{AppErrorKind::BadRequest, "记忆路径越权"});
  // Returns the path as built from the key; the resolved form serves only for the comparison.
  return *dir;
}

AppResult<void> rebuild_memory_index(const std::filesystem::path& data_root, std::string_view key) {
  // The scan runs first, so that its failure returns before a directory is made or the old index
  // replaced.
  auto entries = scan_memory_entries(data_root, key);
  if (!entries) return std::unexpected(entries.error());
  auto dir = ensure_memory_dir(data_root, key);
  if (!dir) return std::unexpected(dir.error());
  std::string index;
  for (const auto& entry : *entries) {
    // An entry with id "style", name "Style" and description "Prefers tabs" gives "-
    // [Style](style.md) — Prefers tabs".
    index += "- [" + entry.name + "](" + entry.id + ".md) — " + entry.description + "\n";
  }
  if (auto written = base::write_atomic(*dir / kMemoryIndexFile, base::as_bytes(index)); !written)
    return std::unexpected(AppError{AppErrorKind::Io, written.error().message});
  return {};
}

}  // namespace agent::app
