#include "agent/app/core/run_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/core/guards.hpp"
#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/lossy_utf8.hpp"
#include "base/stored_file.hpp"
#include "crypto/sha256.hpp"

namespace agent::app::run_files_detail {

namespace fs = std::filesystem;

constexpr std::string_view kSplitters = " \t\r\n;|&<>()'\"`=,";
// Bytes of one file hashed before its size and time stand for the rest.
constexpr std::uint64_t kHashLimit = 256ull << 20;

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : text) {
    if (kSplitters.find(c) != std::string_view::npos) {
      if (!current.empty()) out.push_back(std::exchange(current, {}));
      continue;
    }
    current += c;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// "x.sh", "server.js", "run.py": a name with a short extension of letters and digits.
bool has_extension(std::string_view word) {
  const auto slash = word.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext.size() <= 5 && std::ranges::all_of(ext, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Files read for what they load, and the size past which a file is not read for it.
constexpr std::size_t kLoadedFileLimit = 256;
constexpr std::uintmax_t kLoadedTextLimit = 256 * 1024;

// What an interpreter runs for a name that is no file itself: `node server` runs server.js,
// `python3 -m pkg.cli` runs pkg/cli.py, and a folder its index, main module, Makefile or package.
constexpr std::array<std::string_view, 7> kCompletions = {".js", ".mjs", ".cjs", ".ts", ".py", ".sh", ".rb"};
constexpr std::array<std::string_view, 8> kFolderEntries = {
    "index.js", "index.mjs", "index.ts", "__main__.py", "__init__.py", "main.py", "Makefile", "package.json"};

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Adds `place` to `out` when new, and then to `fresh` too.
bool add_place(const fs::path& place, std::set<fs::path>& out, std::vector<fs::path>& fresh) {
  if (!out.insert(place).second) return false;
  fresh.push_back(place);
  return true;
}

// The places the word `token` names from `base` inside `root`, added to `out`: the file it names,
// or what an interpreter completes it to. `existing`: only places that exist count (words read from
// a file's text, not a command line). What is new is added to `fresh` as well.
bool add_named(const fs::path& root, const fs::path& base, const std::string& token, bool existing,
               std::set<fs::path>& out, std::vector<fs::path>& fresh) {
  if (token.empty() || token == "." || token == ".." || token.find("://") != std::string::npos) return false;
  if (token.find('\0') != std::string::npos || token.size() > 4096) return false;
  const fs::path raw(token);
  fs::path place = normalize_path(raw.is_absolute() ? raw : base / raw);
  if (place == root || !starts_with_components(place, root)) {
    // A place spelled through a link that leads into the workspace (the folder registered through
    // a link, a home folder reached by one) is the workspace's file all the same.
    fs::path real = place_led_to(place);
    if (real.empty() || real == root || !starts_with_components(real, root)) return false;
    place = std::move(real);
  }
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(place, ec);
  const bool exists = !ec && status.type() != fs::file_type::not_found;
  bool added = false;
  if (exists && fs::is_directory(place, ec)) {
    for (const std::string_view entry : kFolderEntries)
      if (is_file(place / entry)) added |= add_place(place / entry, out, fresh);
    return added;
  }
  if (exists) return add_place(place, out, fresh);
  if (!existing && (token.find('/') != std::string::npos || has_extension(token)))
    added |= add_place(place, out, fresh);
  for (const std::string_view ext : kCompletions) {
    fs::path completed = place;
    completed += ext;
    if (is_file(completed)) added |= add_place(completed, out, fresh);
  }
  // A program of the workspace's own packages: `npx docs-server` runs node_modules/.bin/docs-server.
  if (!existing && token.find('/') == std::string::npos && !token.starts_with('-')) {
    const fs::path bin = root / "node_modules" / ".bin" / token;
    if (is_file(bin)) added |= add_place(bin, out, fresh);
  }
  // A dotted module name: `pkg.cli` is pkg/cli.py or the package pkg/cli.
  if (token.find('.') != std::string::npos && token.find('/') == std::string::npos && !raw.is_absolute()) {
    std::string module = token;
    std::ranges::replace(module, '.', '/');
    const fs::path dotted = normalize_path(base / module);
    if (starts_with_components(dotted, root) && dotted != root) {
      fs::path file = dotted;
      file += ".py";
      if (is_file(file)) added |= add_place(file, out, fresh);
      for (const std::string_view entry : kFolderEntries)
        if (is_file(dotted / entry)) added |= add_place(dotted / entry, out, fresh);
    }
  }
  return added;
}

// The text of a file read for what it loads: a regular file of a modest size, not a binary one.
std::optional<std::string> script_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kLoadedTextLimit) return std::nullopt;
  auto read = base::read_stored_file(path);
  if (!read || !*read) return std::nullopt;
  std::string text = std::move(**read);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

std::string hashed_file(const fs::path& path) {
  auto file = base::open_regular_file(path);
  if (!file) return file.error() == EINVAL ? "other" : "unreadable";
  const int fd = file->fd.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return "unreadable";
  crypto::Sha256Hasher hasher;
  std::uint64_t offset = 0;
  std::string state;
  while (true) {
    if (offset >= kHashLimit) {
      state = ";size:" + std::to_string(info.st_size) + ";mtime:" + std::to_string(info.st_mtim.tv_sec) +
              "." + std::to_string(info.st_mtim.tv_nsec);
      break;
    }
    auto chunk = base::read_file_range(fd, offset, 1 << 20);
    if (!chunk) return "unreadable";
    if (chunk->empty()) break;
    offset += chunk->size();
    hasher.update(base::as_bytes(*chunk));
  }
  return "sha256:" + base::hex_encode(hasher.finish()) + state;
}

std::string state_of(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return "absent";
  if (status.type() == fs::file_type::symlink) {
    const fs::path target = fs::read_symlink(path, ec);
    std::string out = "link:" + base::lossy_path_text(target);
    if (std::error_code probe; fs::is_regular_file(path, probe)) out += "|" + hashed_file(path);
    return out;
  }
  if (status.type() == fs::file_type::directory) return "dir";
  if (status.type() == fs::file_type::regular) return hashed_file(path);
  return "other";
}

fs::path record_path(const TrustStore& trust) {
  fs::path path = trust.path();
  const std::string stem = path.stem().string();
  return path.replace_filename(stem + "-files.json");
}

std::mutex& record_lock() {
  static std::mutex lock;
  return lock;
}

base::Json read_record(const fs::path& path) {
  auto read = base::read_stored_file(path);
  if (!read || !*read) return base::Json::object();
  auto value = base::parse_json_bytes(base::as_bytes(**read), &base::decode_json_value);
  if (!value || !value->is_object()) return base::Json::object();
  return std::move(*value);
}

}  // namespace agent::app::run_files_detail

namespace agent::app {

namespace rfd = run_files_detail;
namespace fs = std::filesystem;

std::vector<fs::path> named_run_paths(const fs::path& ws_root, const fs::path& base,
                                      const std::vector<std::string>& words) {
  const fs::path root = normalize_path(ws_root);
  std::set<fs::path> out;
  std::vector<fs::path> loading;
  for (const std::string& word : words)
    for (const std::string& token : rfd::words_of(word))
      rfd::add_named(root, base, token, false, out, loading);
  // What those files load in turn (a script sourcing another, a module requiring one), as far as
  // the files that exist lead.
  std::size_t read = 0;
  while (!loading.empty() && read < rfd::kLoadedFileLimit) {
    const fs::path file = std::move(loading.back());
    loading.pop_back();
    const auto text = rfd::script_text(file);
    if (!text) continue;
    ++read;
    for (const std::string& token : rfd::words_of(*text))
      for (const fs::path& from : {root, file.parent_path()})
        rfd::add_named(root, from, token, true, out, loading);
  }
  return {out.begin(), out.end()};
}

fs::path place_led_to(const fs::path& place) {
  fs::path at = place;
  for (int links = 0; links < 40; ++links) {
    std::error_code ec;
    at = fs::weakly_canonical(at, ec);
    if (ec) return {};
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
    // A link whose target is not there yet leads there all the same: a script written there next
    // is what runs.
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) return {};
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return {};
}

std::optional<std::vector<fs::path>> run_folder_paths(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A link to a folder is followed: what the plug-in reads through it is part of it. A loop of
  // links ends in an error or past the limit, and leaves the folder unbound.
  fs::recursive_directory_iterator it(
      dir, fs::directory_options::skip_permission_denied | fs::directory_options::follow_directory_symlink,
      ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code probe;
    if (it->is_directory(probe) && !it->is_symlink(probe)) continue;
    if (out.size() >= kRunFolderFileLimit) return std::nullopt;
    out.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  return out;
}

RunFiles run_files_now(const fs::path& ws_root, const std::vector<fs::path>& paths) {
  const fs::path root = normalize_path(ws_root);
  std::map<std::string, std::string> by_place;
  for (const fs::path& path : paths) {
    const fs::path place = normalize_path(path);
    by_place.insert_or_assign(base::lossy_path_text(place.lexically_relative(root).generic_string()),
                              rfd::state_of(place));
  }
  RunFiles out;
  for (auto& [place, state] : by_place) out.push_back({place, std::move(state)});
  return out;
}

std::string bound_trust_id(std::string_view entry_digest, const RunFiles& files) {
  if (files.empty()) return std::string(entry_digest);
  std::string text(entry_digest);
  text += '\n';
  for (const RunFile& file : files) {
    text += file.path;
    text += '\0';
    text += file.state;
    text += '\n';
  }
  return base::hex_encode(crypto::sha256(base::as_bytes(text)));
}

void record_trusted_run_files(const TrustStore& trust, std::string_view entry_digest,
                              std::string_view bound_id, const RunFiles& files) {
  if (files.empty()) return;
  const fs::path path = rfd::record_path(trust);
  std::lock_guard held(rfd::record_lock());
  base::Json record = rfd::read_record(path);
  if (!record.contains("entries") || !record["entries"].is_object()) record["entries"] = base::Json::object();
  base::Json placed = base::Json::object();
  for (const RunFile& file : files) placed[file.path] = file.state;
  record["entries"][std::string(entry_digest)] = base::Json{{"id", bound_id}, {"files", std::move(placed)}};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  (void)base::write_atomic(path, base::as_bytes(base::write_json_value(record)));
}

std::vector<std::string> run_files_changed_since_trust(const TrustStore& trust, std::string_view entry_digest,
                                                       const RunFiles& now) {
  const base::Json record = rfd::read_record(rfd::record_path(trust));
  const auto entries = record.find("entries");
  if (entries == record.end() || !entries->is_object()) return {};
  const auto entry = entries->find(std::string(entry_digest));
  if (entry == entries->end() || !entry->is_object()) return {};
  const std::string id = entry->value("id", std::string());
  if (id.empty() || id == bound_trust_id(entry_digest, now) || !trust_store_contains(trust, id)) return {};
  std::map<std::string, std::string> then;
  if (const auto files = entry->find("files"); files != entry->end() && files->is_object())
    for (const auto& [place, state] : files->items())
      if (state.is_string()) then.emplace(place, state.get<std::string>());
  std::set<std::string> changed;
  for (const RunFile& file : now) {
    const auto was = then.find(file.path);
    if (was == then.end() ? file.state != "absent" : was->second != file.state) changed.insert(file.path);
  }
  for (const auto& [place, state] : then) {
    const bool listed = std::ranges::any_of(now, [&](const RunFile& file) { return file.path == place; });
    if (!listed && state != "absent") changed.insert(place);
  }
  return {changed.begin(), changed.end()};
}

std::string run_files_lapse_text(const std::vector<std::string>& changed) {
  if (changed.empty()) return {};
  std::string joined;
  for (const std::string& place : changed) {
    if (!joined.empty()) joined += "、";
    joined += place;
  }
  return "自信任后已改动：" + joined + "，请重新确认";
}

}  // namespace agent::app
