// The reader child's own side: what runs in the child, confined, from serve_doc_reader on. It reads
// the one document its arguments name and answers in frames (doc_reader_frames.hpp); nothing here
// runs in the application's process but the note that it serves reads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/office/doc_reader.hpp"
#include "agent/office/doc_reader_frames.hpp"
#include "agent/office/doc_reader_sandbox.hpp"
#include "agent/office/ofd_text.hpp"
#include "agent/office/office_text.hpp"
#include "agent/office/ooxml_text.hpp"
#include "agent/office/pdf_module.hpp"
#include "agent/office/pdf_pages.hpp"
#include "agent/office/pdfium_library.hpp"

namespace agent::office::doc_reader_detail {

std::atomic<bool> g_serves{false};  // set once main() has called serve_doc_reader

bool serves_doc_reads() { return g_serves.load(std::memory_order_acquire); }

// ---- running out of memory --------------------------------------------------------------------

int g_frame_fd = -1;  // the child's frame output

// The new-handler of the child: an allocation that cannot be met ends the read with the memory
// frame, whatever the reader would have made of the exception (a library may swallow it and
// report the document as damaged). Writes from a buffer made before, and leaves at once.
void answer_out_of_memory() {
  static const char kFrame[kHeaderBytes] = {kMemoryFrame, 0, 0, 0, 0, 0, 0, 0, 0};
  if (g_frame_fd >= 0 && ::write(g_frame_fd, kFrame, sizeof kFrame) < 0) ::_exit(1);
  ::_exit(0);
}

// ---- the read ---------------------------------------------------------------------------------

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_frame(int fd, char tag, std::string_view body) {
  std::string header(1, tag);
  put_u64(header, body.size());
  return write_all(fd, header) && write_all(fd, body);
}

std::optional<std::uint64_t> number_arg(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

base::Result<std::string> text_of(std::string_view kind, const std::filesystem::path& path) {
  if (kind == "pdf") return pdf_text(path);
  if (kind == "ofd") return ofd_text(path);
  return docx_text(path);
}

// The slides with the total character budget applied, as JSON text.
std::string slides_json(const SlideTexts& read, std::size_t total_chars) {
  base::Json slides = base::Json::array();
  std::size_t left = total_chars;
  for (const SlideText& slide : read.slides) {
    const std::string_view kept = char_prefix(slide.text, left);
    left -= char_count(kept);
    base::Json entry = base::Json::object();
    entry["slide"] = slide.slide;
    entry["text"] = std::string(kept);
    entry["chars"] = slide.chars;
    slides.push_back(std::move(entry));
  }
  base::Json record = base::Json::object();
  record["slides"] = std::move(slides);
  record["truncated"] = read.truncated;
  return record.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// argv: text <pdf|ofd|docx> <path> <budget>; pages <path> <page limit> <width>;
// sheets <path> <max rows> <max cols> <cell chars> <total chars>; slides <path> <slide chars> <total chars>.
int serve(int out, const std::vector<std::string_view>& args) {
  if (args.size() == 4 && args[0] == "text" && (args[1] == "pdf" || args[1] == "ofd" || args[1] == "docx")) {
    const auto budget = number_arg(args[3]);
    if (!budget) return 2;
    const auto text = text_of(args[1], std::filesystem::path(args[2]));
    if (!text) return write_frame(out, kErrorFrame, text.error().text()) ? 0 : 1;
    const std::string_view head = char_prefix(*text, std::min<std::uint64_t>(*budget, kDocReaderTextCharCap));
    std::string body;
    put_u64(body, char_count(*text));
    body.push_back(has_visible_char(*text) ? 1 : 0);
    body.append(head);
    return write_frame(out, kTextFrame, body) ? 0 : 1;
  }
  if (args.size() == 4 && args[0] == "pages") {
    const auto limit = number_arg(args[2]);
    const auto width = number_arg(args[3]);
    if (!limit || !width || *width > static_cast<std::uint64_t>(INT32_MAX)) return 2;
    const auto pages =
        pdfium_render_pages(std::filesystem::path(args[1]), *limit, static_cast<std::int32_t>(*width));
    if (!pages) return write_frame(out, kErrorFrame, pages.error().text()) ? 0 : 1;
    for (const std::string& page : *pages)
      if (!write_frame(out, kPageFrame, page)) return 1;
    return write_frame(out, kPagesDone, "") ? 0 : 1;
  }
  if (args.size() == 6 && args[0] == "sheets") {
    const auto rows = number_arg(args[2]);
    const auto cols = number_arg(args[3]);
    const auto cell = number_arg(args[4]);
    const auto total = number_arg(args[5]);
    if (!rows || !cols || !cell || !total) return 2;
    const auto record =
        spreadsheet_read(std::filesystem::path(args[1]), *rows, *cols, SheetTextCaps{*cell, *total});
    if (!record) return write_frame(out, kErrorFrame, record.error().text()) ? 0 : 1;
    return write_frame(out, kJsonFrame, record->dump(-1, ' ', false, base::Json::error_handler_t::replace))
               ? 0
               : 1;
  }
  if (args.size() == 4 && args[0] == "slides") {
    const auto slide_chars = number_arg(args[2]);
    const auto total = number_arg(args[3]);
    if (!slide_chars || !total) return 2;
    const auto read = pptx_slide_text(std::filesystem::path(args[1]), kSlideXmlBudget, *slide_chars);
    if (!read) return write_frame(out, kErrorFrame, read.error().text()) ? 0 : 1;
    return write_frame(out, kJsonFrame, slides_json(*read, *total)) ? 0 : 1;
  }
  return 2;
}

// Loads what a PDF read may need while the child may still do so: PDFium, when there is one, and
// the poppler module (written into a memory file first, a write the confinement refuses).
void load_pdf_readers(const std::vector<std::string_view>& args) {
  const bool pdf =
      !args.empty() && (args[0] == "pages" || (args.size() > 1 && args[0] == "text" && args[1] == "pdf"));
  if (!pdf) return;
  {
    std::lock_guard lock(pdfium::pdfium_lock());
    (void)pdfium::pdfium_init();
  }
  (void)pdf_module();
}

// Filters the child's calls for the read of `args` (doc_reader_sandbox.hpp), answering on `out`.
base::Status confine_to(int out, const std::vector<std::string_view>& args) {
  load_pdf_readers(args);
  return confine_reader(out);
}

}  // namespace agent::office::doc_reader_detail

namespace agent::office {

namespace d = doc_reader_detail;

std::optional<int> serve_doc_reader(int argc, char** argv) {
  d::g_serves.store(true, std::memory_order_release);
  if (argc < 2 || std::string_view(argv[1]) != kDocReaderArg) return std::nullopt;
  // The frames go to a copy of standard output; the descriptor itself is pointed at the null
  // device, so that nothing a library prints can fall between them.
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return 1;
  // The child's Landlock rules allow it no file to write, /dev/null included; its standard input
  // is the null device already, opened for reading and writing by the parent.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  } else {
    ::dup2(STDIN_FILENO, STDOUT_FILENO);
  }
  d::g_frame_fd = out;
  std::set_new_handler(d::answer_out_of_memory);
  std::vector<std::string_view> args(argv + 2, argv + argc);
  try {
    if (auto confined = d::confine_to(out, args); !confined) {
      const std::string text = fill_text("文档解析进程无法进入受限环境（{}）", confined.error().text());
      return d::write_frame(out, d::kErrorFrame, text) ? 0 : 1;
    }
    return d::serve(out, args);
  } catch (...) {
    return 70;  // an exception inside a reader: no final frame, the parent reports the failure
  }
}

}  // namespace agent::office
