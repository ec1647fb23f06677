/*
 * Reads a document for a tool call and shapes the outcome as JSON, with the file extension
 * deciding the way. doc_read_plan resolves the path and either finishes on the spot, for plain
 * text and for refusals, or returns an IsolatedDocRead. In that second case the answer is not
 * filled yet, and doc_read_isolated must be awaited to run the read in the reader child and fill
 * it. Failures pass through fail_with, so they share one form: a single "error" member.
 */
#include "agent/office/doc_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/core/app_places.hpp"
#include "agent/office/office_text.hpp"
#include "agent/office/ooxml_text.hpp"
#include "agent/office/spreadsheet.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"

namespace agent::office::doc_read_detail {

using base::Json;

constexpr std::uint64_t kMiB = 1'048'576;

// File names are raw bytes and need not be valid UTF-8, while JSON text must be.
std::string path_text(const std::filesystem::path& path) {
  return base::lossy_utf8(base::as_bytes(path.native()));
}

// A limit of the wrong type does not fail the call: -1, 2.5 or "10" give the fallback, while 0 is
// taken as given. The caller must have checked that args is an object.
std::size_t limit_arg(const Json& args, const char* name, std::size_t fallback) {
  const auto it = args.find(name);
  if (it == args.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::size_t>();
  // A non-negative number may also be held as a signed integer, for example when the JSON value
  // was built in code and not parsed.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::size_t>();
  return fallback;
}

// The lower-cased extension of the last component; nullopt when it has none.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  // For /a/Report.PDF/ the trailing slash goes first, the name is then Report.PDF, and the result
  // is "pdf".
  std::string_view text = path.native();
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot at the start marks a hidden file, not an extension, so .bashrc has none. A name that
  // ends in a dot gives an empty extension, which doc_read_plan treats like a missing one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return unicode_lower(base::lossy_utf8(base::as_bytes(name.substr(dot + 1))));
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  // A failed stat counts as size 0, so it passes the size comparisons and the read that follows
  // reports the error.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool fail_with(Json& answer, std::string message) {
  // The answer is replaced as a whole, so nothing half filled stays beside the error. The false
  // result lets callers fail in one return statement.
  answer = Json::object();
  answer["error"] = "doc_read: " + message;
  return false;
}

// A read for the reader child, which is granted the document only as the regular file it is: a
// folder, FIFO or device named like a document is refused here with its cause.
std::optional<IsolatedDocRead> child_read(const struct stat& st, Json& answer, IsolatedDocRead read) {
  // The mode comes from stat, which follows symbolic links, so a link to a regular file passes.
  if (S_ISREG(st.st_mode)) return read;
  fail_with(answer, "打开失败: 不是普通文件");
  return std::nullopt;
}

bool read_plain_text(const std::filesystem::path& path, std::size_t max_chars, Json& answer) {
  // Capping n first also bounds the read size computed from it below.
  const std::size_t n = std::min(max_chars, kTextCharCap);
  const std::uint64_t size = size_or_zero(path);
  // Without blocking: a FIFO or device must not hang the reader. A folder reads as the system
  // says when it is read.
  auto file = base::open_regular_file(path);
  // EINVAL from the open is looked into once more: if the cause is still EINVAL, the answer says
  // the path is not a regular file, and other errors are given in the system's words.
  const int error = !file && file.error() == EINVAL ? base::not_regular_cause(path) : file ? 0 : file.error();
  if (error == EINVAL) return fail_with(answer, "读取失败 不是普通文件");
  if (error != 0) return fail_with(answer, "读取失败 " + base::os_error_text(error));
  // A UTF-8 character takes at most four bytes, so n * 4 bytes suffice for n characters. For n =
  // 10 up to 56 bytes are read, and a character split at the end of them lies behind the cut.
  auto read = base::read_file_range(file->fd.get(), 0, n * 4 + 16);
  if (!read) return fail_with(answer, "读取失败 " + base::os_error_text(read.error()));
  const std::string bytes = std::move(*read);
  const std::string text = base::lossy_utf8(base::as_bytes(bytes));
  answer = Json::object();
  answer["kind"] = "text";
  answer["text"] = std::string(char_prefix(text, n));
  // This counts the characters of the bytes read, before the cut to n. For a longer file it
  // therefore describes the head, which is what head_only and file_bytes below tell the caller.
  answer["chars"] = char_count(text);
  if (size > bytes.size()) {
    answer["file_bytes"] = size;
    answer["head_only"] = true;
  }
  return true;
}

// The head of a text read in the reader child, as truncate_chars would have cut the whole text.
std::string head_with_note(const TextReading& reading, std::size_t n) {
  // chars is the full count, while the head may have been cut by n or by the reader's own cap.
  // Both must hold for the head to be the whole text; with a huge n, a text one character over the
  // cap still gets the note.
  if (reading.chars <= n && reading.chars <= kDocReaderTextCharCap) return reading.head;
  return with_cut_note(reading.head, reading.chars);
}

bool isolated_answer(const IsolatedDocRead& read, const base::Result<TextReading>& reading, Json& answer) {
  if (!reading) return fail_with(answer, reading.error().text());
  answer = Json::object();
  answer["kind"] = read.kind_name;
  answer["text"] = head_with_note(*reading, read.max_chars);
  answer["chars"] = reading->chars;
  if (read.kind == TextKind::Pdf) answer["text_layer"] = reading->visible;
  return true;
}

bool presentation_answer(const base::Result<SlideTexts>& slides, Json& answer) {
  if (!slides) return fail_with(answer, slides.error().text());
  answer = Json::object();
  answer["kind"] = "pptx";
  Json list = Json::array();
  for (const auto& slide : slides->slides) {
    Json entry = Json::object();
    entry["slide"] = slide.slide;
    // The text arrives already cut to kSlideCharLimit, while chars is compared as the slide's full
    // count, so a longer slide just needs the note added.
    entry["text"] = slide.chars > kSlideCharLimit ? with_cut_note(slide.text, slide.chars) : slide.text;
    list.push_back(std::move(entry));
  }
  answer["slides"] = std::move(list);
  if (slides->truncated) answer["truncated"] = true;
  return true;
}

bool spreadsheet_answer(const std::filesystem::path& path, const base::Result<Json>& record, Json& answer) {
  if (!record) return fail_with(answer, record.error().text());
  answer = Json::object();
  answer["kind"] = "excel";
  answer["path"] = path_text(path);
  const auto sheets = record->find("sheets");
  // The member is present in each successful answer, as null when the record has no sheets.
  answer["sheets"] = sheets != record->end() ? *sheets : Json();
  const auto truncated = record->find("truncated");
  // The type is tested before the get, which would throw on a value that is not a boolean.
  if (truncated != record->end() && truncated->is_boolean() && truncated->get<bool>())
    answer["truncated"] = true;
  return true;
}

}  // namespace agent::office::doc_read_detail

