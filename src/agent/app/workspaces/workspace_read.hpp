// Previews of workspace files: text (at most 256 KiB, with a binary-content test), media as a data
// URL (at most 8 MiB) and office documents as Base64 (at most 25 MiB). The mode comes from the
// request or, without one, from the file's extension.
//
// Blocks on the file system; runs on the blocking pool. Only regular files are read: they are
// opened without blocking, so a FIFO or device inside a workspace is refused at once instead of
// holding a worker.
#pragma once

#include <optional>
#include <string_view>

#include "agent/app/core/app_reply.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class WorkspaceRegistry;

inline constexpr std::size_t kTextPreviewBytes = 262144;          // 256 KiB
inline constexpr std::size_t kBinarySniffBytes = 8192;            // what the binary-content test looks at
inline constexpr std::uint64_t kMediaPreviewBytes = 8388608;      // 8 MiB
inline constexpr std::uint64_t kDocumentPreviewBytes = 26214400;  // 25 MiB

// The media type of a lower-case extension ("png" → "image/png"); nothing for others, svg included.
std::optional<std::string_view> media_type_for_extension(std::string_view extension);
// pdf, docx, xlsx, xls, xlsm, csv, ods, pptx.
bool is_document_extension(std::string_view extension);

// Whether more than 30 per cent of the first 8192 bytes are control bytes other than 9 to 13.
bool looks_binary(std::string_view head);

// One of {"content","is_binary","truncated","total_bytes"}, {"data_url","media_type","total_bytes"}
// or {"data_base64","total_bytes"}.
AppResult<base::Json> read_workspace_file_mode(const WorkspaceRegistry& registry, std::string_view id,
                                               std::string_view relative,
                                               std::optional<std::string_view> mode);

}  // namespace agent::app
