// Where the main window opens when it has no kept place: centred on the primary monitor, unless
// another window titled like it already stands exactly there (a second installation's, started
// after the first): then it steps down and to the right until it covers none.
#pragma once

#include <string_view>

namespace shell {

// Main thread, before the window is first shown. `gtk_window` is the GtkWindow*; windows whose
// title begins with `title_prefix` count as the application's.
void place_clear_of_others(void* gtk_window, std::string_view title_prefix);

}  // namespace shell
