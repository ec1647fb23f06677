// The loaded PDFium: its entry points resolved by name from libpdfium.so. Internal to the PDF
// readers; everything here is called with the process-wide PDFium lock held.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "base/result.hpp"

namespace agent::office::pdfium {

struct Document;
struct Page;
struct TextPage;
struct Bitmap;

struct FileAccess {
  unsigned long file_len;
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
};

struct Api {
  void (*init_library)();
  Document* (*load_custom_document)(FileAccess*, const char* password);
  unsigned long (*get_last_error)();
  int (*get_page_count)(Document*);
  Page* (*load_page)(Document*, int index);
  TextPage* (*text_load_page)(Page*);
  int (*text_count_chars)(TextPage*);
  int (*text_count_rects)(TextPage*, int start, int count);
  int (*text_get_rect)(TextPage*, int index, double* left, double* top, double* right, double* bottom);
  int (*text_get_bounded_text)(TextPage*, double left, double top, double right, double bottom,
                               unsigned short* buffer, int length);
  void (*text_close_page)(TextPage*);
  float (*get_page_width_f)(Page*);
  float (*get_page_height_f)(Page*);
  Bitmap* (*bitmap_create_ex)(int width, int height, int format, void* first_scan, int stride);
  int (*bitmap_fill_rect)(Bitmap*, int left, int top, int width, int height, unsigned long color);
  void (*render_page_bitmap)(Bitmap*, Page*, int x, int y, int width, int height, int rotate, int flags);
  int (*bitmap_get_width)(Bitmap*);
  int (*bitmap_get_height)(Bitmap*);
  int (*bitmap_get_stride)(Bitmap*);
  void* (*bitmap_get_buffer)(Bitmap*);
  int (*bitmap_get_format)(Bitmap*);
  void (*bitmap_destroy)(Bitmap*);
  void (*close_page)(Page*);
  void (*close_document)(Document*);
};

inline constexpr int kBitmapBgra = 4;

// The process-wide lock of all PDFium work.
std::mutex& pdfium_lock();

// Loads PDFium once (lock held): "未找到 pdfium 动态库", or "加载 pdfium 库失败（{path}）：{error}".
// A failed load leaves nothing behind, so the next call searches again.
base::Result<const Api*> pdfium_init();

// PDFium's readable description of its last error.
std::string last_error_text(const Api& api);

}  // namespace agent::office::pdfium
