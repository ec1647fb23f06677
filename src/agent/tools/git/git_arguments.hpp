// The git tool's rules for a call's subcommand and arguments, judged before any git runs: the
// sixteen subcommands, the options that would write past the file-write approval (--output), run
// a program the repository configures (--ext-diff, --textconv) or enter a submodule
// (--recurse-submodules), init's options and folder, and the local addresses a remote subcommand
// names.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// The subcommands, in the order the refusal prints them.
inline constexpr std::array<std::string_view, 7> kGitReadSubcommands = {
    "status", "diff", "log", "show", "ls-files", "rev-parse", "blame"};
inline constexpr std::array<std::string_view, 9> kGitWriteSubcommands = {
    "add", "commit", "checkout", "restore", "switch", "stash", "init", "branch", "remote"};

// The whitelist's refusal of `subcommand`, or nothing when it is one of the sixteen.
std::optional<std::string> git_subcommand_refusal(std::string_view subcommand);

// The refusal of the arguments `given` after the subcommand, in this order: --output, then
// --recurse-submodules, then --ext-diff and --textconv (their "=" forms and shortenings
// included), then for remote an address on this machine outside `workspace` (only when
// `remote_checks`). Nothing when they pass.
std::optional<std::string> git_arguments_refusal(std::string_view subcommand,
                                                 const std::vector<std::string>& given,
                                                 const std::filesystem::path& workspace, bool remote_checks);

// The work tree of the repository that init makes with `given`: the folder it names (its links
// followed as git follows them), else `workspace`. The refusal: an option that places the git
// directory elsewhere, copies a template or lets other users write, a folder outside the
// workspace, or an existing file where a folder is wanted.
std::expected<std::filesystem::path, std::string> git_init_work_tree(const std::vector<std::string>& given,
                                                                     const std::filesystem::path& workspace);

// The remotes and addresses that a remote subcommand's arguments `given` may fetch from or talk
// to: every configured remote and every remotes.<group> value for `update` (`every_remote` set,
// the named ones answered), those named for `show` (unless -n), `prune` and `set-head`, and the
// address of `add -f`. Nothing for the subcommands that only edit the settings.
std::vector<std::string> git_contacted_remotes(const std::vector<std::string>& given, bool& every_remote);

}  // namespace agent
