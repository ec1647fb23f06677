// Compound classes of the grep tool's pattern language: nested classes and the set operations &&, --
// and ~~, which RE2 does not have. The class is computed into its set of characters and written back
// as a plain RE2 class, so matching stays on RE2.
//
// Reading (as the Perl-like Unicode dialects that have these forms read them): after "[" and an
// optional "^", any "-" and then a "]" are members; ranges bind tightest, then union; &&, -- and ~~
// share one precedence and apply left to right; "^" negates the whole class. Under case-insensitive
// matching both sides of an operation are case-folded before it applies, and a negated class is
// folded before it is negated.
//
// The members of each union are measured on RE2 itself (its Unicode tables and its case folding),
// so \p{...}, \d, [:alpha:] and folding mean in a compound class exactly what they mean elsewhere in
// a pattern.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <unicode/uniset.h>

#include "agent/tools/regex_translate.hpp"

namespace agent::tools::regex_class_set {

struct CompoundClass {
  std::string text;  // an RE2 class holding exactly the class's characters
  std::size_t end;   // one past the class's closing "]"
};

// The class opening at `i` ("["); `fold` when case-insensitive matching is on there.
std::expected<CompoundClass, regex_translate::SyntaxError> compound_class(std::string_view pattern,
                                                                          std::size_t i, bool fold);

// The ranges of `set` as RE2 writes them inside brackets ("\x{61}-\x{7A}\x{DF}").
std::string ranges_text(const icu::UnicodeSet& set);

}  // namespace agent::tools::regex_class_set
