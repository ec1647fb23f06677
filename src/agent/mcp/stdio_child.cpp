/*
 * Starts a server process with three pipes, keeps the end of its standard error and puts that text
 * into the error shown when the server goes away. The reader coroutine and StdioChild share the
 * tail, and each holds the child by shared pointer. The reader holds a mark until it ends, and
 * collect_stderr_tail waits for that end before it reads the tail, so that the last words of a
 * dying process are included when they arrive in time.
 */
#include "agent/mcp/stdio_child.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>

#include "agent/tools/proc_runner.hpp"
#include "base/background.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace agent::mcp {

namespace asio = boost::asio;

void StderrTail::push(std::string line) {
  std::lock_guard lock(tail_lock);
  if (lines.size() >= kStderrTailLines) lines.pop_front();
  lines.push_back(std::move(line));
}

std::string StderrTail::text() {
  std::lock_guard lock(tail_lock);
  std::string out;
  for (const auto& line : lines) {
    // Addresses are compared, not contents, so a later line equal to the first still gets its
    // separator.
    if (&line != &lines.front()) out += '\n';
    out += line;
  }
  return out;
}

base::SpawnOptions build_stdio_command(const std::string& program, const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env) {
  base::SpawnOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // No model or gateway key of ours reaches a server; a variable the user configures still does.
  options.env_remove = child_env_secrets();
  options.env.assign(env.begin(), env.end());
  options.stdin_mode = base::StdioMode::Pipe;
  options.stdout_mode = base::StdioMode::Pipe;
  options.stderr_mode = base::StdioMode::Pipe;
  options.lifetime = base::ChildLifetime::Bound;
  return options;
}

base::Result<base::ChildProcess> spawn_stdio_child(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& env) {
  return base::ChildProcess::spawn(build_stdio_command(program, args, env));
}

StdioChild::StdioChild(std::shared_ptr<StderrTail> tail, std::shared_ptr<base::ChildProcess> child,
                       std::optional<TaskEnd> stderr_reader)
    : stderr_tail_(std::move(tail)), child_(std::move(child)), stderr_reader_(std::move(stderr_reader)) {
  // The pid is copied now because terminate() gives child_ away; without a child it stays 0.
  if (child_) pid_ = child_->pid();
}

StdioChild::~StdioChild() {
  terminate();
  // The reader ends with the pipe of the killed group; its end is no longer waited for.
  std::lock_guard lock(reader_lock_);
  stderr_reader_.reset();
}

void StdioChild::terminate() {
  std::shared_ptr<base::ChildProcess> child;
  {
    // The pointer is moved out under the lock, which leaves child_ null, and the kill runs after
    // the lock is released. Of two concurrent calls only one gets the child.
    std::lock_guard lock(child_lock_);
    child = std::move(child_);
  }
  if (child) (void)child->kill_group();
}

asio::awaitable<std::string> StdioChild::collect_stderr_tail() {
  std::optional<TaskEnd> reader;
  {
    std::lock_guard lock(reader_lock_);
    reader = std::move(stderr_reader_);
    // A moved-from optional still counts as holding a value; without this reset a second call
    // would wait on an emptied receiver.
    stderr_reader_.reset();
  }
  // The result is ignored: after 500 ms the tail is returned with whatever lines the reader has
  // finished by then.
  if (reader) (void)co_await wait_task_end(*reader, std::chrono::steady_clock::duration(kStderrCollectWait));
  co_return stderr_tail_->text();
}

namespace {

std::string tail_line(std::string_view raw) {
  std::string line = base::lossy_utf8(base::as_bytes(raw));
  const auto last = line.find_last_not_of(" \t\r\n\v\f");
  // A line of nothing but white space is erased from 0 and enters the tail as an empty line; "ab
  // \r" keeps its first 2 bytes.
  line.erase(last == std::string::npos ? 0 : last + 1);
  return line;
}

// The arguments are taken by value so that the coroutine itself owns the child, the tail and the
// mark while it is suspended.
asio::awaitable<void> stderr_reader(std::shared_ptr<base::ChildProcess> child,
                                    std::shared_ptr<StderrTail> tail, TaskEndMark mark) {
  std::array<std::uint8_t, kStderrLineCap> buffer{};
  std::string line;
  bool overlong = false;  // the rest of a line past the cap is dropped
  try {
    while (true) {
      const auto n = co_await child->read_stderr(buffer);
      if (!n || *n == 0) break;
      // One read may hold several lines or part of one, so line and overlong carry over between
      // reads.
      for (std::size_t i = 0; i < *n; ++i) {
        const char c = static_cast<char>(buffer[i]);
        if (c == '\n') {
          tail->push(tail_line(line));
          line.clear();
          overlong = false;
        } else if (!overlong) {
          line.push_back(c);
          // Set once the line holds 8192 bytes: of a 10000-byte line the last 1808 are skipped,
          // and the next newline starts afresh.
          overlong = line.size() >= kStderrLineCap;
        }
      }
    }
  } catch (const std::exception&) {
    // A cancelled or failed read ends the reader; the tail keeps what it has.
  }
  // A last line without a newline, often the message of a crash, is kept too, also after a failed
  // read.
  if (!line.empty()) tail->push(tail_line(line));
  (void)mark;
}

}  // namespace

TaskEnd start_stderr_reader(const asio::any_io_executor& executor, std::shared_ptr<base::ChildProcess> child,
                            std::shared_ptr<StderrTail> tail) {
  auto [mark, end] = make_task_end(executor);
  base::spawn_detached(executor, "mcp stderr reader",
                       stderr_reader(std::move(child), std::move(tail), std::move(mark)));
  return std::move(end);
}

McpError exited_error_with_stderr(McpError error, const std::string& tail) {
  if (base::trim_unicode_space(tail).empty()) return error;
  // Other kinds already name their own cause and pass through unchanged, even when the server has
  // written something.
  if (error.kind == McpErrorKind::Disconnected || error.kind == McpErrorKind::Exited)
    return McpError::exited(tail);
  return error;
}

bool command_on_path(std::string_view name) {
  std::error_code ec;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return std::filesystem::is_regular_file(std::filesystem::path(name), ec);
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? std::string_view() : std::string_view(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty PATH entries are skipped, so "/usr/bin::/bin" tries two directories. An unset PATH
    // gives one empty entry and the answer false. With ec, a directory that cannot be examined
    // counts as a miss instead of throwing.
    if (!dir.empty() && std::filesystem::is_regular_file(std::filesystem::path(dir) / name, ec)) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace agent::mcp
