// What a test command runs beyond the program it names: the package's scripts, a make target's
// recipe, the conftest.py files pytest loads, a script named on the command line. Its card shows
// them, says which this session's calls wrote, and binds them by a digest taken for the card: a
// run whose files changed since is refused.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace agent {

struct RunSources {
  // What the card says the command runs, a line each; empty when there is nothing beyond the program.
  std::string shown;
  // The files whose bytes decide what runs, in the order found.
  std::vector<std::filesystem::path> files;
};

// The sources of one command line, as a shell would split it into commands and words (quotes taken
// off, no expansion), run in `cwd`.
RunSources command_sources(const std::string& command, const std::filesystem::path& cwd);
// The sources of a program started directly with these arguments.
RunSources program_sources(const std::vector<std::string>& words, const std::filesystem::path& cwd);

// The digest of the files' names and bytes (a missing file counted as such); empty for no files.
std::string sources_digest(const std::vector<std::filesystem::path>& files);

// "本会话写过：a、b" for the files among `files` that `writes` holds, named as the card names them;
// empty when none.
std::string written_note(const std::vector<std::filesystem::path>& files,
                         const std::vector<std::filesystem::path>& writes, const std::filesystem::path& cwd);

}  // namespace agent
