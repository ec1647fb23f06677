// The PDF module (pdf_module/): its bytes are part of the executable; the first use writes them to
// a sealed memory file and maps that, so that poppler and its libraries are mapped only by a run
// that reads a PDF. The module stays mapped for the rest of the process.
#pragma once

#include <optional>
#include <string_view>

#include "agent/office/pdf_module/tv_pdf_module.h"
#include "base/result.hpp"

namespace agent::office {

// The loaded module, loading it on the first call. Fails with "PDF 组件加载失败：…" (tried again
// at the next call). Any thread.
base::Result<const TvPdfModule*> pdf_module();

// Tests: the image the next load maps instead of the one built in (an empty or damaged image
// shows the failure; none, the built-in one again); a module loaded before is no longer answered.
void replace_pdf_module_image(std::optional<std::string_view> image);

}  // namespace agent::office
