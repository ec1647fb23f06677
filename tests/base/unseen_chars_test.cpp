// A received file's name loses what reorders or hides it before it becomes a file name.
#include <gtest/gtest.h>

#include <tuple>

#include "base/text_filters.hpp"

namespace base {
namespace {

TEST(UnseenChars, EachKindGoesAndEverythingElseStays) {
  const std::tuple<const char*, std::string, std::string> cases[] = {
      // "invoice\u202efdp.sh" shows as "invoicehs.pdf".
      {"right-to-left override", "invoice\u202efdp.sh", "invoicefdp.sh"},
      {"the other overrides and embeddings", "a\u202ab\u202bc\u202cd\u202de", "abcde"},
      {"isolates", "a\u2066b\u2067c\u2068d\u2069e", "abcde"},
      {"marks", "a\u200eb\u200fc\u061cd", "abcd"},
      {"zero-width space, non-joiner, joiner, word joiner", "L\u200bi\u200cn\u200d\u2060.txt", "Lin.txt"},
      {"byte-order mark", "\ufeffreport.pdf", "report.pdf"},
      {"soft hyphen, combining grapheme joiner, Hangul filler", "a\u00adb\u034fc\u3164d", "abcd"},
      {"tag characters and variation selectors", "a\U000E0041b\ufe0fc\ufe00.png", "abc.png"},
      {"braille blank and interlinear marks", "a\u2800b\ufff9c", "abc"},
      {"a name of nothing else", "\u202e\u200b\ufeff\u2066\u2069\u200d", ""},
      // What the name step keeps stays: an emoji's joiners and presentation selector.
      {"an emoji family", "\U0001F468\u200d\U0001F469\u200d\U0001F467.jpg",
       "\U0001F468\u200d\U0001F469\u200d\U0001F467.jpg"},
      {"a skin tone before a joiner", "\U0001F469\U0001F3FD\u200d\U0001F4BB",
       "\U0001F469\U0001F3FD\u200d\U0001F4BB"},
      {"a presentation selector after a pictograph", "\u2764\ufe0f.png", "\u2764\ufe0f.png"},
      {"a joiner after a pictograph but before a letter", "\U0001F468\u200dLi", "\U0001F468Li"},
      // A non-joiner a script spells its words with stays between two of its letters, and only there.
      {"a Persian verb's prefix", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.pdf",
       "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.pdf"},
      {"an Arabic letter with its vowel before it", "\u0628\u064e\u200c\u0628", "\u0628\u064e\u200c\u0628"},
      {"a Hindi virama shown", "\u0915\u094d\u200c\u0937", "\u0915\u094d\u200c\u0937"},
      {"between an Arabic letter and a Latin one", "\u0628\u200ca\u200c\u0628", "\u0628a\u0628"},
      {"at either end or doubled", "\u200c\u0628\u200c\u200c\u0628\u200c", "\u0628\u0628"},
      {"between two scripts that use it", "\u0628\u200c\u0915", "\u0628\u0915"},
      {"a Sinhala joiner after its virama", "\u0dc1\u0dca\u200d\u0dbb\u0dd3",
       "\u0dc1\u0dca\u200d\u0dbb\u0dd3"},
      {"a Hindi joiner between two consonants", "\u0915\u200d\u0916", "\u0915\u0916"},
      {"an Arabic joiner", "\u0628\u200d\u0628", "\u0628\u0628"},
      // Left for keep_filename_chars: controls, separators, white space, accents, CJK.
      {"controls and separators stay", "\ta/b:c\\d\n\u0085", "\ta/b:c\\d\n\u0085"},
      {"white space, accents and CJK stay", " Nguye\u0302\u0303n 照片\u3000",
       " Nguye\u0302\u0303n 照片\u3000"},
      {"bytes that are no UTF-8 stay", "\xe3/x\xff", "\xe3/x\xff"},
      // Kept as they are, the bytes on either side would join into the override once more.
      {"broken bytes around a dropped character", "\xe2\u200b\x80\xae.sh", "\xe2\xef\xbf\xbd\xae.sh"},
      {"", "", ""},
  };
  for (const auto& [name, in, out] : cases) EXPECT_EQ(drop_unseen_chars(in), out) << name;
}

}  // namespace
}  // namespace base