namespace agent::office {

using base::Json;

base::Result<std::filesystem::path> resolve_doc_path(
    std::string_view path, const std::vector<std::filesystem::path>& workspace_roots) {
  std::filesystem::path given(path);
  if (!given.is_absolute()) {
    if (!workspace_roots.empty()) {
      // Relative paths are joined to the first root alone; the others are not searched, and the
      // current directory serves when the list is empty.
      given = workspace_roots.front() / given;
    } else {
      std::error_code ec;
      const auto cwd = std::filesystem::current_path(ec);
      if (ec) return base::fail("current_dir: " + base::os_error_text(ec.value()), base::ErrorKind::Io);
      given = cwd / given;
    }
  }
  // The check sees the joined path, the same one that is returned and opened later, so a relative
  // spelling is judged by where it leads from the root.
  if (auto refusal = agent::app_secret_refusal(given)) return base::fail(std::move(*refusal));
  return given;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  // The whole text is counted before the cut because the note states the total: "abcd" with n = 3
  // keeps "abc" and reports 4, while n = 4 returns the text unchanged.
  const std::size_t total = char_count(text);
  if (total <= n) return std::string(text);
  return with_cut_note(char_prefix(text, n), total);
}

base::Json doc_read_parameters() {
  Json path = Json::object();
  path["type"] = "string";
  path["description"] = "文档路径（绝对路径或相对工作根/当前目录）";
  Json max_rows = Json::object();
  max_rows["type"] = "integer";
  // The defaults shown in the schema are the constants doc_read_plan falls back on, so the two
  // cannot drift apart.
  max_rows["default"] = kDefaultMaxRows;
  max_rows["description"] = "Excel 每 sheet 最多返回行数";
  Json max_chars = Json::object();
  max_chars["type"] = "integer";
  max_chars["default"] = kDefaultMaxChars;
  max_chars["description"] = "文本类最多返回字符数";
  Json properties = Json::object();
  properties["path"] = std::move(path);
  properties["max_rows"] = std::move(max_rows);
  properties["max_chars"] = std::move(max_chars);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Json::array({"path"});
  return schema;
}

std::optional<IsolatedDocRead> doc_read_plan(const Json& args,
                                             const std::vector<std::filesystem::path>& workspace_roots,
                                             Json& answer, bool& ok) {
  namespace d = doc_read_detail;
  // Set first, so that each refusal below just fills the answer. Plain text alone can turn it true
  // here; when a read is returned, the result of doc_read_isolated counts instead.
  ok = false;
  const auto path_arg = args.is_object() ? args.find("path") : args.end();
  if (!args.is_object() || path_arg == args.end() || !path_arg->is_string()) {
    d::fail_with(answer, "'path' is required");
    return std::nullopt;
  }
  auto path = resolve_doc_path(path_arg->get_ref<const std::string&>(), workspace_roots);
  if (!path) {
    d::fail_with(answer, path.error().text());
    return std::nullopt;
  }
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    d::fail_with(answer, "文件不存在 " + d::path_text(*path));
    return std::nullopt;
  }
  const std::size_t max_rows = d::limit_arg(args, "max_rows", kDefaultMaxRows);
  const std::size_t max_chars = d::limit_arg(args, "max_chars", kDefaultMaxChars);
  const std::optional<std::string> ext = d::extension_of(*path);
  const std::string kind = ext.value_or("");
  // A file without an extension, such as Makefile, is read as text.
  if (kind.empty() || kind == "md" || kind == "txt" || kind == "csv" || kind == "tsv" || kind == "log" ||
      kind == "json") {
    ok = d::read_plain_text(*path, max_chars, answer);
    return std::nullopt;
  }
  // Sheets are limited by rows, so max_chars has no effect on them.
  if (kind == "xls" || kind == "xlsx" || kind == "xlsm" || kind == "ods") {
    return d::child_read(
        st, answer,
        IsolatedDocRead{
            .kind_name = "excel", .reading = ChildReading::Sheets, .path = *path, .max_rows = max_rows});
  }
  if (kind == "pdf") {
    const std::uint64_t size = d::size_or_zero(*path);
    // Refused before the reader child is involved; a file of exactly the limit still passes. The
    // sizes in the message are rounded down: 3,000,000 bytes show as 2 MB.
    if (size > kPdfSizeLimit) {
      d::fail_with(answer,
                   fill_text("PDF 约 {}MB，超过 {}MB 解析上限", size / d::kMiB, kPdfSizeLimit / d::kMiB));
      return std::nullopt;
    }
    // The reader child stands in for the guard: whatever ends it abnormally is "PDF 解析失败（…）".
    return d::child_read(
        st, answer,
        IsolatedDocRead{.kind_name = "pdf", .kind = TextKind::Pdf, .path = *path, .max_chars = max_chars});
  }
  if (kind == "ofd")
    return d::child_read(
        st, answer,
        IsolatedDocRead{.kind_name = "ofd", .kind = TextKind::Ofd, .path = *path, .max_chars = max_chars});
  if (kind == "docx")
    return d::child_read(
        st, answer,
        IsolatedDocRead{.kind_name = "docx", .kind = TextKind::Docx, .path = *path, .max_chars = max_chars});
  // Slides take neither max_rows nor max_chars from the call; constants in doc_read_isolated bound
  // them.
  if (kind == "pptx")
    return d::child_read(
        st, answer, IsolatedDocRead{.kind_name = "pptx", .reading = ChildReading::Slides, .path = *path});
  d::fail_with(answer, fill_text("暂不支持的文档类型 '.{}'", kind));
  return std::nullopt;
}

