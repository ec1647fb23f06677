/* The PDF module's interface: poppler's reader, built as a loadable module that the executable
   carries inside itself and maps on first use, so that poppler and the libraries it pulls in are
   not mapped at every start. Plain C types only: nothing of either side's C++ library crosses. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever the table below changes; the loader refuses a module of another number. */
#define TV_PDF_MODULE_ABI 1
#define TV_PDF_MODULE_ENTRY "tv_pdf_module"

enum TvPdfStatus {
  TV_PDF_OK = 0,
  TV_PDF_CANNOT_OPEN = 1,       /* not a PDF poppler opens, or locked by a password */
  TV_PDF_PAGE_UNREADABLE = 2,   /* at *page */
  TV_PDF_PAGE_SIZE_INVALID = 3, /* at *page */
  TV_PDF_NO_IMAGE = 4,          /* at *page: the renderer gave no ARGB32 image */
  TV_PDF_BAD_BITMAP = 5,        /* at *page: rows shorter than the width */
  TV_PDF_STOPPED = 6,           /* the caller's sink answered non-zero */
  TV_PDF_FAILED = 7             /* anything else (an exception inside poppler) */
};

/* One page's text (trailing line feeds, form feeds and spaces removed, never empty). */
typedef int (*TvPdfTextSink)(void* context, const char* text, size_t size);
/* One rendered page: width × height pixels of 8-bit RGBA, row after row, no padding. */
typedef int (*TvPdfPageSink)(void* context, const unsigned char* rgba, uint32_t width, uint32_t height);

struct TvPdfModule {
  uint32_t abi;
  /* `path` names an open regular file (the caller's descriptor under /proc/self/fd). */
  int (*text)(const char* path, void* context, TvPdfTextSink sink);
  /* The first `page_limit` pages scaled to `target_width` pixels; *page is the 1-based page a
     failure is about. */
  int (*render)(const char* path, size_t page_limit, int32_t target_width, void* context, TvPdfPageSink sink,
                size_t* page);
};

typedef const struct TvPdfModule* (*TvPdfModuleEntry)(void);

#ifdef __cplusplus
}
#endif
