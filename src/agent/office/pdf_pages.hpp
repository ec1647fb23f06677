// PDF text and page images. PDFium (libpdfium.so, not packaged by Debian) is loaded at run time
// when present; poppler serves as the text fallback and, when no PDFium is found, as the page
// renderer. All PDFium work of the process runs under one lock: PDFium is not thread-safe.
// The application runs these in its document reader child (doc_reader.hpp), never in itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace agent::office {

// The file name of the PDFium library inside a candidate directory.
inline constexpr const char* kPdfiumLibraryName = "libpdfium.so";

// The first directory holding libpdfium.so: $ZEL_AGENT_PDFIUM_DIR (when set and not blank), then
// "pdfium" beside the executable. Searched anew on every call.
std::optional<std::filesystem::path> pdfium_library_dir();

// The text of every page through PDFium: rectangles joined by "\n", pages by "\n\n".
base::Result<std::string> pdfium_extract_text(const std::filesystem::path& path);

// The text of a PDF: PDFium's, or the fallback extractor's when PDFium fails. When both fail:
// "PDF 解析失败（pdfium：…；poppler 兜底亦失败）"; without PDFium, "PDF 解析失败（…）" with the
// fallback's cause.
base::Result<std::string> pdf_text(const std::filesystem::path& path);

// The first `page_limit` pages as PNG files, `target_width` pixels wide with the page's aspect
// kept. PDFium renders when present; without it poppler renders under the same size rule.
base::Result<std::vector<std::string>> pdfium_render_pages(const std::filesystem::path& path,
                                                           std::size_t page_limit, std::int32_t target_width);

}  // namespace agent::office
