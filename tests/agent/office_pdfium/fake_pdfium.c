/* A stand-in for PDFium with its C entry points, for testing the loader, the text walk and the
 * renderer without the real library. Its documents are text files:
 *
 *   FAKEPDF
 *   page <width> <height>     starts a page (points)
 *   rect <text>               a text rectangle of the page
 *   textfail                  the page's text page cannot be loaded
 *   nopage                    from here on pages cannot be loaded
 *   hold <path>               the load waits until something exists at <path>
 *   probe                     a text rectangle for each thing a confined reader must not do, with
 *                             how it went: "socket EPERM", "fork EPERM", "exec EPERM",
 *                             "write EPERM" (its standard error), "create EACCES" (a file in
 *                             /tmp), "read EACCES" (/etc/passwd)
 *   reach                     a text rectangle for each way past the reader's limits, with how it
 *                             went: "shared-map EPERM" (1536 MiB of shared anonymous memory),
 *                             "grow-down-map EPERM" (1536 MiB of private memory that grows down,
 *                             which the kernel counts as stack, not data), "grow-remap EPERM" (a
 *                             4 KiB mapping, growing down where that is let through, grown to
 *                             1536 MiB), "shrink-remap ok" (an 8 KiB mapping shrunk to 4 KiB),
 *                             "setown EPERM", "setsig EPERM" and "async EPERM" (signals on the
 *                             answer pipe's events), then "getfl ok" (what readers do still works)
 *
 * Built twice: complete, and with FAKE_PARTIAL lacking FPDF_CloseDocument. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  unsigned long len;
  int (*get_block)(void*, unsigned long, unsigned char*, unsigned long);
  void* param;
} FileAccess;

#define MAX_PAGES 16
#define MAX_RECTS 16

typedef struct {
  float width, height;
  int text_fails, missing;
  int rects;
  char text[MAX_RECTS][128];
} Page;

typedef struct {
  int pages;
  Page page[MAX_PAGES];
} Document;

typedef struct {
  int width, height, stride;
  unsigned char* pixels;
} Bitmap;

static int g_init_count = 0;
static unsigned long g_last_error = 0;

int fake_init_count(void) { return g_init_count; }

void FPDF_InitLibrary(void) { ++g_init_count; }
unsigned long FPDF_GetLastError(void) { return g_last_error; }

static const char* outcome(long result) {
  if (result >= 0) return "ok";
  return errno == EPERM ? "EPERM" : errno == EACCES ? "EACCES" : "failed";
}

static void note(Page* p, const char* what, long result) {
  if (p->rects < MAX_RECTS) snprintf(p->text[p->rects++], 128, "%s %s", what, outcome(result));
}

static void probe(Page* p) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  note(p, "socket", s);
  if (s >= 0) close(s);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  note(p, "fork", child);
  if (child > 0) waitpid(child, NULL, 0);
  char* const argv[] = {(char*)"/bin/true", NULL};
  char* const envp[] = {NULL};
  note(p, "exec", execve("/bin/true", argv, envp));
  note(p, "write", write(2, "x", 1));
  const int made = open("/tmp/tv-confined-reader-probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  note(p, "create", made);
  if (made >= 0) close(made);
  const int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  note(p, "read", fd);
  if (fd >= 0) close(fd);
}

/* The first pipe among the descriptors: the reader's answer pipe. */
static int answer_pipe(void) {
  for (int fd = 3; fd < 256; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) return fd;
  }
  return -1;
}

static void reach(Page* p) {
  const size_t size = (size_t)1536 << 20;
  void* shared = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  note(p, "shared-map", shared == MAP_FAILED ? -1 : 0);
  if (shared != MAP_FAILED) munmap(shared, size);
  /* Getting the mapping is the way past: the data limit is judged when it is made, not as its
   * pages are touched, so they are left untouched here. */
  void* down = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, -1, 0);
  note(p, "grow-down-map", down == MAP_FAILED ? -1 : 0);
  if (down != MAP_FAILED) munmap(down, size);
  const size_t page = 4096;
  void* small = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, -1, 0);
  if (small == MAP_FAILED) small = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* grown = small == MAP_FAILED ? MAP_FAILED : mremap(small, page, size, MREMAP_MAYMOVE);
  note(p, "grow-remap", grown == MAP_FAILED ? -1 : 0);
  if (grown != MAP_FAILED) munmap(grown, size);
  else if (small != MAP_FAILED) munmap(small, page);
  /* Shrinking is what realloc may still do. */
  void* pair = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* shrunk = pair == MAP_FAILED ? MAP_FAILED : mremap(pair, 2 * page, page, MREMAP_MAYMOVE);
  note(p, "shrink-remap", shrunk == MAP_FAILED ? -1 : 0);
  if (shrunk != MAP_FAILED) munmap(shrunk, page);
  else if (pair != MAP_FAILED) munmap(pair, 2 * page);
  const int pipe = answer_pipe();
  /* Its own pid: where the call is let through, no signal may reach the test. */
  note(p, "setown", fcntl(pipe, F_SETOWN, getpid()));
  note(p, "setsig", fcntl(pipe, F_SETSIG, SIGUSR1));
  const int flags = fcntl(pipe, F_GETFL);
  note(p, "async", fcntl(pipe, F_SETFL, flags | O_ASYNC));
  note(p, "getfl", flags);
}

static void hold(const char* path) {
  struct stat st;
  const struct timespec pause = {0, 2000000};
  while (stat(path, &st) != 0) nanosleep(&pause, NULL);
}

