#include "agent/office/doc_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/core/cancel_watch.hpp"
#include "agent/office/doc_reader_frames.hpp"
#include "agent/office/doc_reader_sandbox.hpp"
#include "agent/office/office_text.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace agent::office::doc_reader_detail {

namespace asio = boost::asio;

inline constexpr base::Logger kLog{"agent::office::reader"};

constexpr std::size_t kReadChunk = 65536;

// What the texts name: "PDF 解析…", "文档解析…".
const char* subject_of(TextKind kind) { return kind == TextKind::Pdf ? "PDF " : "文档"; }

base::Error stopped(std::string_view subject) {
  return base::Error(base::ErrorKind::Cancelled, fill_text("{}解析已停止", subject));
}

base::Error crashed(std::string_view subject) {
  return base::Error(fill_text("{}解析失败（文件可能损坏或过于复杂）", subject));
}

base::Error out_of_memory(std::string_view subject, std::uint64_t limit) {
  return base::Error(fill_text("{}解析所需内存超过单次读取的上限（{} MB），已终止", subject, limit >> 20));
}

enum class Take { More, Enough, OutOfMemory };

// What one kind of read does with the frames as they arrive.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // The longest body of a frame with this tag that is taken now.
  virtual std::uint64_t room(char tag) const = 0;
  virtual base::Result<Take> frame(char tag, std::string_view body) = 0;
  // A frame longer than its room: what that means for this read.
  virtual base::Result<Take> too_long(char tag) = 0;
};

base::Error result_too_large(std::string_view subject) {
  return base::Error(fill_text("{}解析结果超出上限", subject));
}

// Takes the child's frames from `buffer` while they are whole; Enough once a final one was taken.
base::Result<Take> take_frames(std::string& buffer, FrameSink& sink) {
  std::size_t at = 0;
  Take state = Take::More;
  while (state == Take::More && buffer.size() - at >= kHeaderBytes) {
    const char tag = buffer[at];
    const std::uint64_t length = get_u64(std::string_view(buffer).substr(at + 1, 8));
    if (length > sink.room(tag)) {
      auto verdict = sink.too_long(tag);
      buffer.erase(0, at);
      return verdict;
    }
    if (buffer.size() - at - kHeaderBytes < length) break;
    if (tag == kMemoryFrame) {
      buffer.erase(0, at);
      return Take::OutOfMemory;
    }
    auto verdict = sink.frame(tag, std::string_view(buffer).substr(at + kHeaderBytes, length));
    if (!verdict) return verdict;
    state = *verdict;
    at += kHeaderBytes + length;
  }
  buffer.erase(0, at);
  return state;
}

// Takes the child's frames into `sink` until a final one (Enough), the memory frame (OutOfMemory)
// or the end of its output (More).
asio::awaitable<base::Result<Take>> take_answer(base::ChildProcess* child, FrameSink* sink) {
  std::string buffer;
  std::vector<std::uint8_t> chunk(kReadChunk);
  while (true) {
    const auto n = co_await child->read_stdout(chunk);
    if (!n || *n == 0) co_return Take::More;
    buffer.append(reinterpret_cast<const char*>(chunk.data()), *n);
    auto taken = take_frames(buffer, *sink);
    if (!taken || *taken != Take::More) co_return taken;
  }
}

