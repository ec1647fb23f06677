// Reading a settings file (providers.json, model.json, agents.json, workspaces.json, mcp.json,
// mcp-auth.json, keyring.json) and freeing its name when what stands there cannot be read as the
// file, so that the next save can write it and the start does not depend on it. What stands at the
// name decides, by its kind, never by the error an open of it gave. A backup kept from an earlier
// start is never replaced by what holds no settings text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "base/stored_file.hpp"

namespace base {

// The most numbered backup names ("<backup>.1" ...) tried after the backup's own; past them what
// stands at the name stays where it is.
inline constexpr int kNumberedBackups = 1000;

// Why the name is freed: the file was read and its text did not parse, or what stands there was
// refused before any reading (not a regular file after following links, or a file too long).
enum class SettingsDamage { Unparsable, Refused };

struct FreedName {
  enum class Step {
    Moved,    // renamed to `moved_to`
    Removed,  // a FIFO, socket, device or link: it holds no settings, so it was deleted
    Failed,   // it is still there; `failure` says why
    Absent,   // nothing was there any more
  };
  Step step = Step::Absent;
  std::filesystem::path moved_to;
  std::string failure;

  bool freed() const { return step != Step::Failed; }
  // What was done, in the words of the diagnostic lines: "已移到 <path>", "已删除：…",
  // "未能移开（<cause>），原处保留" or "已不在原处".
  std::string description() const;
};

// What a load set aside, for the list that shows the file's contents to say so: the file's own
// name, the name its text now has (`kept_as`, empty when it was not moved: it held no settings or
// could not be moved) and, for a store that sets the file aside only at its next save, the name it
// will then have (`keep_as`).
struct SetAsideFile {
  std::string file;
  std::string kept_as;
  std::string keep_as;
  // The ids the file gave to more than one entry, once each in file order: the load used the first
  // entry of each and dropped the later ones, and `kept_as` is a copy of the whole file as it was.
  // Empty for a file that did not load.
  std::vector<std::string> repeated;
};
// The record of freeing `path` as `freed` did.
SetAsideFile set_aside_file(const std::filesystem::path& path, const FreedName& freed);

// Frees `path`. An unparsable file (or the link it was read through) is renamed to `backup`, which
// replaces an older backup (only the latest damaged text is kept there). For what was refused, the thing at
// the name itself decides, links not followed: a regular file or a folder (it may hold what the user wants
// back) moves to `backup`, or, when that name is taken, to the first free "<backup>.1", "<backup>.2", ...,
// never replacing anything; anything else holds no data and is removed.
FreedName free_settings_name(const std::filesystem::path& path, const std::filesystem::path& backup,
                             SettingsDamage damage);

// A settings file as read: its text (nothing when the name is free, a dangling link included), or
// `refused` with the cause ("不是普通文件：<name>", "文件过大：<name>") when what stands at the name
// cannot be the file: anything but a regular file after following links (a folder, FIFO, socket,
// device, a link that leads nowhere readable) or a file longer than `limit`. Fails (ErrorKind::Io)
// only when a regular file stands at the name, or where a link there leads, and cannot be read, as
// one without access: that one is the user's and stays.
struct SettingsText {
  std::optional<std::string> text;
  std::optional<std::string> refused;
};
Result<SettingsText> read_settings_file(const std::filesystem::path& path,
                                        std::size_t limit = kStoredFileLimit);

// Keeps `bytes` (a settings file's text as read) under the first of `backup`, "<backup>.1", ... that
// is free, never replacing anything nor writing through a link; a regular file there (not a link)
// that holds these very bytes already is that copy (a later start that finds the same file makes no
// second one). The name kept, or the system's text of why none could be written.
std::expected<std::filesystem::path, std::string> keep_settings_copy(const std::filesystem::path& backup,
                                                                     std::string_view bytes);

// Drops from `entries` every entry whose id (`id_of`) an earlier entry has: the first of an id is
// the one used. The ids dropped, once each, in the order they first repeat.
template <class Entry, class IdOf>
std::vector<std::string> drop_repeated_ids(std::vector<Entry>& entries, IdOf id_of) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> repeated;
  std::vector<Entry> kept;
  kept.reserve(entries.size());
  for (auto& entry : entries) {
    std::string id(id_of(entry));
    if (seen.insert(id).second) {
      kept.push_back(std::move(entry));
    } else if (std::find(repeated.begin(), repeated.end(), id) == repeated.end()) {
      repeated.push_back(std::move(id));
    }
  }
  entries = std::move(kept);
  return repeated;
}

// What a load that found `repeated` ids in `path` (whose text it read as `bytes`) keeps and says:
// a copy of the whole text under `backup` (keep_settings_copy), so that the later entries it drops
// stay with the user, the note for the list, and the diagnostic line: "<file> 中<word>重复（a、b），
// 只用每个<word>的第一条；原文件已另存为 <copy>" (or why no copy could be written, the file then
// left as it stands). Without a copy the later entries are kept only in the file itself: `refused`
// then says why a save may not write over it (a store answers it to each change until a later try
// makes the copy); empty once the copy is kept.
struct RepeatedIds {
  SetAsideFile note;
  std::string line;
  std::string refused;
};
RepeatedIds keep_repeated_ids(const std::filesystem::path& path, std::string_view bytes,
                              const std::filesystem::path& backup, std::vector<std::string> repeated,
                              std::string_view word);

// Drops the mark a Windows editor puts before UTF-8 text (EF BB BF) from the start of a settings
// file's text: the text is valid all the same and is read without it. One mark only: a second one
// stays and is read as the text it is.
void drop_byte_order_mark(std::string& text);

}  // namespace base
