/*
 * Reads one workspace file and wraps it in a JSON reply for preview. The requested path is
 * resolved and confined to its workspace, the file's type and size are checked, and a mode is
 * settled from the request or the extension. The mode then fixes both the byte limit and the shape
 * of the reply. Text is cut at its limit, whereas media and documents above theirs are refused,
 * since a partial one would be of no use encoded. The extension tables drive both the choice of
 * mode and the checks on a mode that was asked for.
 */
#include "agent/app/workspaces/workspace_read.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/app/workspaces/workspace_paths.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "base/encoding.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app {
namespace workspace_read_detail {

namespace fs = std::filesystem;

// Matched exactly, so a lookup needs a lower-case extension without its dot. An extension listed
// here is previewed as media when the request names no mode.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kMediaTypes = {{
    {"png", "image/png"},   {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    {"bmp", "image/bmp"},   {"ico", "image/x-icon"},    {"webp", "image/webp"}, {"avif", "image/avif"},
    {"mp4", "video/mp4"},   {"mov", "video/quicktime"}, {"m4v", "video/x-m4v"}, {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},       {"m4a", "audio/mp4"},   {"ogg", "audio/ogg"},
    {"opus", "audio/opus"}, {"flac", "audio/flac"},     {"weba", "audio/webm"},
}};

constexpr std::array<std::string_view, 8> kDocumentExtensions = {"pdf",  "docx", "xlsx", "xls",
                                                                 "xlsm", "csv",  "ods",  "pptx"};

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }
AppError io_error(int code) { return AppError{AppErrorKind::Io, base::os_error_text(code)}; }

// The caller passes the figure by hand, so it must be kept in step with the limit constants: 8 for
// kMediaPreviewBytes, 25 for kDocumentPreviewBytes.
std::string too_large_text(int mebibytes) {
  return "文件超过预览上限（" + std::to_string(mebibytes) + " MB），可在资源管理器中查看";
}

// After the last "." of the file name, ASCII lower-cased; empty without one or with only a leading one.
std::string extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // ".env" gives nothing, "a.tar.gz" gives "gz" and "Report.PDF" gives "pdf".
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// `size` is the file's full size and `bytes` what was read of it: for a file of 300000 bytes,
// 262144 are read and `truncated` is true.
base::Json text_reply(const std::string& bytes, std::uint64_t size) {
  const bool binary = looks_binary(std::string_view(bytes).substr(0, kBinarySniffBytes));
  base::Json reply = base::Json::object();
  // Binary content is left out of the reply. In text, a character split by the size limit is
  // treated as an invalid sequence and shows as a replacement mark at the end.
  reply["content"] = binary ? std::string() : base::lossy_utf8(base::as_bytes(bytes));
  reply["is_binary"] = binary;
  reply["truncated"] = bytes.size() < size;
  reply["total_bytes"] = size;
  return reply;
}

}  // namespace workspace_read_detail

namespace wrx = workspace_read_detail;

std::optional<std::string_view> media_type_for_extension(std::string_view extension) {
  for (const auto& [ext, type] : wrx::kMediaTypes) {
    if (ext == extension) return type;
  }
  return std::nullopt;
}

bool is_document_extension(std::string_view extension) {
  for (std::string_view ext : wrx::kDocumentExtensions) {
    if (ext == extension) return true;
  }
  return false;
}

bool looks_binary(std::string_view head) {
  std::size_t control = 0;
  // Read as unsigned char: with a signed char the bytes from 128 up would be negative, pass the
  // `<= 8` test and make UTF-8 text look binary.
  for (unsigned char c : head) {
    if (c <= 8 || (c >= 14 && c <= 31)) ++control;
  }
  // Integer arithmetic with a strict comparison: 3 control bytes in 10 give 300 > 300, still text,
  // while 4 give 400 > 300, binary. An empty head gives 0 > 0 and is text.
  return control * 100 > head.size() * 30;
}

