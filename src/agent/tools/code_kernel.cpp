#include "agent/tools/code_kernel.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agent/tools/proc_runner.hpp"
#include "base/atomic_file.hpp"
#include "base/background.hpp"
#include "base/json_record.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/process.hpp"

namespace agent {

namespace asio = boost::asio;

struct FrameSlot {
  explicit FrameSlot(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Frame)> channel;
};

struct CodeKernel::Tail {
  std::mutex lock;
  std::string text;
};

const base::json::RecordSpec& json_spec(std::type_identity<Frame>) {
  namespace json = base::json;
  static const json::RecordSpec spec =
      json::record<Frame>("Frame", {
                                       json::field("id", &Frame::id),
                                       json::field("ok", &Frame::ok).defaulted(),
                                       json::field("value", &Frame::value),
                                       json::field("error", &Frame::error),
                                       json::field("stdout", &Frame::stdout_text).defaulted(),
                                       json::field("stderr", &Frame::stderr_text).defaulted(),
                                       json::field("async_wrapped", &Frame::async_wrapped).defaulted(),
                                   });
  return spec;
}

}  // namespace agent

namespace agent::code_kernel_detail {

namespace asio = boost::asio;

// Reads the kernel's output into lines until it ends; then the kernel is dead, its waiting
// requests fail, and its process (group) is ended and reaped.
asio::awaitable<void> kernel_exit_watch(std::shared_ptr<CodeKernel> kernel,
                                        std::shared_ptr<base::ChildProcess> child);

asio::awaitable<void> kernel_stderr_tail(std::shared_ptr<base::ChildProcess> child,
                                         std::shared_ptr<CodeKernel::Tail> slot) {
  std::string buffer;
  std::array<std::uint8_t, kKernelStderrTail> chunk;
  while (true) {
    auto n = co_await child->read_stderr(chunk);
    if (!n || *n == 0) break;
    buffer.append(reinterpret_cast<const char*>(chunk.data()), *n);
    if (buffer.size() > kKernelStderrTail) buffer.erase(0, buffer.size() - kKernelStderrTail);
  }
  std::lock_guard guard(slot->lock);
  slot->text = base::lossy_utf8(base::as_bytes(buffer));
}

std::string nanos_since_epoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return std::to_string(ns < 0 ? 0 : ns);
}

}  // namespace agent::code_kernel_detail

