// The doc_read tool's work: choose a reader by the file's extension, cut the texts to the
// budgets, and answer one JSON record for the model or one "doc_read: …" failure. The tool
// object of the agent core runs doc_read_plan, then doc_read_isolated; it keeps nothing between
// calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/office/doc_reader.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace agent::office {

inline constexpr std::size_t kDefaultMaxRows = 200;
inline constexpr std::size_t kDefaultMaxChars = 20000;
inline constexpr std::size_t kTextCharCap = 400000;   // `text` of a plain-text read never holds more
inline constexpr std::size_t kSlideCharLimit = 4000;  // per slide
inline constexpr std::size_t kSpreadsheetColumnCap = 64;
inline constexpr std::uint64_t kPdfSizeLimit = 67'108'864;

// An absolute argument unchanged; a relative one joined to the first workspace root, else to the
// current directory ("current_dir: …" when that cannot be read). Not normalised.
base::Result<std::filesystem::path> resolve_doc_path(
    std::string_view path, const std::vector<std::filesystem::path>& workspace_roots);

// The first n characters followed by "\n…（已截断，共 {total} 字符）" when the text is longer.
std::string truncate_chars(std::string_view text, std::size_t n);

// The tool's parameters as a JSON Schema object.
base::Json doc_read_parameters();

inline constexpr const char* kDocReadName = "doc_read";
inline constexpr const char* kDocReadCapability = "fs:read";  // a read-only tool; no path arguments declared
inline constexpr const char* kDocReadDescription =
    "读办公文档：Excel(xlsx/xls/ods)→表格数据 · PDF→文本 · OFD→文本 · Word(docx)→正文 · PPT(pptx)→各页文本 · "
    "txt/md/csv→文本";

// What the reader child reads for doc_read: a text, a spreadsheet's sheets or a presentation's slides.
enum class ChildReading { Text, Sheets, Slides };

// A read that doc_read hands to the reader child: the answer's kind, what the child reads, the
// reader of a text, the document, and the budgets (a text's characters, each sheet's rows).
struct IsolatedDocRead {
  const char* kind_name = "";
  ChildReading reading = ChildReading::Text;
  TextKind kind = TextKind::Pdf;
  std::filesystem::path path;
  std::size_t max_chars = 0;
  std::size_t max_rows = 0;
};

// The part of a call done in this process: the arguments checked, the path resolved, the reader
// chosen by the extension, and a read that needs no child (plain text) done whole. Answers the
// child's read still to do; or nothing, with `answer` filled with the result record (`ok` true) or
// with {"error": message} (`ok` false). Blocks while it reads.
std::optional<IsolatedDocRead> doc_read_plan(const base::Json& args,
                                             const std::vector<std::filesystem::path>& workspace_roots,
                                             base::Json& answer, bool& ok);

// Reads `read` in the reader child, waiting for a place on `lane` and for the child without holding
// a thread, and fills `answer` with the result record or {"error": message}; answers whether it
// read. `answer` must outlive the wait.
boost::asio::awaitable<bool> doc_read_isolated(DocReaderLane& lane, DocReaderCall reader,
                                               IsolatedDocRead read, base::Json& answer);

}  // namespace agent::office
