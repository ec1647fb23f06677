// The doc_read tool's work: choose a reader by the file's extension, cut the texts to the
// budgets, and answer one JSON record for the model or one "doc_read: …" failure. The tool
// object of the agent core wraps doc_read_run; it holds no state and keeps nothing between calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A read that doc_read hands to the reader child: the answer's kind, the reader, the document
// and the text budget.
struct IsolatedDocRead {
  const char* kind_name;
  TextKind kind;
  std::filesystem::path path;
  std::size_t max_chars;
};

// The part of a call done on this thread: the arguments checked, the path resolved, the reader
// chosen by the extension, and a plain text, spreadsheet or presentation read whole (the last two in
// the reader child under `reader`, waited for here). Answers the text read still to do in the
// child; or nothing, with `answer` and `ok` as doc_read_run gives them. Blocks while it reads.
std::optional<IsolatedDocRead> doc_read_plan(const base::Json& args,
                                             const std::vector<std::filesystem::path>& workspace_roots,
                                             const DocReaderCall& reader, base::Json& answer, bool& ok);

// Fills `answer` from the child's reading of `read` (its failure as {"error": …}); answers whether
// it read.
bool doc_read_answer(const IsolatedDocRead& read, const base::Result<TextReading>& reading,
                     base::Json& answer);

// Runs one call with the model's arguments. Fills `answer` with the result record and returns
// true, or fills it with {"error": message} and returns false. Blocks until the document is read.
// Every document but plain text is read in the reader child under `reader` (doc_reader.hpp).
bool doc_read_run(const base::Json& args, const std::vector<std::filesystem::path>& workspace_roots,
                  base::Json& answer, const DocReaderCall& reader = {});

}  // namespace agent::office
