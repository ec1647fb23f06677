/* Another program's windows that come and go while holding the input focus: makes a small
   window, maps it, gives it the focus and destroys it, over and over, on its own connection to
   the display. Whoever asks the X server about the focused window meanwhile may name a window
   that is already gone.
     x_focus_churn <rounds>
   Prints "ready" once the first window had the focus, and ends after the rounds. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

/* A window destroyed before its focus request is handled answers BadMatch: the next round
   goes on. */
static int ignore_error(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: x_focus_churn <rounds>\n");
    return 2;
  }
  char* end = NULL;
  const long rounds = strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || rounds <= 0) {
    fprintf(stderr, "x_focus_churn: not a count: %s\n", argv[1]);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "x_focus_churn: no display\n");
    return 1;
  }
  XSetErrorHandler(ignore_error);
  const Window root = DefaultRootWindow(display);
  for (long i = 0; i < rounds; ++i) {
    XSetWindowAttributes attributes;
    attributes.override_redirect = True; /* mapped at once, with or without a window manager */
    const Window window = XCreateWindow(display, root, 0, 0, 8, 8, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWOverrideRedirect, &attributes);
    XMapWindow(display, window);
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    if (i == 0) {
      printf("ready\n");
      fflush(stdout);
    }
    XDestroyWindow(display, window);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return 0;
}