// This executable as the reader of `document`, with `args` after the private argument; the frames
// go to `sink` until a final one, the child's end, the time limit or the stop. Nothing blocks
// meanwhile: the child's pipe and its end are awaited on the calling coroutine's executor.
asio::awaitable<base::Status> run_reader(DocReaderCall call, std::string subject,
                                         std::filesystem::path document, std::vector<std::string> args,
                                         FrameSink& sink) {
  if (!serves_doc_reads()) co_return base::fail("无法启动文档解析进程：本程序不提供该进程");
  if (call.cancel && call.cancel->is_cancelled()) co_return base::fail(stopped(subject));
  base::SpawnOptions options;
  options.argv = {"/proc/self/exe", kDocReaderArg};
  for (std::string& arg : args) options.argv.push_back(std::move(arg));
  options.cwd = std::filesystem::path("/");
  options.env_base = base::EnvBase::Empty;  // no key or session address of this process's
  options.env = reader_environment();
  options.stdout_mode = base::StdioMode::Pipe;
  options.data_limit = call.limits.memory_bytes;
  // The main stack stays as this process's own may be, and can be raised no further: it would
  // grow past the data limit, which does not count it.
  options.stack_limit = reader_stack_limit();
  options.core_dumps = false;
  auto ruleset = reader_ruleset(document);
  if (!ruleset) co_return base::fail("无法启动文档解析进程：" + ruleset.error().text());
  options.landlock_ruleset = ruleset->get();
  auto spawned = base::ChildProcess::spawn(options);
  ruleset->reset();
  if (!spawned) co_return base::fail("无法启动文档解析进程：" + spawned.error().text());
  base::ChildProcess child = std::move(*spawned);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, std::chrono::steady_clock::now() + call.limits.time);
  auto [order, body_failure, answered, timer_error, watch_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, take_answer(&child, &sink), asio::deferred),
          deadline.async_wait(asio::deferred),
          asio::co_spawn(executor, cancel_watch_or_never(call.cancel), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  // Whatever ended the wait, the child goes (after a final frame it may still be writing what is not
  // read) and is reaped; should this frame be destroyed meanwhile, the child's handle does both.
  (void)child.kill_group();
  const auto status = co_await child.async_wait();
  if (order[0] == 0 && !body_failure) {
    if (!answered) co_return base::fail(std::move(answered.error()));
    if (*answered == Take::Enough) co_return base::Status{};
    if (*answered == Take::OutOfMemory) {
      auto error = out_of_memory(subject, call.limits.memory_bytes);
      kLog.warn(error.text());
      co_return base::fail(std::move(error));
    }
    // The output ended without a final frame: the child crashed, ran out of memory or was killed.
    kLog.warn(fill_text("文档解析进程未给出结果而结束（{}）",
                        status ? base::exit_status_text(*status) : status.error().text()));
    co_return base::fail(crashed(subject));
  }
  if (order[0] == 0) std::rethrow_exception(body_failure);
  if (order[0] == 1 && !timer_error) {
    const auto seconds = (call.limits.time.count() + 999) / 1000;
    base::Error late(base::ErrorKind::Timeout,
                     fill_text("{}解析超时（超过 {} 秒），已终止", subject, seconds));
    kLog.warn(late.text());
    co_return base::fail(std::move(late));
  }
  co_return base::fail(stopped(subject));  // the turn's stop, or the caller's own cancellation
}

class TextSink final : public FrameSink {
 public:
  TextSink(std::string_view subject, std::size_t budget) : subject_(subject), budget_(budget) {}

  std::uint64_t room(char tag) const override {
    if (tag == kErrorFrame) return kErrorFrameCap;
    return tag == kTextFrame ? 9 + 4 * std::min(budget_, kDocReaderTextCharCap) : 0;
  }
  base::Result<Take> frame(char tag, std::string_view body) override {
    if (tag == kErrorFrame) return base::fail(std::string(body), base::ErrorKind::Parse);
    if (tag != kTextFrame || body.size() < 9) return base::fail(crashed(subject_));
    reading.chars = static_cast<std::size_t>(get_u64(body));
    reading.visible = body[8] != 0;
    reading.head.assign(body.substr(9));
    return Take::Enough;
  }
  base::Result<Take> too_long(char) override { return base::fail(result_too_large(subject_)); }

  TextReading reading;

 private:
  std::string subject_;
  std::size_t budget_;
};

class PagesSink final : public FrameSink {
 public:
  explicit PagesSink(std::uint64_t budget) : budget_(budget) {}

  std::uint64_t room(char tag) const override {
    if (tag == kErrorFrame) return kErrorFrameCap;
    return tag == kPageFrame ? budget_ - used_ : 0;
  }
  base::Result<Take> frame(char tag, std::string_view body) override {
    if (tag == kErrorFrame) return base::fail(std::string(body), base::ErrorKind::Parse);
    if (tag == kPagesDone) return Take::Enough;
    if (tag != kPageFrame) return base::fail(crashed("PDF "));
    used_ += body.size();
    rendered.pages.emplace_back(body);
    return Take::More;
  }
  base::Result<Take> too_long(char tag) override {
    if (tag != kPageFrame) return base::fail(result_too_large("PDF "));
    rendered.cut = true;  // the next page would not fit the budget
    return Take::Enough;
  }

  RenderedPages rendered;

 private:
  std::uint64_t budget_;
  std::uint64_t used_ = 0;
};

// A structured reading: one JSON frame of at most `room` bytes, read with the strict reader.
class JsonSink final : public FrameSink {
 public:
  JsonSink(std::string_view subject, std::uint64_t room) : subject_(subject), room_(room) {}

  std::uint64_t room(char tag) const override {
    if (tag == kErrorFrame) return kErrorFrameCap;
    return tag == kJsonFrame ? room_ : 0;
  }
  base::Result<Take> frame(char tag, std::string_view body) override {
    if (tag == kErrorFrame) return base::fail(std::string(body), base::ErrorKind::Parse);
    if (tag != kJsonFrame) return base::fail(crashed(subject_));
    auto value = base::parse_json_text(body, base::decode_json_value);
    if (!value || !value->is_object()) return base::fail(crashed(subject_));
    reading = std::move(*value);
    return Take::Enough;
  }
  base::Result<Take> too_long(char) override { return base::fail(result_too_large(subject_)); }

