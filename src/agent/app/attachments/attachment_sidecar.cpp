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

// A document read in the reader child: its head, with the sidecar's note when the text is longer.
base::Result<std::string> isolated_text(const std::filesystem::path& stored, office::TextKind kind,
                                        const office::DocReaderCall& reader) {
  auto reading = office::read_text_isolated(reader, kind, stored, kSidecarCharLimit);
  if (!reading) return std::unexpected(reading.error());
  if (reading->chars <= kSidecarCharLimit) return std::move(reading->head);
  return reading->head + std::string(kTextCutNote);
}

// The slides as the sidecar shows them, cut with its note. The reader child hands back at most the
// sidecar's limit of slide text, which is all the cut can show; `left_out` counts the rest, so the
// note is there exactly when the whole text would have been longer than the limit.
base::Result<std::string> pptx_attachment_text(const std::filesystem::path& stored,
                                               const office::DocReaderCall& reader) {
  auto read = office::read_slides_isolated(reader, stored, kSidecarCharLimit, kSidecarCharLimit);
  if (!read) return std::unexpected(read.error());
  std::size_t left_out = 0;
  for (const office::SlideText& slide : read->slides) {
    const std::size_t kept = office::char_count(slide.text);
    if (slide.chars > kept) left_out += slide.chars - kept;
  }
  std::string text;
  for (const std::string& slide : number_slide_texts(std::move(read->slides))) {
    if (!text.empty()) text += "\n\n";
    text += slide;
  }
  if (read->truncated) {
    if (!text.empty()) text += "\n\n";
    text += "【幻灯片过多或解压预算耗尽，正文已截断】";
  }
  if (left_out == 0) return truncate_chars_with_note(text, kSidecarCharLimit);
  return std::string(office::char_prefix(text, kSidecarCharLimit)) + std::string(kTextCutNote);
}

// The sidecar's text: the whole text cut to the sidecar's limit with its note.
base::Result<std::string> office_attachment_text(const std::filesystem::path& stored,
                                                 std::string_view extension,
                                                 const office::DocReaderCall& reader) {
  if (extension == "xls" || extension == "xlsx") {
    // No cell and no reading keeps more text than the sidecar can show; what was left out makes
    // the rendered text longer than the limit, so the sidecar is cut where it was before.
    auto reading = office::read_sheets_isolated(reader, stored, kSheetRowLimit, kSheetColumnLimit,
                                                office::SheetTextCaps{kSidecarCharLimit, kSidecarCharLimit});
    if (!reading) return std::unexpected(reading.error());
    return truncate_chars_with_note(render_sheets_text(*reading), kSidecarCharLimit);
  }
  if (extension == "docx") return isolated_text(stored, office::TextKind::Docx, reader);
  if (extension == "pptx") return pptx_attachment_text(stored, reader);
  return base::fail("无法提取的 office 格式：" + std::string(extension));
}

base::Result<std::string> attachment_text(const std::filesystem::path& stored, std::string_view extension,
                                          std::string_view mode, const office::DocReaderCall& reader) {
  if (mode == "pdf") return isolated_text(stored, office::TextKind::Pdf, reader);
  if (mode == "ofd") return isolated_text(stored, office::TextKind::Ofd, reader);
  if (mode == "office") return office_attachment_text(stored, extension, reader);
  if (mode == "text") {
    auto bytes = read_attachment_file(stored);
    if (!bytes) return base::fail(bytes.error(), base::ErrorKind::Io);
    return truncate_chars_with_note(base::lossy_utf8(*bytes), kSidecarCharLimit);
  }
  return base::fail("未知类型 " + std::string(mode));
}

}  // namespace attachment_sidecar_detail

std::filesystem::path sidecar_text_path(const std::filesystem::path& stored) {
  std::filesystem::path sidecar = stored.parent_path() / stored.stem();
  sidecar += ".txt";
  return sidecar;
}

base::Status extract_text_to_sidecar(const std::filesystem::path& stored, std::string_view extension,
                                     std::string_view mode, const std::filesystem::path& sidecar,
                                     const office::DocReaderCall& reader) {
  // A plain-text file stored as <hash16>.txt is its own sidecar and stays whole; it is cut when read.
  if (mode == "text" && sidecar == stored) return {};
  auto text = attachment_sidecar_detail::attachment_text(stored, extension, mode, reader);
  if (!text) return std::unexpected(text.error());
  if (sidecar == stored) return {};
  return base::write_atomic(sidecar, base::as_bytes(*text));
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
