// The text sidecar of a stored attachment: the document's text, read once when the message
// arrives and kept beside the stored file as <hash16>.txt, cut to 65 536 characters. Later model
// requests read the sidecar instead of parsing the document again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/office/doc_reader.hpp"
#include "agent/office/ooxml_text.hpp"
#include "base/async.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace agent::app {

inline constexpr std::size_t kSidecarCharLimit = 65'536;
inline constexpr std::size_t kSheetRowLimit = 200;
inline constexpr std::size_t kSheetColumnLimit = 40;

// Same directory, the file's stem + ".txt": <hash16>.pdf has <hash16>.txt, and a file stored as
// <hash16>.txt is its own sidecar (its stored copy is never replaced by the cut text).
std::filesystem::path sidecar_text_path(const std::filesystem::path& stored);

// Where an attachment's documents are read: in the reader child under `call`, waiting on `lane`
// for a place and for the child without holding a thread, and the file work of this process on
// `blocking`.
struct AttachmentReaders {
  base::Executor blocking;
  std::shared_ptr<office::DocReaderLane> lane;
  office::DocReaderCall call;
};

// Reads the document's text by read mode ("text", "pdf", "ofd", "office"; office by extension:
// xls/xlsx, docx, pptx), cuts it with its note and writes it to `sidecar`. The failure is the
// reader's message, "无法提取的 office 格式：<ext>", "未知类型 <mode>" or the write's error text.
// Every document but plain text is read in the reader child.
boost::asio::awaitable<base::Status> extract_text_to_sidecar(AttachmentReaders readers,
                                                             std::filesystem::path stored,
                                                             std::string extension, std::string mode,
                                                             std::filesystem::path sidecar);

// A spreadsheet reading {"sheets": [{"name", "data", "truncated"}, ...]} as text: per sheet the
// line "【工作表 name】", its rows with text cells joined by tabs, "…（表格已截断）" when cut, and
// an empty line. A reading without a sheet list gives "".
std::string render_sheets_text(const base::Json& reading);

// Each slide as "【第 N 页】\n" followed by its text.
std::vector<std::string> number_slide_texts(std::vector<office::SlideText> slides);

// The number of characters of a UTF-8 text that are not Unicode white space.
std::size_t visible_char_count(std::string_view text);

}  // namespace agent::app
