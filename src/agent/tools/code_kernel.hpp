// One code kernel: a long-lived Node.js or Python process that runs the code_run tool's requests,
// one JSON request line on its input and one "\x01ZEL\x01"-prefixed reply line on its output per
// request. A reader task hands each reply to the request waiting for its id and marks the kernel
// dead when the output ends; a second task keeps the last 8192 bytes of its standard error.
//
// Locks: "kernel pending lock" and "kernel child lock" are never held together; the stdin lock is
// a coroutine lock held only while one request is numbered, registered and written.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/async.hpp"
#include "base/async_mutex.hpp"
#include "base/json_error.hpp"
#include "base/result.hpp"

namespace base {
class ChildProcess;
}

namespace agent {

enum class KernelLanguage : std::uint8_t { Node = 0, Python = 1 };

std::string_view kernel_language_name(KernelLanguage language);  // "node", "python"

// The boot script of a language, written into each kernel's directory.
std::string_view kernel_boot_script(KernelLanguage language);
// "zel-repl-boot.js", "zel-repl-boot.py".
std::string_view kernel_boot_file_name(KernelLanguage language);

// A kernel's reply.
struct Frame {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<std::string> value;
  std::optional<std::string> error;
  std::string stdout_text;
  std::string stderr_text;
  bool async_wrapped = false;
  bool operator==(const Frame&) const = default;
};

// The JSON object of a reply line (after the sentinel), read strictly: "id" required, members in
// any order, unknown members skipped, duplicates and trailing text refused.
base::JsonResult<Frame> parse_frame(std::string_view text);

// What a request still waiting gets when its kernel ends: id 0, not ok, `reason` as the error.
Frame failure_frame(std::string reason);

inline constexpr std::string_view kKernelSentinel = "\x01ZEL\x01";
inline constexpr std::size_t kKernelReadChunk = 16384;
inline constexpr std::size_t kKernelMaxPartialLine = 2097152;
inline constexpr std::size_t kKernelStderrTail = 8192;
inline constexpr const char* kKernelExited = "内核进程已退出（崩溃或被终止）";
inline constexpr const char* kKernelShutDown = "内核已终止";

using KernelClock = std::function<std::chrono::steady_clock::time_point()>;

struct FrameSlot;  // a one-shot channel carrying one Frame

// A request on its way: the number its reply will carry and where the reply arrives.
struct SentRequest {
  std::uint64_t id = 0;
  std::shared_ptr<FrameSlot> slot;
};

// The reply, or nothing when the slot was dropped unanswered.
boost::asio::awaitable<std::optional<Frame>> receive_frame(std::shared_ptr<FrameSlot> slot);

struct KernelStart {
  KernelLanguage language = KernelLanguage::Node;
  std::filesystem::path work_dir;
  std::string command;  // the interpreter
  KernelClock clock;
};

class CodeKernel;

// Lays out "zel-code-run-<pid>-<ns>" under the temporary directory with the boot script, starts the
// interpreter there in its own process group (the model API keys left out of its environment,
// PYTHONIOENCODING=utf-8 for Python) and starts its two reader tasks on `executor`. The error is the
// text the code_run tool reports after "code_run: ".
base::Result<std::shared_ptr<CodeKernel>> code_run_kernel_spawn(const KernelStart& start,
                                                                base::Executor executor);

// last_used := now.
void kernel_touch(CodeKernel& kernel);
// Hands every waiting request the failure frame with `reason`.
void kernel_fail_pending(CodeKernel& kernel, const std::string& reason);
// Dead, waiting requests failed with "内核已终止", the process group killed; the reader reaps it.
void kernel_shutdown(CodeKernel& kernel);
// One output line without its line feed: a reply goes to the request waiting for its id; stray text
// and undecodable replies are dropped.
void kernel_deliver_frame(CodeKernel& kernel, std::string_view line);

class CodeKernel {
 public:
  // Shuts the kernel down, then removes its boot script and its directory.
  ~CodeKernel();
  CodeKernel(const CodeKernel&) = delete;
  CodeKernel& operator=(const CodeKernel&) = delete;

  bool dead() const { return dead_.load(); }
  void mark_dead() { dead_.store(true); }
  std::chrono::steady_clock::time_point last_used() const;
  std::string stderr_tail() const;  // stored once the process's standard error has closed
  int pid() const;
  const std::filesystem::path& dir() const { return dir_; }

  // Under the stdin lock: numbers the request, registers its slot and writes its line. Nothing
  // when the kernel is dead or the write fails (which marks it dead).
  boost::asio::awaitable<std::optional<SentRequest>> send(const std::string& code);

  struct Tail;

 private:
  CodeKernel() = default;
  friend base::Result<std::shared_ptr<CodeKernel>> code_run_kernel_spawn(const KernelStart& start,
                                                                         base::Executor executor);
  friend void kernel_touch(CodeKernel& kernel);
  friend void kernel_fail_pending(CodeKernel& kernel, const std::string& reason);
  friend void kernel_shutdown(CodeKernel& kernel);
  friend void kernel_deliver_frame(CodeKernel& kernel, std::string_view line);

  std::filesystem::path dir_;
  std::filesystem::path boot_path_;
  std::shared_ptr<Tail> tail_;
  base::AsyncMutex stdin_lock_;
  std::mutex pending_lock_;  // "kernel pending lock"
  std::unordered_map<std::uint64_t, std::shared_ptr<FrameSlot>> pending_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex last_used_lock_;  // "kernel last_used lock"
  std::chrono::steady_clock::time_point last_used_;
  KernelClock clock_;
  std::mutex child_lock_;  // "kernel child lock"
  std::shared_ptr<base::ChildProcess> child_;
  std::atomic<bool> dead_{false};
};

}  // namespace agent
