// Documents read outside this process. PDF, OFD and Word text, PDF page images, spreadsheet
// readings and presentation slides are produced by a child: this very executable, run again with
// a private first argument, under a memory limit (RLIMIT_DATA, set in the child), a time limit and
// the turn's stop, in its own process group that goes as a whole. A document that makes the
// parser grow without bound, crash or run for minutes then ends the child, not the application:
// the read fails with a Chinese text and the caller goes on. Results come back over the child's
// standard output, in frames of bounded size; the structured readings as JSON text, read here
// with the strict reader.
//
// The child program is never looked up: it is /proc/self/exe, and only once main() has called
// serve_doc_reader (an executable that never did cannot serve reads; they fail). It starts with an
// environment of its own under a Landlock rule set (where the kernel has Landlock), and filters its
// own system calls before it opens the document (doc_reader_sandbox.hpp).
//
// A read ends when the child has answered, ended, run out of time or been stopped (the stop is seen
// within a fifth of a second). The reads of DocReaderLane are awaited without holding a thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/turn_scope.hpp"
#include "agent/office/ooxml_text.hpp"
#include "agent/office/spreadsheet.hpp"
#include "base/async_mutex.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace agent::office {

// The private first argument that makes the executable serve one read.
inline constexpr const char* kDocReaderArg = "--tv-document-reader";

inline constexpr std::uint64_t kDocReaderMemoryLimit = 1ULL << 30;  // the child's data, 1 GiB
inline constexpr std::chrono::milliseconds kDocReaderTimeLimit{120'000};
// How many reader children of one application run at once (each may take kDocReaderMemoryLimit).
inline constexpr std::size_t kDocReaderLaneWidth = 4;
// The longest text head a child hands back, in characters (at most 4 bytes each).
inline constexpr std::size_t kDocReaderTextCharCap = 16'777'216;

struct DocReaderLimits {
  std::uint64_t memory_bytes = kDocReaderMemoryLimit;
  std::chrono::milliseconds time = kDocReaderTimeLimit;
};

// One read: the limits, the stop of the turn it serves (none: only the limits end it), and whose
// read it is on a DocReaderLane (the session's id; reads without one share one queue).
struct DocReaderCall {
  DocReaderLimits limits;
  std::optional<CancelToken> cancel;
  std::string queue{};
};

enum class TextKind { Pdf, Ofd, Docx };

// The text of a document, of which only the head crosses the pipe.
struct TextReading {
  std::string head;       // the first min(budget, kDocReaderTextCharCap) characters
  std::size_t chars = 0;  // the characters of the whole text
  bool visible = false;   // whether the whole text holds a character that is not white space
};

// Page images as pdfium_render_pages makes them, of which the child hands back the pages in order
// for as long as their sizes add up to the byte budget; `cut` when a further page did not fit (the
// child is stopped there).
struct RenderedPages {
  std::vector<std::string> pages;
  bool cut = false;
};

// The reader children of one application: at most `width` run at once, and the reads beyond wait
// for a place. The places go to the queues (DocReaderCall::queue) in turn, and within a queue in
// arrival order: one session's many reads hold another's single read back by at most one of
// theirs. A read waits for its place and for its child without holding a
// thread: the child's pipe and its end are watched by the awaiting coroutine's executor, which
// must be one of the runtime's threads (a child dies with the thread that started it). The turn's
// stop ends a read that still waits for its place too. The answers are those of the plain calls.
class DocReaderLane {
 public:
  explicit DocReaderLane(std::size_t width = kDocReaderLaneWidth);

  // The reader of the kind (pdf_text, ofd_text, docx_text) in a child. Its failure message comes
  // back unchanged; a child that crashed gives "PDF 解析失败（文件可能损坏或过于复杂）" ("文档解析失败
  // （…）" for the other kinds, "表格…" for spreadsheets), one that needed more memory than its limit
  // "…解析所需内存超过单次读取的上限（N MB），已终止", the time limit "…解析超时（超过 N 秒），已终止"
  // (ErrorKind::Timeout), the stop "…解析已停止" (ErrorKind::Cancelled).

  boost::asio::awaitable<base::Result<TextReading>> read_text(DocReaderCall call, TextKind kind,
                                                              std::filesystem::path path, std::size_t budget);
  // The pages that fit `byte_budget`; the failures of read_text, or the renderer's message.
  boost::asio::awaitable<base::Result<RenderedPages>> render_pages(DocReaderCall call,
                                                                   std::filesystem::path path,
                                                                   std::size_t page_limit,
                                                                   std::int32_t target_width,
                                                                   std::uint64_t byte_budget);
  // spreadsheet_read in a child: its record, or its failure message or those of read_text.
  boost::asio::awaitable<base::Result<base::Json>> read_sheets(DocReaderCall call, std::filesystem::path path,
                                                               std::size_t max_rows, std::size_t max_cols,
                                                               SheetTextCaps caps = {});
  // pptx_slide_text in a child. Each slide keeps the first `slide_chars` characters of its text,
  // and all slides together `total_chars` (later slides then keep none); `chars` counts each whole
  // text.
  boost::asio::awaitable<base::Result<SlideTexts>> read_slides(DocReaderCall call, std::filesystem::path path,
                                                               std::size_t slide_chars,
                                                               std::size_t total_chars);
  // The reads waiting for a place now.
  std::size_t waiting() const;

 private:
  // The reads of one queue: only its first waits for a place, the others wait for their turn.
  struct Queue {
    base::AsyncSemaphore front{1};
    std::size_t users = 0;  // guarded by queues_lock_
  };
  class QueueUse;

  boost::asio::awaitable<std::optional<base::AsyncPermit>> place(const DocReaderCall& call);

  base::AsyncSemaphore places_;
  std::mutex queues_lock_;
  std::map<std::string, std::unique_ptr<Queue>, std::less<>> queues_;
  std::atomic<std::size_t> waiting_{0};
};

// For main(), before anything else: when the first argument is kDocReaderArg, serves that one read
// on standard output and answers the exit code; otherwise notes that this executable serves reads
// and answers nothing.
std::optional<int> serve_doc_reader(int argc, char** argv);

}  // namespace agent::office
