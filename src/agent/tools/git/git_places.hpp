// Where the git tool lets git find a repository: its git directory and work tree lie inside the
// workspace, whatever a `.git` file, a `commondir` file or the repository's settings say. A
// repository is data the model works on, never a say in where git reads and writes.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// What a run of git is told with --git-dir and --work-tree; a module's git directory that is not
// checked out has no work tree.
struct GitPlace {
  std::filesystem::path git_dir;
  std::filesystem::path work_tree;
};

// The most module git directories one call looks at.
inline constexpr std::size_t kGitModuleDirsMax = 256;

// Two rules tell whether a path lies in the workspace, each for its own places:
// - resolved(), here: the links along the path are followed as far as the path exists, and a link
//   to a missing target stays a name. For the places git is told or makes (the git directory and
//   the work tree, a submodule's, the common directory, core.worktree, init's folder, a remote's
//   address on this machine, the folder of the frozen copies of the user's settings).
// - through_links(), git_settings_lie_in_workspace (git_user_settings.hpp): every link is
//   followed, also one whose target does not exist yet. For the user's own files of settings and
//   the files they include: the call can create that target (a checkout, a write), and git would
//   then read settings that nobody judged.
//
// Whether `path` lies in `workspace` or below it, both taken by the first rule.
bool git_inside_workspace(const std::filesystem::path& workspace, const std::filesystem::path& path);

// The place of the repository whose work tree is `work_tree` (the workspace itself or a submodule
// checked out in it): `.git` there, a folder or a file naming one ("gitdir: <path>"), with its
// `commondir` followed. A `.git` that is missing still names work_tree/.git. Refused, with the
// cause, when a folder it names lies outside `workspace`, or inside it but not below a folder
// named .git: there it lies in the work tree, whose checkouts would write the repository's
// settings and objects.
std::expected<GitPlace, std::string> git_place(const std::filesystem::path& workspace,
                                               const std::filesystem::path& work_tree);

// The common directory of the git directory `git_dir`: the one its `commondir` names (a linked work
// tree's), else `git_dir` itself; nothing when that file cannot be read.
std::optional<std::filesystem::path> git_common_dir(const std::filesystem::path& git_dir);

// The git directories of the modules below `git_dir`/modules (a module's name may hold slashes,
// and a module has modules of its own), at most kGitModuleDirsMax; refused past that.
std::expected<std::vector<std::filesystem::path>, std::string> git_module_dirs(
    const std::filesystem::path& git_dir);

// The nearest folder above `workspace` that holds a `.git`, when there is one.
std::optional<std::filesystem::path> git_enclosing_repository(const std::filesystem::path& workspace);

// A path that begins with "~" or "~user" as git expands it (the home folder, from HOME, or the
// user's from the system's list of users), else the path unchanged; nothing where git cannot
// expand it (and fails itself).
std::optional<std::filesystem::path> git_expand_home(const std::string& path);

// The places git reads when it takes `path` for a repository (a local remote's address): the path
// itself, the git directory it leads to (a `.git` folder there or the folder a "gitdir:" file
// names, else the path itself), that directory's `objects` and `refs`, the common directory its
// `commondir` names with those of its own, and the object folders its alternates name (to the
// depth git follows them). Each named as git reaches it, not resolved; what cannot be read leads
// no further. At most a few dozen.
std::vector<std::filesystem::path> git_repository_reach(const std::filesystem::path& path);

// The refusal of a remote's address, as git resolves it (after url.<base>.insteadOf), when it
// names a path on this machine outside `workspace` (a relative one counts from there, where git
// runs), or a repository in the workspace that leads git outside (git_repository_reach): a plain
// path, one that begins with "~" or "~user", a link in the workspace that leads out, or a
// "file://" address. A fetch from there copies that repository's objects and branches in.
// Nothing for a network address.
std::optional<std::string> git_remote_address_refusal(const std::filesystem::path& workspace,
                                                      std::string_view address);

// A repository value of core.worktree for the repository in `git_dir` (relative values count from
// there): nothing when it stays inside `workspace`, else the refusal.
std::optional<std::string> git_worktree_setting_refusal(const std::filesystem::path& workspace,
                                                        const std::filesystem::path& git_dir,
                                                        const std::string& value);

// The refusal for the first include in the repository's own files of settings in `git_dir` (its
// config and config.worktree, and those of the common directory its `commondir` names), read by
// the tool itself before any git runs there (git_settings_file.hpp), or nothing.
std::optional<std::string> git_repository_settings_refusal(const std::filesystem::path& git_dir);

// Links in a git directory that would take git's own writes elsewhere: git appends reflog lines,
// writes COMMIT_EDITMSG, FETCH_HEAD and MERGE_MSG in place, creates objects and lock files in the
// folders it finds, and resolves a link before it replaces the index or the settings. A symbolic
// link anywhere in the git directory, or a second name (a hard link) of a file there, would let a
// repository choose which file of the user's git changes, past the workspace and past approval.
//
// The refusal for the first such link in `git_dir` (and in the common directory its `commondir`
// names), or nothing. Exempt are the entries of hooks/ and info/, of the git directory and of the
// module directories below it as git_module_dirs finds them (not of a folder that a module's name
// only makes look like one: a module named "a/info" has its git directory in modules/a/info), and
// not of a hooks/ or info/ that holds a HEAD (a git directory of its own): git writes there only
// to copy a template to a name that is missing (and no hook runs under the tool). A hard link
// counts for the files git writes in place (its reflogs and the state files at the top of a git
// directory) and the branches; the objects, which git never changes and local clones share by
// hard links, are not among them. One walk that takes each entry's kind from the listing: only
// the files that count for a hard link cost a stat.
std::optional<std::string> git_dir_link_refusal(const std::filesystem::path& git_dir);

// Whether git's own ownership rule admits the repository: the work tree and the git directory
// belong to this user (or, for root run through sudo, to the user who ran it), or the user's
// own settings name the work tree, or "*", in safe.directory. A repository not made yet is the
// user's.
bool git_owned_by_user(const GitPlace& place, const std::vector<std::string>& safe_directories);

}  // namespace agent
