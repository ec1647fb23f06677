/*
 * Lower-cases through ICU's UTF-8 case map, answering the input unchanged when ICU fails.
 */
#include "base/unicode_case.hpp"

#include <unicode/ucasemap.h>

#include <memory>

namespace base {

std::string lower_full(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Spare room for growth: U+0130 takes 2 bytes, its lower case 3.
  std::string out(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU does nothing when handed a failed status, so the overflow is cleared.
    status = U_ZERO_ERROR;
    const int32_t written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                 text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU still returns the full length needed.
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::string(text);
}

}  // namespace base
