#include "agent/app/attachments/attachment_sidecar.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/attachments/attachment_names.hpp"
#include "agent/app/attachments/attachment_store.hpp"
#include "agent/office/office_text.hpp"
#include "base/atomic_file.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace attachment_sidecar_detail {

namespace asio = boost::asio;

// A document read in the reader child: its head, with the sidecar's note when the text is longer.
asio::awaitable<base::Result<std::string>> isolated_text(AttachmentReaders readers,
                                                         std::filesystem::path stored,
                                                         office::TextKind kind) {
  auto reading =
      co_await readers.lane->read_text(std::move(readers.call), kind, std::move(stored), kSidecarCharLimit);
  if (!reading) co_return std::unexpected(reading.error());
  if (reading->chars <= kSidecarCharLimit) co_return std::move(reading->head);
  co_return reading->head + std::string(kTextCutNote);
}

// The slides as the sidecar shows them, cut with its note. The reader child hands back at most the
// sidecar's limit of slide text, which is all the cut can show; `left_out` counts the rest, so the
// note is there exactly when the whole text would have been longer than the limit.
std::string slides_text(office::SlideTexts read) {
  std::size_t left_out = 0;
  for (const office::SlideText& slide : read.slides) {
    const std::size_t kept = office::char_count(slide.text);
    if (slide.chars > kept) left_out += slide.chars - kept;
  }
  std::string text;
  for (const std::string& slide : number_slide_texts(std::move(read.slides))) {
    if (!text.empty()) text += "\n\n";
    text += slide;
  }
  if (read.truncated) {
    if (!text.empty()) text += "\n\n";
    text += "【幻灯片过多或解压预算耗尽，正文已截断】";
  }
  if (left_out == 0) return truncate_chars_with_note(text, kSidecarCharLimit);
  return std::string(office::char_prefix(text, kSidecarCharLimit)) + std::string(kTextCutNote);
}

// The sidecar's text: the whole text cut to the sidecar's limit with its note.
asio::awaitable<base::Result<std::string>> office_attachment_text(AttachmentReaders readers,
                                                                  std::filesystem::path stored,
                                                                  std::string extension) {
  if (extension == "xls" || extension == "xlsx") {
    // No cell and no reading keeps more text than the sidecar can show; what was left out makes
    // the rendered text longer than the limit, so the sidecar is cut where it was before.
    const office::SheetTextCaps caps{kSidecarCharLimit, kSidecarCharLimit};
    auto reading = co_await readers.lane->read_sheets(std::move(readers.call), std::move(stored),
                                                      kSheetRowLimit, kSheetColumnLimit, caps);
    if (!reading) co_return std::unexpected(reading.error());
    co_return truncate_chars_with_note(render_sheets_text(*reading), kSidecarCharLimit);
  }
  if (extension == "docx")
    co_return co_await isolated_text(std::move(readers), std::move(stored), office::TextKind::Docx);
  if (extension == "pptx") {
    auto read = co_await readers.lane->read_slides(std::move(readers.call), std::move(stored),
                                                   kSidecarCharLimit, kSidecarCharLimit);
    if (!read) co_return std::unexpected(read.error());
    co_return slides_text(std::move(*read));
  }
  co_return base::fail("无法提取的 office 格式：" + extension);
}

// A plain-text attachment's whole text, cut to the sidecar's limit.
struct PlainText {
  std::filesystem::path stored;
  base::Result<std::string> operator()() const {
    auto bytes = read_attachment_file(stored);
    if (!bytes) return base::fail(bytes.error(), base::ErrorKind::Io);
    return truncate_chars_with_note(base::lossy_utf8(*bytes), kSidecarCharLimit);
  }
};

struct WriteSidecar {
  std::filesystem::path sidecar;
  std::string text;
  base::Status operator()() const { return base::write_atomic(sidecar, base::as_bytes(text)); }
};

asio::awaitable<base::Result<std::string>> attachment_text(AttachmentReaders readers,
                                                           std::filesystem::path stored,
                                                           std::string extension, std::string mode) {
  if (mode == "pdf")
    co_return co_await isolated_text(std::move(readers), std::move(stored), office::TextKind::Pdf);
  if (mode == "ofd")
    co_return co_await isolated_text(std::move(readers), std::move(stored), office::TextKind::Ofd);
  if (mode == "office")
    co_return co_await office_attachment_text(std::move(readers), std::move(stored), std::move(extension));
  if (mode == "text") {
    PlainText read{std::move(stored)};
    co_return co_await base::run_blocking(readers.blocking, std::move(read));
  }
  co_return base::fail("未知类型 " + mode);
}

}  // namespace attachment_sidecar_detail

std::filesystem::path sidecar_text_path(const std::filesystem::path& stored) {
  std::filesystem::path sidecar = stored.parent_path() / stored.stem();
  sidecar += ".txt";
  return sidecar;
}

boost::asio::awaitable<base::Status> extract_text_to_sidecar(AttachmentReaders readers,
                                                             std::filesystem::path stored,
                                                             std::string extension, std::string mode,
                                                             std::filesystem::path sidecar) {
  namespace d = attachment_sidecar_detail;
  // A plain-text file stored as <hash16>.txt is its own sidecar and stays whole; it is cut when read.
  if (mode == "text" && sidecar == stored) co_return base::Status{};
  base::Executor blocking = readers.blocking;
  auto text = co_await d::attachment_text(std::move(readers), stored, std::move(extension), std::move(mode));
  if (!text) co_return std::unexpected(text.error());
  if (sidecar == stored) co_return base::Status{};
  d::WriteSidecar write{std::move(sidecar), std::move(*text)};
  co_return co_await base::run_blocking(std::move(blocking), std::move(write));
}

std::string render_sheets_text(const base::Json& reading) {
  std::string out;
  if (!reading.is_object()) return out;
  const auto sheets = reading.find("sheets");
  if (sheets == reading.end() || !sheets->is_array()) return out;
  for (const base::Json& sheet : *sheets) {
    const auto name = sheet.find("name");
    out += "【工作表 ";
    out += name != sheet.end() && name->is_string() ? name->get_ref<const std::string&>() : std::string("?");
    out += "】\n";
    if (const auto data = sheet.find("data"); data != sheet.end() && data->is_array()) {
      for (const base::Json& row : *data) {
        bool first = true;
        if (row.is_array()) {
          for (const base::Json& cell : row) {
            if (!cell.is_string()) continue;
            if (!first) out += '\t';
            out += cell.get_ref<const std::string&>();
            first = false;
          }
        }
        out += '\n';
      }
    }
    if (const auto cut = sheet.find("truncated"); cut != sheet.end() && cut->is_boolean() && cut->get<bool>())
      out += "…（表格已截断）\n";
    out += '\n';
  }
  return out;
}

std::vector<std::string> number_slide_texts(std::vector<office::SlideText> slides) {
  std::vector<std::string> texts;
  texts.reserve(slides.size());
  for (office::SlideText& slide : slides)
    texts.push_back("【第 " + std::to_string(slide.slide) + " 页】\n" + std::move(slide.text));
  return texts;
}

std::size_t visible_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [c, len] = base::utf8_detail::decode_at(text, pos);
    if (len == 0) {
      ++count;
      ++pos;
      continue;
    }
    if (!office::is_white_space(c)) ++count;
    pos += len;
  }
  return count;
}

}  // namespace agent::app
