// A repository's own file of git settings read by the tool itself, the way git parses it, before
// any git process runs on the repository. An include there (include.path, includeIf.<condition>.path)
// names a file that each git process finds for itself: a path through a link that the call can
// turn, a path that names the process's own directory, a condition that the call's own branch
// switch or new remote makes true. No judgement made beforehand holds for every git process of a
// call, so an include in the repository's own settings refuses the call. The user's own settings
// (global and system) are read here only where they lie in the workspace (git_user_settings.hpp);
// elsewhere their includes are the user's.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// The most bytes of one file of settings that the tool reads.
inline constexpr std::size_t kGitSettingsFileMax = std::size_t{16} << 20;

// The first key of `text` (the bytes of a file of git settings) that includes another file, as git
// spells it ("include.path", "includeif.<condition>.path"), or nothing. A section named include or
// includeIf counts in any form git reads it, with or without a subsection. The error is the
// number of the line where git's own parser would not follow (a file git refuses to read, or one
// the tool could misread).
std::expected<std::optional<std::string>, std::size_t> git_settings_include(std::string_view text);

// One include of a file of settings: its key as git_settings_include spells it, and its value (the
// path, not yet expanded) as git reads it.
struct GitSettingsInclude {
  std::string key;
  std::string value;
};

// Each include of `text`, in order, given to `visit` until it answers true (stop). The error is as
// git_settings_include's; the text up to an include that stopped the visit is parsed.
std::expected<void, std::size_t> git_settings_visit_includes(
    std::string_view text, const std::function<bool(const GitSettingsInclude&)>& visit);

// One setting of a file of settings as git reads it. `section` is the section's name in lower
// case, then "." and the subsection as written when it has one; `name` is in lower case. A name
// written without "=" has no value, which git reads as true.
struct GitSettingsEntry {
  std::string section;
  std::string name;
  std::optional<std::string> value;
};

// Each setting of `text`, in order, given to `visit` until it answers true (stop). The error is as
// git_settings_include's.
std::expected<void, std::size_t> git_settings_visit_entries(
    std::string_view text, const std::function<bool(const GitSettingsEntry&)>& visit);

// The text of a file of settings that git reads as `entries`, in their order: each under a header
// of its section, its value quoted.
std::string git_settings_text(const std::vector<GitSettingsEntry>& entries);

// A subsection as an answer shows it (the text of the file's author, instructions or terminal codes
// included): its first `limit` characters, controls, direction marks and bytes that are no UTF-8
// written as escapes, and "…" when more was left out.
std::string git_shown_subsection(std::string_view subsection, std::size_t limit);

// Whose file of settings is judged: the repository's own, or the user's (global or system) where
// it lies in the workspace.
enum class GitSettingsOwner { Repository, User };

// The bytes of the file of settings at `file`, nothing when there is none, or the refusal (with
// `owner` named): a file that is not a plain file, cannot be read, or holds more than
// kGitSettingsFileMax bytes.
std::expected<std::optional<std::string>, std::string> git_settings_file_text(
    const std::filesystem::path& file, GitSettingsOwner owner);

// The refusal for the first include in `text`, the bytes of the file of settings `file`, or for
// the line where git's parser would not follow; nothing when there is neither.
std::optional<std::string> git_settings_text_refusal(const std::filesystem::path& file, std::string_view text,
                                                     GitSettingsOwner owner);

// The refusal for the first include in the file of settings at `file`, or nothing (also when there
// is no such file). A file that exists but cannot be read, cannot be parsed, or is larger than
// kGitSettingsFileMax is refused too: an include in it could go unseen.
std::optional<std::string> git_settings_file_refusal(const std::filesystem::path& file);

}  // namespace agent
