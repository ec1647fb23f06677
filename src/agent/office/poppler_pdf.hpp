// poppler as the PDF fallback: the text of a whole document, and page images when PDFium is
// absent. Safe to run outside the PDFium lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace agent::office {

inline constexpr const char* kPdfFallbackName = "poppler";

// The plain text of every page (empty password only), pages joined by "\n\n".
base::Result<std::string> poppler_text(const std::filesystem::path& path);

// The first `page_limit` pages as PNG files under the renderer's size rule (see pdf_pages.hpp).
base::Result<std::vector<std::string>> poppler_render_pages(const std::filesystem::path& path,
                                                            std::size_t page_limit,
                                                            std::int32_t target_width);

}  // namespace agent::office
