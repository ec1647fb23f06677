// The app scheme: the page's files served to the web view from the table embedded in the program.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/embedded_files.hpp"

namespace shell {

// Registers the scheme with the context, as secure and open to CORS, answering from `assets`, which
// must outlive the context. Call once per context.
void register_app_scheme(WebKitWebContext* context, const EmbeddedAssets* assets);

}  // namespace shell