// The lane and the answer are held by reference across the awaits, so the caller must keep both
// alive until the result is in. read is a copy owned by the coroutine, and its path stays usable
// after the local copy has been moved away.
boost::asio::awaitable<bool> doc_read_isolated(DocReaderLane& lane, DocReaderCall reader,
                                               IsolatedDocRead read, Json& answer) {
  namespace d = doc_read_detail;
  // The arguments are built before the awaits: GCC 12 destroys temporaries of an awaited
  // full-expression twice.
  std::filesystem::path path = read.path;
  switch (read.reading) {
    case ChildReading::Sheets: {
      const auto record =
          co_await lane.read_sheets(std::move(reader), std::move(path), read.max_rows, kSpreadsheetColumnCap);
      co_return d::spreadsheet_answer(read.path, record, answer);
    }
    case ChildReading::Slides: {
      // Each slide's text is cut to its limit: no more of it crosses from the reader child.
      const std::size_t total = kMaxSlides * kSlideCharLimit;
      const auto slides =
          co_await lane.read_slides(std::move(reader), std::move(path), kSlideCharLimit, total);
      co_return d::presentation_answer(slides, answer);
    }
    case ChildReading::Text:
      break;
  }
  // Reached for the Text reading alone, since the other two cases return. The same max_chars later
  // decides in isolated_answer whether the cut note is added.
  const auto reading = co_await lane.read_text(std::move(reader), read.kind, std::move(path), read.max_chars);
  co_return d::isolated_answer(read, reading, answer);
}

}  // namespace agent::office
