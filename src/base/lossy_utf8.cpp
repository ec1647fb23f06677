/*
 * Copies well-formed UTF-8 sequences unchanged and writes a replacement character for the rest,
 * using the lead byte to set how many bytes must follow and which range the first of them may
 * take.
 */
#include "base/lossy_utf8.hpp"

namespace base {

std::string lossy_utf8(ByteView bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // The narrowed ranges refuse overlong forms (E0, F0), surrogates (ED) and values above
      // U+10FFFF (F4).
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const std::uint8_t lower = k == 0 ? lo : 0x80;
      const std::uint8_t upper = k == 0 ? hi : 0xBF;
      if (j >= n || bytes[j] < lower || bytes[j] > upper) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
    } else {
      out += kReplacement;
    }
    // The byte that broke a sequence is not consumed but read afresh: E2 82 41 gives one
    // replacement, then "A".
    i = j;
  }
  return out;
}

std::string lossy_path_text(const std::filesystem::path& path) { return lossy_utf8(as_bytes(path.native())); }

}  // namespace base
