// Child processes: spawned without a shell, each in its own process group that is
// killed as a whole, and by default dying with this process (PR_SET_PDEATHSIG). A child
// may instead be started to outlive this process, and a running process of this user may
// be taken over by its pid.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/process_launch.hpp"
#include "base/result.hpp"

namespace base {

// What one of the child's standard streams is connected to.
enum class StdioMode {
  Null,     // the null device
  Inherit,  // the same stream as this process's
  Pipe,     // a pipe read or written through the ChildProcess
  Log,      // output only: the OutputLog the options name for that stream
};

// What the child's environment starts from, before `env_remove` and `env` apply.
enum class EnvBase {
  Inherit,  // this process's environment
  Empty,    // nothing: the child sees only what `env` sets
};

// Whether a child is bound to this process's life.
enum class ChildLifetime {
  // SIGKILL when the spawning thread's process ends; killed and reaped when its handle goes.
  Bound,
  // Runs on when this process ends and when its handle goes; only an explicit kill or
  // terminate ends it.
  Detached,
};

// A file that receives a child's output: opened for appending, created with mode 0600 when
// missing, so that every run adds to what earlier runs wrote. Close-on-exec in this process;
// the child receives its own copy.
class OutputLog {
 public:
  // The system's error text when the file cannot be opened or created.
  static Result<OutputLog> open_append(const std::filesystem::path& path);
  // A new file of mode 0600 for writing, refused when anything (a symbolic link included) already
  // holds that name: output that must land in a file of this process's own making.
  static Result<OutputLog> create_new(const std::filesystem::path& path);
  // A second descriptor of the same open file (for a second stream).
  Result<OutputLog> duplicate() const;

  OutputLog(OutputLog&& other) noexcept;
  OutputLog& operator=(OutputLog&& other) noexcept;
  ~OutputLog();

  int fd() const { return fd_; }

 private:
  explicit OutputLog(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct SpawnOptions {
  // argv[0] names the program: a name containing "/" is used as given (relative to
  // the child's working directory); a bare name is looked up in the absolute
  // directories of PATH (the child's PATH when `env` sets one; never the current
  // directory). Every element reaches the program as one argument.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  EnvBase env_base = EnvBase::Inherit;
  // Set in the child on top of the environment `env_base` gives, replacing equal names.
  std::vector<std::pair<std::string, std::string>> env;
  // Names left out of the child's environment (applied before `env`), such as secrets of this
  // process that a child must not see.
  std::vector<std::string> env_remove;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Null;
  StdioMode stderr_mode = StdioMode::Null;
  // The files of StdioMode::Log; they must stay open until spawn returns.
  const OutputLog* stdout_log = nullptr;
  const OutputLog* stderr_log = nullptr;
  ChildLifetime lifetime = ChildLifetime::Bound;
  // With ChildLifetime::Bound: when this process ends, SIGKILL to the child's whole process group,
  // what the program started (and that stayed in the group) included, not only to the child. A
  // small warden leads the group: it is the process this handle sees, runs the program as its own
  // child and ends as the program ended (its exit code, or its signal).
  bool group_dies_with_parent = false;
  // RLIMIT_DATA of the child (its heap and private writable mappings), set before its program
  // starts; none: this process's limit.
  std::optional<std::uint64_t> data_limit;
  // RLIMIT_STACK of the child, its soft and hard limit alike (so that it cannot raise it), set
  // before its program starts; none: this process's limit.
  std::optional<std::uint64_t> stack_limit;
  bool core_dumps = true;  // false: a crash of the child writes no core file
  // A Landlock rule set (its descriptor, which must stay open until spawn returns) that the child is
  // restricted to before its program starts, with no new privileges; -1: none. The rules must let
  // the exec happen: reading and executing the program and its loader, reading its libraries.
  int landlock_ruleset = -1;
};

struct ExitStatus {
  int code = 0;    // the exit code, when the child exited by itself
  int signal = 0;  // the signal that ended the child, else 0

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// "exit code: N" or "signal: N".
std::string exit_status_text(const ExitStatus& status);

// Error text (ErrorKind::NotFound) for a bare program name found in no PATH directory.
inline constexpr const char* kProgramNotFound = "program not found";

// A started child. Destroying it while a Bound child has not been waited for kills the
// child's process group and reaps the child; a Detached or adopted one is left running.
// The kernel sends a Bound child SIGKILL when the thread that spawned it ends, so spawn
// from threads that live as long as the application (the main thread, the runtime and its
// workers). Asynchronous operations attach the
// streams to the io_context of the awaiting coroutine, which must outlive this
// object; each stream serves one operation at a time.
class ChildProcess {
 public:
  // Starts the program. A program that cannot be started (missing, not executable,
  // bad working directory) is an error value, with no child left behind; its text is
  // the system's error text (os_error.hpp) or kProgramNotFound.
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  // Takes over a running process by its pid (through a pidfd), such as a detached child of an
  // earlier run. It is no child of this process: its exit status is not known (an ended one
  // reads as exit code 0), and it is signalled through its pidfd and its process group (when it
  // leads one). Fails with the system's error text when no such process exists.
  static Result<ChildProcess> adopt(int pid);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  int pid() const;

  // SIGKILL to every process of the child's group (grandchildren that did not leave
  // it included) and to the child. Does nothing once the child has been waited for:
  // from then on its group id may name someone else's group.
  Status kill_group();

  // Has it ended? The status once it has (reaping it), nothing while it runs; an error when the
  // query itself fails. Never blocks.
  Result<std::optional<ExitStatus>> try_wait();

  // SIGTERM to the child's group, then SIGKILL to it when the child has not ended within
  // `grace`; answers the status once the child has ended. Waits without blocking a thread.
  boost::asio::awaitable<Result<ExitStatus>> terminate(std::chrono::steady_clock::duration grace);

  // Blocks until the child has ended; then reaps it. Later calls answer the same status.
  Result<ExitStatus> wait();

  // wait() for at most `limit`: the status once the child has ended (reaping it), nothing when it
  // still runs at the deadline.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::steady_clock::duration limit);

  // wait() for coroutines: waits on the child's pidfd without blocking a thread.
  // Cancellation answers cancelled_error() and leaves the child running.
  boost::asio::awaitable<Result<ExitStatus>> async_wait();

  // Reads what is available (at least one byte); 0 at end of stream.
  boost::asio::awaitable<Result<std::size_t>> read_stdout(std::span<std::uint8_t> buffer);
  boost::asio::awaitable<Result<std::size_t>> read_stderr(std::span<std::uint8_t> buffer);

  // Writes all of `bytes`; a child that closed its input gives the "Broken pipe" error.
  boost::asio::awaitable<Status> write_stdin(ByteView bytes);

  // Closes the input pipe so the child reads end of input.
  void close_stdin();

  // Hands over the parent's end of the standard-output pipe (close-on-exec, non-blocking), for a
  // reader that polls it itself; an empty descriptor when there is none or it was taken already.
  UniqueFd take_stdout();

  // Hands over the parent's end of the standard-error pipe (close-on-exec), so that a reader can
  // outlive this handle; an empty descriptor when there is none or it was taken already.
  UniqueFd take_stderr();

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
