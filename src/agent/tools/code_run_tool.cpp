#include "agent/tools/code_run_tool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <nlohmann/json.hpp>

#include "agent/tools/proc_runner.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/work_dir.hpp"
#include "base/utf8.hpp"

namespace agent::code_run_tool_detail {

namespace asio = boost::asio;

enum class Waited { Reply, Respawn, TimedOut, Cancelled };

struct WaitResult {
  Waited how = Waited::Respawn;
  Frame frame;
};

asio::awaitable<WaitResult> wait_reply(SentRequest request, std::uint64_t timeout_ms,
                                       std::optional<CancelToken> cancel) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, std::chrono::milliseconds(timeout_ms));
  auto [order, receive_failure, frame, timer_error, watch_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, receive_frame(request.slot), asio::deferred),
          deadline.async_wait(asio::deferred),
          asio::co_spawn(executor, cancel_watch_or_never(std::move(cancel)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  WaitResult result;
  if (order[0] == 0 && !receive_failure) {
    // The failure frame (id 0) of a kernel that ended, or a closed slot: the kernel is gone.
    if (frame && frame->id == request.id) {
      result.how = Waited::Reply;
      result.frame = std::move(*frame);
    }
    co_return result;
  }
  result.how = order[0] == 1 && !timer_error ? Waited::TimedOut : Waited::Cancelled;
  co_return result;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The last `n` characters of UTF-8 `text`.
std::string last_chars(const std::string& text, std::size_t n) {
  std::size_t start = text.size();
  for (std::size_t count = 0; start > 0 && count < n;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(start);
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json success_object(const Frame& frame, KernelLanguage language, const std::optional<std::string>& notice) {
  bool cut_result = false, cut_out = false, cut_err = false;
  Json result = Json::object();
  result["ok"] = frame.ok;
  result["language"] = kernel_language_name(language);
  result["result"] =
      frame.value ? Json(cut_utf8(*frame.value, kCodeRunResultCap, &cut_result)) : Json(nullptr);
  result["error"] = text_or_null(frame.error);
  result["stdout"] = cut_utf8(frame.stdout_text, kCodeRunStreamCap, &cut_out);
  result["stderr"] = cut_utf8(frame.stderr_text, kCodeRunStreamCap, &cut_err);
  result["truncated"] = cut_result || cut_out || cut_err;
  result["state_lost"] = notice.has_value();
  std::vector<std::string> notes;
  if (notice) notes.push_back(*notice);
  if (frame.async_wrapped)
    notes.emplace_back("本次以 async 包裹执行：其中的 let/const/def 声明不会持久到后续调用");
  if (notes.empty()) {
    result["note"] = nullptr;
  } else {
    std::string joined = notes[0];
    for (std::size_t i = 1; i < notes.size(); ++i) joined += "；" + notes[i];
    result["note"] = joined;
  }
  return result;
}

Json cancelled_object(KernelLanguage language) {
  Json result = Json::object();
  result["ok"] = false;
  result["cancelled"] = true;
  result["note"] = "用户中断，内核已终止（状态已丢失）";
  result["language"] = kernel_language_name(language);
  return result;
}

// What a call runs, read from its arguments and context before any kernel is asked for.
struct RunArgs {
  KernelLanguage language = KernelLanguage::Node;
  std::string code;
  std::uint64_t timeout_ms = kCodeRunDefaultTimeoutMs;
  bool reset = false;
  std::filesystem::path work_dir;
};

std::expected<RunArgs, ToolOutput> run_args(const Json& args, const ToolContext& ctx) {
  const std::string* raw_language = text_arg(args, "language");
  if (raw_language == nullptr)
    return std::unexpected(json_error("code_run: 'language' is required（node | python）"));
  const std::string language_word = lower_ascii(base::trim_unicode_space(*raw_language));
  RunArgs out;
  if (language_word == "node" || language_word == "js" || language_word == "javascript") {
    out.language = KernelLanguage::Node;
  } else if (language_word == "python" || language_word == "py") {
    out.language = KernelLanguage::Python;
  } else {
    return std::unexpected(
        json_error("code_run: 不支持的语言 '" + *raw_language + "'（可选 node | python）"));
  }
  const std::string* code = text_arg(args, "code");
  if (code == nullptr) return std::unexpected(json_error("code_run: 'code' is required"));
  if (base::trim_unicode_space(*code).empty()) return std::unexpected(json_error("code_run: code 不能为空"));
  out.code = *code;
  if (const Json* t = member_arg(args, "timeout_ms")) {
    if (auto n = plain_unsigned(*t)) out.timeout_ms = std::clamp<std::uint64_t>(*n, 1, kCodeRunMaxTimeoutMs);
  }
  out.reset = flag_arg(args, "reset");
  auto work_dir = tool_work_dir(ctx);
  if (!work_dir) return std::unexpected(json_error(std::move(work_dir.error())));
  out.work_dir = std::move(*work_dir);
  return out;
}

}  // namespace agent::code_run_tool_detail

namespace agent {

namespace asio = boost::asio;
namespace crt = code_run_tool_detail;

std::string timeout_seconds_text(std::uint64_t timeout_ms) {
  const float seconds =
      static_cast<float>(timeout_ms / 1000) + static_cast<float>(timeout_ms % 1000) / 1000.0f;
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
  return std::string(buffer, end);
}

ToolSpec CodeRunTool::spec() const {
  ToolSpec spec = tool_spec_new(
      "code_run",
      "在持久内核里执行一段代码（node / python）：变量、导入、函数定义跨调用存活，适合数据处理、JSON "
      "加工、试算。首次调用自动拉起该会话的内核；reset=true 重启清零。最后一个表达式的值作为 result "
      "返回；print "
      "输出进 stdout。语句中的声明持久存活；顶层 await "
      "也能跑（其内声明不持久，结果会标注）。单次执行超时上限 300s；超时或用户中断都会终止内核并清空状态。");
  Json props = Json::object();
  props["language"] = Json{{"type", "string"}, {"enum", {"node", "python"}}, {"description", "内核语言"}};
  props["code"] = Json{{"type", "string"}, {"description", "要执行的代码（多行字符串）"}};
  props["timeout_ms"] =
      Json{{"type", "number"},
           {"description", "单次执行超时毫秒（缺省 " + std::to_string(kCodeRunDefaultTimeoutMs) + "，上限 " +
                               std::to_string(kCodeRunMaxTimeoutMs) + "）"}};
  props["reset"] = Json{{"type", "boolean"},
                        {"description", "true = 先重启该内核（状态清零），用于依赖变更或状态污染后恢复"}};
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"language", "code"});
  ToolTraits traits;
  traits.capability = "exec";
  traits.group = "exec";
  traits.memory_gate = true;
  traits.approval = ApprovalMode::OnRequest;
  return tool_spec_with_traits(tool_spec_with_params(std::move(spec), std::move(params)), std::move(traits));
}

asio::awaitable<ToolCallResult> CodeRunTool::call(Json args, const ToolContext& ctx) {
  auto read = crt::run_args(args, ctx);
  if (!read) co_return std::move(read.error());
  const KernelLanguage language = read->language;
  const std::string& code = read->code;
  const std::uint64_t timeout_ms = read->timeout_ms;
  const std::filesystem::path* work_dir = &read->work_dir;

  const KernelKey key{ctx.session_id, language};
  if (read->reset) state_->remove(key);
  auto acquired = co_await code_run_kernel_acquire(state_, ctx.session_id, language, *work_dir);
  if (!acquired) co_return json_error("code_run: " + acquired.error().message);
  std::shared_ptr<CodeKernel> kernel = std::move(acquired->kernel);
  std::optional<std::string> notice;
  bool respawned = false;
  while (true) {
    std::optional<SentRequest> sent = co_await kernel->send(code);
    if (sent) {
      crt::WaitResult waited = co_await crt::wait_reply(std::move(*sent), timeout_ms, ctx.cancel);
      switch (waited.how) {
        case crt::Waited::Reply:
          kernel_touch(*kernel);
          co_return ToolOutput{crt::success_object(waited.frame, language, notice), true};
        case crt::Waited::TimedOut:
          kernel_shutdown(*kernel);
          co_return json_error("code_run: 执行超时（" + timeout_seconds_text(timeout_ms) +
                               "s），内核已终止——内核内全部状态已丢失，下次调用将自动重启新内核");
        case crt::Waited::Cancelled:
          kernel_shutdown(*kernel);
          co_return ToolOutput{crt::cancelled_object(language), true};
        case crt::Waited::Respawn:
          break;
      }
    }
    // The kernel died before or while the request was out: one new kernel per call.
    const std::string tail(base::trim_unicode_space(kernel->stderr_tail()));
    kernel_shutdown(*kernel);
    const std::string exit_info = tail.empty() ? "" : "（进程退出：" + crt::last_chars(tail, 300) + "）";
    if (respawned) co_return json_error("code_run: 内核重启后再次退出，已放弃本次执行" + exit_info);
    respawned = true;
    auto again = co_await code_run_kernel_acquire(state_, ctx.session_id, language, *work_dir);
    if (!again) co_return json_error("code_run: " + again.error().message);
    if (!notice)
      notice = again->notice ? *again->notice + exit_info : "内核已重启" + exit_info + "，先前状态已丢失";
    kernel = std::move(again->kernel);
  }
}

std::optional<Json> CodeRunTool::approval_arguments(const Json& args, const ToolContext& ctx) const {
  (void)ctx;
  return without_passed_over(args, {{"timeout_ms", ArgType::Count}, {"reset", ArgType::Flag}});
}

asio::awaitable<std::optional<ToolOutput>> CodeRunTool::refusal_before_approval(const Json& args,
                                                                                const ToolContext& ctx) {
  co_return refusal_of(crt::run_args(args, ctx));
}

}  // namespace agent
