// The hooks of a repository that git runs although every run of the tool names /dev/null for its
// hooks folder (git_runs.hpp). git 2.39 reads no settings at all for the hooks folder in the
// `remote` forms that delete or rename refs: `rename`, `remove` (`rm`), `prune` (but with
// --dry-run) and `set-head --delete` run `<common dir>/hooks/reference-transaction` whatever the
// command line, the repository's or the user's settings say. Every other form of the sixteen
// subcommands (tried each with every hook git knows present as a program that leaves a mark)
// runs no hook; `remote update` and `remote add -f` fetch through a git of their own, which
// is handed the command line's settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/git/git_places.hpp"

namespace agent {

// The hooks that the call of `subcommand` with the arguments `given` would have git run from the
// repository's own hooks folder, whatever it is told: their names, in git's spelling.
std::vector<std::string_view> git_hooks_run_anyway(std::string_view subcommand,
                                                   const std::vector<std::string>& given);

// The refusal of such a call while the repository at `place` holds one of those hooks as git
// would run it (a file that this user may execute, or a link, whatever it leads to at the time of
// the check), naming it; nothing when it holds none.
std::optional<std::string> git_hook_refusal(std::string_view subcommand,
                                            const std::vector<std::string>& given, const GitPlace& place);

}  // namespace agent