namespace agent {

namespace ckd = code_kernel_detail;

std::string_view kernel_language_name(KernelLanguage language) {
  return language == KernelLanguage::Node ? "node" : "python";
}

std::string_view kernel_boot_file_name(KernelLanguage language) {
  return language == KernelLanguage::Node ? "zel-repl-boot.js" : "zel-repl-boot.py";
}

base::JsonResult<Frame> parse_frame(std::string_view text) { return base::json::parse_text<Frame>(text); }

Frame failure_frame(std::string reason) {
  Frame frame;
  frame.error = std::move(reason);
  return frame;
}

asio::awaitable<std::optional<Frame>> receive_frame(std::shared_ptr<FrameSlot> slot) {
  auto [ec, frame] = co_await slot->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(frame);
}

base::Result<std::shared_ptr<CodeKernel>> code_run_kernel_spawn(const KernelStart& start,
                                                                base::Executor executor) {
  std::shared_ptr<CodeKernel> kernel(new CodeKernel());
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  kernel->dir_ = (ec ? std::filesystem::path("/tmp") : temp) /
                 ("zel-code-run-" + std::to_string(::getpid()) + "-" + ckd::nanos_since_epoch());
  if (!std::filesystem::create_directories(kernel->dir_, ec) && ec) {
    kernel->dir_.clear();  // nothing of ours to remove
    return base::fail("创建内核临时目录失败: " + base::os_error_text(ec.value()));
  }
  kernel->boot_path_ = kernel->dir_ / kernel_boot_file_name(start.language);
  if (auto written =
          base::write_atomic(kernel->boot_path_, base::as_bytes(kernel_boot_script(start.language)));
      !written) {
    return base::fail("写入内核 bootstrap 失败: " + written.error().message);
  }

  base::SpawnOptions options;
  options.argv = {start.command, kernel->boot_path_.string()};
  options.cwd = start.work_dir;
  options.env_remove = child_env_secrets();
  if (start.language == KernelLanguage::Python) options.env.emplace_back("PYTHONIOENCODING", "utf-8");
  options.stdin_mode = base::StdioMode::Pipe;
  options.stdout_mode = base::StdioMode::Pipe;
  options.stderr_mode = base::StdioMode::Pipe;
  auto child = base::ChildProcess::spawn(options);
  if (!child) {
    if (child.error().kind == base::ErrorKind::NotFound) {
      return base::fail("未找到 " + start.command + "（code_run 的 " +
                        std::string(kernel_language_name(start.language)) +
                        " 语言面需要该运行时；node ≥ 20 为前置依赖）");
    }
    return base::fail("启动 " + start.command + " 内核失败: " + child.error().message);
  }
  kernel->child_ = std::make_shared<base::ChildProcess>(std::move(*child));
  kernel->tail_ = std::make_shared<CodeKernel::Tail>();
  kernel->clock_ = start.clock ? start.clock : KernelClock(&std::chrono::steady_clock::now);
  kernel->last_used_ = kernel->clock_();
  base::spawn_detached(executor, "kernel exit watch", ckd::kernel_exit_watch(kernel, kernel->child_));
  base::spawn_detached(executor, "kernel stderr tail",
                       ckd::kernel_stderr_tail(kernel->child_, kernel->tail_));
  return kernel;
}

CodeKernel::~CodeKernel() {
  if (child_) kernel_shutdown(*this);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void kernel_touch(CodeKernel& kernel) {
  std::lock_guard guard(kernel.last_used_lock_);
  kernel.last_used_ = kernel.clock_();
}

std::chrono::steady_clock::time_point CodeKernel::last_used() const {
  std::lock_guard guard(last_used_lock_);
  return last_used_;
}

std::string CodeKernel::stderr_tail() const {
  std::lock_guard guard(tail_->lock);
  return tail_->text;
}

int CodeKernel::pid() const { return child_->pid(); }

asio::awaitable<std::optional<SentRequest>> CodeKernel::send(const std::string& code) {
  base::AsyncLock held = co_await stdin_lock_.lock();
  if (dead()) co_return std::nullopt;
  SentRequest request;
  request.id = next_id_.fetch_add(1);
  request.slot = std::make_shared<FrameSlot>(co_await asio::this_coro::executor);
  {
    std::lock_guard guard(pending_lock_);
    pending_[request.id] = request.slot;
  }
  base::Json line = base::Json::object();
  line["id"] = request.id;
  line["code"] = code;
  const std::string text = line.dump(-1, ' ', false, base::Json::error_handler_t::replace) + "\n";
  auto written = co_await child_->write_stdin(base::as_bytes(text));
  if (!written) {
    mark_dead();
    co_return std::nullopt;
  }
  co_return request;
}

void kernel_fail_pending(CodeKernel& kernel, const std::string& reason) {
  std::lock_guard guard(kernel.pending_lock_);
  for (auto& [id, slot] : kernel.pending_) {
    (void)slot->channel.try_send(boost::system::error_code{}, failure_frame(reason));
  }
  kernel.pending_.clear();
}

void kernel_shutdown(CodeKernel& kernel) {
  kernel.mark_dead();
  kernel_fail_pending(kernel, kKernelShutDown);
  std::lock_guard guard(kernel.child_lock_);
  (void)kernel.child_->kill_group();
}

void kernel_deliver_frame(CodeKernel& kernel, std::string_view line) {
  if (line.size() <= kKernelSentinel.size() || !line.starts_with(kKernelSentinel)) return;
  auto frame = parse_frame(line.substr(kKernelSentinel.size()));
  if (!frame) return;
  std::lock_guard guard(kernel.pending_lock_);
  auto it = kernel.pending_.find(frame->id);
  if (it == kernel.pending_.end()) return;
  (void)it->second->channel.try_send(boost::system::error_code{}, std::move(*frame));
  kernel.pending_.erase(it);
}

}  // namespace agent

namespace agent::code_kernel_detail {

asio::awaitable<void> kernel_exit_watch(std::shared_ptr<CodeKernel> kernel,
                                        std::shared_ptr<base::ChildProcess> child) {
  std::string buffer;
  std::array<std::uint8_t, kKernelReadChunk> chunk;
  while (true) {
    auto n = co_await child->read_stdout(chunk);
    if (!n || *n == 0) break;
    buffer.append(reinterpret_cast<const char*>(chunk.data()), *n);
    std::size_t start = 0;
    for (std::size_t lf = buffer.find('\n'); lf != std::string::npos; lf = buffer.find('\n', start)) {
      kernel_deliver_frame(*kernel, std::string_view(buffer).substr(start, lf - start));
      start = lf + 1;
    }
    buffer.erase(0, start);
    if (buffer.size() > kKernelMaxPartialLine) buffer.clear();
  }
  kernel->mark_dead();
  kernel_fail_pending(*kernel, kKernelExited);
  // A process that closed its output but runs on serves nothing more: its group goes too.
  (void)child->kill_group();
  try {
    (void)co_await child->async_wait();
  } catch (...) {
    // The runtime is stopping; the child's destructor reaps it.
  }
}

}  // namespace agent::code_kernel_detail