  base::Json reading;

 private:
  std::string subject_;
  std::uint64_t room_;
};

// The most bytes of JSON text that `chars` characters of text take (escapes included), with
// `slack` bytes for the structure around them.
std::uint64_t json_room(std::uint64_t chars, std::uint64_t slack) {
  return 6 * std::min<std::uint64_t>(chars, std::uint64_t{1} << 40) + slack;
}

constexpr const char* kSheetSubject = "表格";

base::Result<SlideTexts> slides_of(const base::Json& record) {
  SlideTexts read;
  const auto slides = record.find("slides");
  const auto truncated = record.find("truncated");
  if (slides == record.end() || !slides->is_array() || truncated == record.end() || !truncated->is_boolean())
    return base::fail(crashed("文档"));
  read.truncated = truncated->get<bool>();
  for (const base::Json& entry : *slides) {
    const auto slide = entry.find("slide");
    const auto text = entry.find("text");
    const auto chars = entry.find("chars");
    if (slide == entry.end() || !slide->is_number_unsigned() || text == entry.end() || !text->is_string() ||
        chars == entry.end() || !chars->is_number_unsigned())
      return base::fail(crashed("文档"));
    read.slides.push_back({slide->get<std::uint64_t>(), text->get<std::string>(), chars->get<std::size_t>()});
  }
  return read;
}

// The child's name of each kind, in the order of TextKind.
constexpr const char* kKindArgs[] = {"pdf", "ofd", "docx"};
const char* kind_arg(TextKind kind) { return kKindArgs[static_cast<std::size_t>(kind)]; }

}  // namespace agent::office::doc_reader_detail

namespace agent::office {

namespace d = doc_reader_detail;

namespace doc_reader_detail {

// The reads themselves, awaited on the caller's executor. The arguments are built before the awaits:
// GCC 12 destroys temporaries of an awaited full-expression twice.
asio::awaitable<base::Result<TextReading>> read_text(DocReaderCall call, TextKind kind,
                                                     std::filesystem::path path, std::size_t budget) {
  TextSink sink(subject_of(kind), budget);
  std::filesystem::path document = std::filesystem::absolute(path);
  std::vector<std::string> args{"text", kind_arg(kind), document.string(), std::to_string(budget)};
  std::string subject = subject_of(kind);
  auto run =
      co_await run_reader(std::move(call), std::move(subject), std::move(document), std::move(args), sink);
  if (!run) co_return base::fail(std::move(run.error()));
  co_return std::move(sink.reading);
}

asio::awaitable<base::Result<RenderedPages>> render_pages(DocReaderCall call, std::filesystem::path path,
                                                          std::size_t page_limit, std::int32_t target_width,
                                                          std::uint64_t byte_budget) {
  PagesSink sink(byte_budget);
  std::filesystem::path document = std::filesystem::absolute(path);
  std::vector<std::string> args{"pages", document.string(), std::to_string(page_limit),
                                std::to_string(std::max<std::int32_t>(target_width, 0))};
  std::string subject = "PDF ";
  auto run =
      co_await run_reader(std::move(call), std::move(subject), std::move(document), std::move(args), sink);
  if (!run) co_return base::fail(std::move(run.error()));
  co_return std::move(sink.rendered);
}

asio::awaitable<base::Result<base::Json>> read_sheets(DocReaderCall call, std::filesystem::path path,
                                                      std::size_t max_rows, std::size_t max_cols,
                                                      SheetTextCaps caps) {
  // Cell texts within the budget and their notes, and per taken cell its quotes and comma.
  const std::uint64_t cells = std::uint64_t{kSheetRowBudget} * std::min<std::uint64_t>(max_cols, 1ULL << 20);
  const std::uint64_t slack =
      8 * cells + 4 * kSheetRowBudget + (kMaxSheets + 1) * (12 * kSheetLabelCharCap + 256) + 4096;
  JsonSink sink(kSheetSubject, json_room(caps.total, slack));
  std::filesystem::path document = std::filesystem::absolute(path);
  std::vector<std::string> args{"sheets",
                                document.string(),
                                std::to_string(max_rows),
                                std::to_string(max_cols),
                                std::to_string(caps.cell),
                                std::to_string(caps.total)};
  std::string subject = kSheetSubject;
  auto run =
      co_await run_reader(std::move(call), std::move(subject), std::move(document), std::move(args), sink);
  if (!run) co_return base::fail(std::move(run.error()));
  co_return std::move(sink.reading);
}

asio::awaitable<base::Result<SlideTexts>> read_slides(DocReaderCall call, std::filesystem::path path,
                                                      std::size_t slide_chars, std::size_t total_chars) {
  JsonSink sink("文档", json_room(total_chars, (kMaxSlides + 1) * 96 + 4096));
  std::filesystem::path document = std::filesystem::absolute(path);
  std::vector<std::string> args{"slides", document.string(), std::to_string(slide_chars),
                                std::to_string(total_chars)};
  std::string subject = "文档";
  auto run =
      co_await run_reader(std::move(call), std::move(subject), std::move(document), std::move(args), sink);
  if (!run) co_return base::fail(std::move(run.error()));
  co_return slides_of(sink.reading);
}

// Counts a call as waiting for its place while it lives.
struct Waiting {
  std::atomic<std::size_t>* count;
  explicit Waiting(std::atomic<std::size_t>* c) : count(c) { count->fetch_add(1, std::memory_order_relaxed); }
  ~Waiting() { count->fetch_sub(1, std::memory_order_relaxed); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};

}  // namespace doc_reader_detail

DocReaderLane::DocReaderLane(std::size_t width) : places_(std::max<std::size_t>(width, 1)) {}

// A read's use of its queue while it waits: the queue is made by its first read and goes with its
// last.
class DocReaderLane::QueueUse {
 public:
  QueueUse(DocReaderLane& lane, const std::string& key) : lane_(lane) {
    std::lock_guard hold(lane_.queues_lock_);
    auto& slot = lane_.queues_[key];
    if (!slot) slot = std::make_unique<Queue>();
    ++slot->users;
    queue_ = slot.get();
    key_ = key;
  }
  ~QueueUse() {
    std::lock_guard hold(lane_.queues_lock_);
    if (--queue_->users == 0) lane_.queues_.erase(key_);
  }
  QueueUse(const QueueUse&) = delete;
  QueueUse& operator=(const QueueUse&) = delete;