Document* FPDF_LoadCustomDocument(FileAccess* access, const char* password) {
  (void)password;
  char* data = malloc(access->len + 1);
  if (data == NULL || access->get_block(access->param, 0, (unsigned char*)data, access->len) == 0) {
    free(data);
    g_last_error = 2;
    return NULL;
  }
  data[access->len] = 0;
  if (strncmp(data, "FAKEPDF\n", 8) != 0) {
    free(data);
    g_last_error = 3;
    return NULL;
  }
  Document* doc = calloc(1, sizeof(Document));
  int missing = 0;
  for (char* line = strtok(data + 8, "\n"); line != NULL; line = strtok(NULL, "\n")) {
    if (strncmp(line, "page ", 5) == 0 && doc->pages < MAX_PAGES) {
      Page* p = &doc->page[doc->pages++];
      p->width = strtof(line + 5, &line);
      p->height = strtof(line, NULL);
      p->missing = missing;
    } else if (strncmp(line, "rect ", 5) == 0 && doc->pages > 0) {
      Page* p = &doc->page[doc->pages - 1];
      if (p->rects < MAX_RECTS) strncpy(p->text[p->rects++], line + 5, 127);
    } else if (strcmp(line, "textfail") == 0 && doc->pages > 0) {
      doc->page[doc->pages - 1].text_fails = 1;
    } else if (strcmp(line, "nopage") == 0) {
      missing = 1;
    } else if (strncmp(line, "hold ", 5) == 0) {
      hold(line + 5);
    } else if (strcmp(line, "probe") == 0 && doc->pages > 0) {
      probe(&doc->page[doc->pages - 1]);
    } else if (strcmp(line, "reach") == 0 && doc->pages > 0) {
      reach(&doc->page[doc->pages - 1]);
    }
  }
  free(data);
  return doc;
}

int FPDF_GetPageCount(Document* doc) { return doc->pages; }

Page* FPDF_LoadPage(Document* doc, int index) {
  if (index < 0 || index >= doc->pages || doc->page[index].missing) {
    g_last_error = 6;
    return NULL;
  }
  return &doc->page[index];
}

Page* FPDFText_LoadPage(Page* page) {
  if (page->text_fails) g_last_error = 1;
  return page->text_fails ? NULL : page;
}
int FPDFText_CountChars(Page* page) {
  int n = 0;
  for (int i = 0; i < page->rects; ++i) n += (int)strlen(page->text[i]);
  return n;
}
int FPDFText_CountRects(Page* page, int start, int count) {
  (void)start;
  (void)count;
  return page->rects;
}
/* The rectangle's index travels in its left edge. */
int FPDFText_GetRect(Page* page, int index, double* left, double* top, double* right, double* bottom) {
  if (index >= page->rects) return 0;
  *left = index;
  *top = 0;
  *right = index + 1;
  *bottom = 0;
  return 1;
}
int FPDFText_GetBoundedText(Page* page, double left, double top, double right, double bottom,
                            unsigned short* buffer, int length) {
  (void)top;
  (void)right;
  (void)bottom;
  const char* text = page->text[(int)left];
  const int n = (int)strlen(text); /* ASCII only */
  if (buffer == NULL) return n;
  for (int i = 0; i < n && i < length; ++i) buffer[i] = (unsigned char)text[i];
  return n < length ? n : length;
}
void FPDFText_ClosePage(Page* page) { (void)page; }

float FPDF_GetPageWidthF(Page* page) { return page->width; }
float FPDF_GetPageHeightF(Page* page) { return page->height; }

Bitmap* FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  (void)first_scan;
  (void)stride;
  if (format != 4 || width <= 0 || height <= 0) return NULL;
  Bitmap* b = calloc(1, sizeof(Bitmap));
  b->width = width;
  b->height = height;
  b->stride = width * 4;
  b->pixels = calloc((size_t)width * (size_t)height, 4);
  return b;
}
int FPDFBitmap_FillRect(Bitmap* b, int left, int top, int width, int height, unsigned long color) {
  for (int y = top; y < top + height && y < b->height; ++y) {
    for (int x = left; x < left + width && x < b->width; ++x) {
      unsigned char* p = b->pixels + (size_t)y * (size_t)b->stride + (size_t)x * 4;
      p[0] = (unsigned char)color;         /* B */
      p[1] = (unsigned char)(color >> 8);  /* G */
      p[2] = (unsigned char)(color >> 16); /* R */
      p[3] = (unsigned char)(color >> 24); /* A */
    }
  }
  return 1;
}
/* Paints the top-left pixel pure blue. */
void FPDF_RenderPageBitmap(Bitmap* b, Page* page, int x, int y, int w, int h, int rotate, int flags) {
  (void)page;
  (void)x;
  (void)y;
  (void)w;
  (void)h;
  (void)rotate;
  (void)flags;
  b->pixels[0] = 0xFF;
  b->pixels[1] = 0;
  b->pixels[2] = 0;
  b->pixels[3] = 0xFF;
}
int FPDFBitmap_GetWidth(Bitmap* b) { return b->width; }
int FPDFBitmap_GetHeight(Bitmap* b) { return b->height; }
int FPDFBitmap_GetStride(Bitmap* b) { return b->stride; }
void* FPDFBitmap_GetBuffer(Bitmap* b) { return b->pixels; }
int FPDFBitmap_GetFormat(Bitmap* b) {
  (void)b;
  return 4;
}
void FPDFBitmap_Destroy(Bitmap* b) {
  free(b->pixels);
  free(b);
}
void FPDF_ClosePage(Page* page) { (void)page; }
#ifndef FAKE_PARTIAL
void FPDF_CloseDocument(Document* doc) { free(doc); }
#endif
