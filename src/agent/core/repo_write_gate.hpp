// The gate between the git tool's calls and the application's own writers of a workspace.
//
// A git call judges a repository's settings, hooks and git directories before its git runs, and
// git reads them again itself while it runs. The call holds the gate on its workspace from before
// its first check until its last git process has exited; meanwhile no writer of the application
// (the file tools, patches, charts, screenshots, the workbench's own saves, whichever turn,
// sub-agent or background task runs them) may create, replace or remove anything in a git
// directory below that workspace: a path with a folder or file named `.git`, in any case, below the
// workspace (a work tree's `.git` file, its config, config.worktree, hooks/, info/, commondir,
// modules/, a submodule's), taken after the links along it and judged by the folders themselves
// (device and inode, and where the file system holds them), so that a second path to the workspace
// (a bind mount of it or of a folder in it, a name it was renamed to) reaches the same held folder. Such a
// write is refused with the cause, never waited for, so no thread blocks on a long git call. Files outside
// the git directories need no guard: the git tool refuses a repository whose own settings include another
// file, and gives git frozen copies of the user's own files of settings that lie in the workspace.
//
// Order. A writer's pass and a hold are decided under one lock. A hold that begins while a write is
// under way below its workspace waits for that write to end before the call's checks start; a
// second git call on the same workspace (or one inside or around it) waits for the first to end:
// git's own writes there are judged by nobody else either. The waits never block a thread (a timer
// between looks) and end by the call's own deadline.
//
// A writer outside this application (another program of the user's) is the user's own and not
// held here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/turn_scope.hpp"

namespace agent {

// A git call's hold on its workspace; released when destroyed.
class RepoGitHold {
 public:
  explicit RepoGitHold(std::uint64_t id) : id_(id) {}
  RepoGitHold(RepoGitHold&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  RepoGitHold& operator=(RepoGitHold&&) = delete;
  RepoGitHold(const RepoGitHold&) = delete;
  ~RepoGitHold();

 private:
  std::uint64_t id_;
};

// Takes the hold on `workspace` for a git call: waits for the writes under way below it and for the
// git calls holding it (or a workspace inside or around it) to end, at most `wait`; the refusal in
// Chinese when the wait runs out or `cancel` ends it.
boost::asio::awaitable<std::expected<RepoGitHold, std::string>> repo_git_hold(
    const std::filesystem::path& workspace, std::chrono::steady_clock::duration wait,
    const std::optional<CancelToken>& cancel);

// A test run's hold on the files that decide what it runs (the ones its card showed and bound):
// from before the run compares them with the card until its program has exited, no writer of the
// application may create, replace or remove them, so another call of the same answer cannot
// rewrite them between the comparison and the program's reading. Released when destroyed.
class RepoRunHold {
 public:
  explicit RepoRunHold(std::uint64_t id) : id_(id) {}
  RepoRunHold(RepoRunHold&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  RepoRunHold& operator=(RepoRunHold&&) = delete;
  RepoRunHold(const RepoRunHold&) = delete;
  ~RepoRunHold();

 private:
  std::uint64_t id_;
};

// Takes the run's hold on `files`, or the refusal in Chinese when a write of one is under way.
std::expected<RepoRunHold, std::string> repo_run_hold(const std::vector<std::filesystem::path>& files);

// A writer's pass for changing its targets; the write counts as under way until it is destroyed.
class RepoWritePass {
 public:
  explicit RepoWritePass(std::uint64_t id) : id_(id) {}
  RepoWritePass(RepoWritePass&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  RepoWritePass& operator=(RepoWritePass&&) = delete;
  RepoWritePass(const RepoWritePass&) = delete;
  ~RepoWritePass();

 private:
  std::uint64_t id_;
};

// The pass for writing, replacing or removing `targets` (and making the folders above them), or the
// refusal in Chinese when one lies in a git directory of a workspace a git call holds.
std::expected<RepoWritePass, std::string> repo_write_pass(const std::vector<std::filesystem::path>& targets);

}  // namespace agent