  base::AsyncSemaphore& front() const { return queue_->front; }

 private:
  DocReaderLane& lane_;
  Queue* queue_ = nullptr;
  std::string key_;
};

boost::asio::awaitable<std::optional<base::AsyncPermit>> DocReaderLane::place(const DocReaderCall& call) {
  const d::Waiting waiting(&waiting_);
  const QueueUse queue(*this, call.queue);
  // First the turn of this read in its queue, then a place; the queue's next read waits for a
  // place only once this one has it, behind the other queues' first reads.
  const auto turn = co_await acquire_unless_cancelled(queue.front(), call.cancel);
  if (!turn) co_return std::nullopt;
  co_return co_await acquire_unless_cancelled(places_, call.cancel);
}

boost::asio::awaitable<base::Result<TextReading>> DocReaderLane::read_text(DocReaderCall call, TextKind kind,
                                                                           std::filesystem::path path,
                                                                           std::size_t budget) {
  const auto held = co_await place(call);
  if (!held) co_return base::fail(d::stopped(d::subject_of(kind)));
  co_return co_await d::read_text(std::move(call), kind, std::move(path), budget);
}

boost::asio::awaitable<base::Result<RenderedPages>> DocReaderLane::render_pages(DocReaderCall call,
                                                                                std::filesystem::path path,
                                                                                std::size_t page_limit,
                                                                                std::int32_t target_width,
                                                                                std::uint64_t byte_budget) {
  const auto held = co_await place(call);
  if (!held) co_return base::fail(d::stopped("PDF "));
  co_return co_await d::render_pages(std::move(call), std::move(path), page_limit, target_width, byte_budget);
}

boost::asio::awaitable<base::Result<base::Json>> DocReaderLane::read_sheets(DocReaderCall call,
                                                                            std::filesystem::path path,
                                                                            std::size_t max_rows,
                                                                            std::size_t max_cols,
                                                                            SheetTextCaps caps) {
  const auto held = co_await place(call);
  if (!held) co_return base::fail(d::stopped(d::kSheetSubject));
  co_return co_await d::read_sheets(std::move(call), std::move(path), max_rows, max_cols, caps);
}

boost::asio::awaitable<base::Result<SlideTexts>> DocReaderLane::read_slides(DocReaderCall call,
                                                                            std::filesystem::path path,
                                                                            std::size_t slide_chars,
                                                                            std::size_t total_chars) {
  const auto held = co_await place(call);
  if (!held) co_return base::fail(d::stopped("文档"));
  co_return co_await d::read_slides(std::move(call), std::move(path), slide_chars, total_chars);
}

std::size_t DocReaderLane::waiting() const { return waiting_.load(std::memory_order_relaxed); }
}  // namespace agent::office
