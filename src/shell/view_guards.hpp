// What the page's web view may do beyond showing the page: its context menu keeps the editing
// entries only, only the app's own page may open the microphone, and no script box of the page's
// is shown.
#pragma once

#include <webkit2/webkit2.h>

namespace shell {

// Connects the guards to the view's signals. Call once, as the view is made.
void guard_view(WebKitWebView* view);

}  // namespace shell
