// The process of a stdio MCP server: started in its own process group (killed as a whole), with a
// scrubbed environment and the entry's variables on top; its standard error drained by a reader
// that keeps the last 32 lines for error texts.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/mcp/mcp_error.hpp"
#include "agent/mcp/task_end.hpp"
#include "base/process.hpp"

namespace agent::mcp {

inline constexpr std::size_t kStderrTailLines = 32;
inline constexpr std::size_t kStderrLineCap = 8192;  // bytes kept of one standard-error line
inline constexpr std::chrono::milliseconds kStderrCollectWait{500};

// The last lines of a server's standard error, oldest first.
struct StderrTail {
  std::mutex tail_lock;
  std::deque<std::string> lines;

  void push(std::string line);
  // The lines joined by "\n".
  std::string text();
};

// How the server is started: the program, its arguments, and this process's environment without
// the model and gateway keys, with `env` set on top in name order. No working directory is set.
base::SpawnOptions build_stdio_command(const std::string& program, const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env);

// Starts it with three pipes; the system's start error ("program not found" for a bare name on no
// PATH directory) otherwise.
base::Result<base::ChildProcess> spawn_stdio_child(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& env);

// The child record shared by the session and its service task. Each field has its own lock, held
// only to take the value out; releasing the last reference terminates the process.
class StdioChild {
 public:
  StdioChild(std::shared_ptr<StderrTail> tail, std::shared_ptr<base::ChildProcess> child,
             std::optional<TaskEnd> stderr_reader);
  ~StdioChild();
  StdioChild(const StdioChild&) = delete;
  StdioChild& operator=(const StdioChild&) = delete;

  // Kills the process group; the second call finds nothing to do.
  void terminate();
  // Waits at most 0.5 s for the standard-error reader (only the first call waits), then the tail.
  boost::asio::awaitable<std::string> collect_stderr_tail();
  int pid() const { return pid_; }

 private:
  std::shared_ptr<StderrTail> stderr_tail_;
  std::mutex child_lock_;
  std::shared_ptr<base::ChildProcess> child_;
  std::mutex reader_lock_;
  std::optional<TaskEnd> stderr_reader_;
  int pid_ = 0;
};

// Starts the reader of the child's standard error on `executor`: lines cut at 8192 bytes, invalid
// UTF-8 replaced, trailing white space removed, into the tail; it runs until the stream ends.
TaskEnd start_stderr_reader(const boost::asio::any_io_executor& executor,
                            std::shared_ptr<base::ChildProcess> child, std::shared_ptr<StderrTail> tail);

// The error of a failed handshake with the tail: Disconnected or Exited become Exited(tail) when
// the tail is not blank.
McpError exited_error_with_stderr(McpError error, const std::string& tail);

// Whether the program can be found: a name with "/" or "\" names a regular file itself; a bare
// name is looked for in each directory of PATH.
bool command_on_path(std::string_view name);

}  // namespace agent::mcp
