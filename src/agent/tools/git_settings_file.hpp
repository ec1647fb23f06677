// A repository's own file of git settings read by the tool itself, the way git parses it, before
// any git process runs on the repository. An include there (include.path, includeIf.<condition>.path)
// names a file that each git process finds for itself: a path through a link that the call can
// turn, a path that names the process's own directory, a condition that the call's own branch
// switch or new remote makes true. No judgement made beforehand holds for every git process of a
// call, so an include in the repository's own settings refuses the call. The user's own settings
// (global and system) are not read here: their includes are the user's.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// The most bytes of one file of settings that the tool reads.
inline constexpr std::size_t kGitSettingsFileMax = std::size_t{16} << 20;

// The first key of `text` (the bytes of a file of git settings) that includes another file, as git
// spells it ("include.path", "includeif.<condition>.path"), or nothing. A section named include or
// includeIf counts in any form git reads it, with or without a subsection. The error is the
// number of the line where git's own parser would not follow (a file git refuses to read, or one
// the tool could misread).
std::expected<std::optional<std::string>, std::size_t> git_settings_include(std::string_view text);

// The refusal for the first include in the file of settings at `file`, or nothing (also when there
// is no such file). A file that exists but cannot be read, cannot be parsed, or is larger than
// kGitSettingsFileMax is refused too: an include in it could go unseen.
std::optional<std::string> git_settings_file_refusal(const std::filesystem::path& file);

}  // namespace agent
