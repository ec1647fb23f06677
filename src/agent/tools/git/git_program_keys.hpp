// The settings of git that name a program (a command, helper, driver, editor, pager, proxy,
// viewer, filter or signing program) or a path that git reads or writes (the work tree, included
// settings, attributes, excludes, templates, hooks, cookie and key files), each with how the git
// tool keeps a repository from running a program through it or from reaching past the workspace.
// Every such key that git documents is named here; a key is either undone for the call, set for
// every run, refused, held to the workspace, or judged harmless with the reason. In a call that
// may reach a remote the repository's own settings may hold plain data alone
// (git_network_keys.hpp): there a key of this table refuses the call unless that list holds it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace agent {

enum class GitKeyHandling {
  // A value set by the repository (its local or worktree settings) is
  // replaced for the call by the user's own value, else by `fallback`.
  Undone,
  // Every run sets the key itself (a -c setting or an environment variable that git reads first).
  SetForEveryRun,
  // A value set by the repository refuses the call of the subcommand that would use it.
  Refused,
  // A value set by the repository must name a place inside the workspace; one outside refuses
  // every call.
  Contained,
  // A value set by the repository names a file of settings: the tool finds it in the repository's
  // own files of settings before git runs, and it refuses every call.
  Included,
  // No subcommand of the tool runs the program or reaches the path, or the value names neither.
  Harmless,
};

struct GitProgramKey {
  // As git documents it: section and name in any case, "<...>" standing for a subsection.
  std::string_view key;
  GitKeyHandling handling;
  std::string_view fallback;  // Undone: what replaces a repository's value the user does not set
  std::string_view why;
};

// What a merge driver of the repository becomes when the user has none of that name: git's own
// three-way text merge, run by git itself.
inline constexpr const char* kGitBuiltinMergeDriver = "git merge-file --marker-size=%L %A %O %B";

std::span<const GitProgramKey> git_program_keys();

// The first row whose key form matches `key` (section and name compared without case, a "<...>"
// part matching a non-empty subsection), or nothing.
const GitProgramKey* find_git_program_key(std::string_view key);

// The extended regular expression, for `git config --get-regexp`, that matches every key of the
// Undone, Refused, Contained and Included rows (keys as git lists them: section and name in lower case).
std::string git_program_keys_pattern();

// Whether a repository's value of an Undone key may stay: a remote helper named plainly is
// `git-remote-<name>` installed on the user's PATH, while one holding a '/' is a path git would
// run from the work tree.
bool git_program_value_kept(const GitProgramKey& row, std::string_view value);

}  // namespace agent