AppResult<base::Json> read_workspace_file_mode(const WorkspaceRegistry& registry, std::string_view id,
                                               std::string_view relative,
                                               std::optional<std::string_view> mode) {
  auto root = registry.workspace_root_of(id);
  if (!root) return std::unexpected(workspace_not_found(id));
  const std::string_view trimmed = base::trim_unicode_space(relative);
  // Refused here because the resolver would take a blank path for the workspace root.
  if (trimmed.empty()) return std::unexpected(wrx::bad_request("缺少文件相对路径"));
  auto resolved = resolve_workspace_target(*root, trimmed);
  if (!resolved) return std::unexpected(resolved.error());
  const std::filesystem::path& path = resolved->target;

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(AppError{AppErrorKind::NotFound, "文件不存在"});
  // Only regular files: a directory, FIFO, socket or device is no file to preview.
  if (!S_ISREG(info.st_mode)) return std::unexpected(wrx::bad_request("路径不是文件"));
  // Taken from the canonical path, so a link "a.png" to "notes.txt" is handled by the extension
  // "txt".
  const std::string ext = wrx::extension_of(path);

  enum class Mode { Text, Media, Binary };
  Mode chosen = Mode::Text;
  // A blank mode counts as absent and leaves the choice to the extension; any other unknown word
  // is an error.
  const std::string_view asked = mode ? base::trim_unicode_space(*mode) : std::string_view{};
  if (!asked.empty()) {
    if (asked == "text") {
      chosen = Mode::Text;
    } else if (asked == "media") {
      chosen = Mode::Media;
    } else if (asked == "binary") {
      chosen = Mode::Binary;
    } else {
      return std::unexpected(
          wrx::bad_request("mode 只支持 text|media|binary，收到 '" + std::string(asked) + "'"));
    }
  } else if (media_type_for_extension(ext)) {
    chosen = Mode::Media;
  } else if (is_document_extension(ext)) {
    chosen = Mode::Binary;
  }

  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Text mode has no size refusal: a file of any length gets its first 256 KiB shown.
  std::uint64_t limit = kTextPreviewBytes;
  if (chosen == Mode::Media) {
    // Reached only when media was asked for by name, as svg is not in the media table. Tested
    // before the general refusal so that it gets its own message.
    if (ext == "svg") {
      return std::unexpected(wrx::bad_request("SVG 不支持图片预览（可添加到对话交给智能体处理）"));
    }
    if (!media_type_for_extension(ext)) return std::unexpected(wrx::bad_request("该扩展名不支持媒体预览"));
    // The comparison is strict, so a file of exactly 8388608 bytes is still accepted.
    if (size > kMediaPreviewBytes) return std::unexpected(wrx::bad_request(wrx::too_large_text(8)));
    limit = kMediaPreviewBytes;
  } else if (chosen == Mode::Binary) {
    if (size > kDocumentPreviewBytes) return std::unexpected(wrx::bad_request(wrx::too_large_text(25)));
    if (!is_document_extension(ext)) {
      return std::unexpected(wrx::bad_request(
          "该扩展名不支持二进制预览（支持 pdf / docx / xlsx / xls / xlsm / csv / ods / pptx）"));
    }
    limit = kDocumentPreviewBytes;
  }

  // Opened without blocking and checked again on the open handle: the name may have been replaced
  // by a FIFO since the check above.
  auto file = base::open_regular_file(path);
  // EINVAL is answered with the same text as the stat check above, so the client sees one message
  // whichever of the two checks refuses the file.
  if (!file && file.error() == EINVAL) return std::unexpected(wrx::bad_request("路径不是文件"));
  if (!file) return std::unexpected(wrx::io_error(file.error()));
  // The limit is applied again to the read, so a file that has grown since the stat cannot make it
  // larger.
  auto bytes = base::read_file_range(file->fd.get(), 0, static_cast<std::size_t>(limit));
  if (!bytes) return std::unexpected(wrx::io_error(bytes.error()));

  base::Json reply = base::Json::object();
  switch (chosen) {
    case Mode::Text:
      return wrx::text_reply(*bytes, size);
    case Mode::Media: {
      // The dereference holds because the checks above refused media mode for an extension without
      // a type.
      const std::string_view type = *media_type_for_extension(ext);
      reply["data_url"] =
          "data:" + std::string(type) + ";base64," + base::base64_encode(base::as_bytes(*bytes));
      reply["media_type"] = std::string(type);
      break;
    }
    case Mode::Binary:
      reply["data_base64"] = base::base64_encode(base::as_bytes(*bytes));
      break;
  }
  // Shared by the media and binary replies; the text reply has returned already with its own
  // total.
  reply["total_bytes"] = size;
  return reply;
}

}  // namespace agent::app
