// Plain text of OFD documents (GB/T 33190 fixed-layout packages): text objects placed by their
// Boundary attribute, grouped into visual lines, pages separated by a blank line. The XML is
// scanned for fixed tag texts, not parsed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace agent::office {

struct OfdTextObject {
  std::string text;  // the text codes' texts joined with one space, untrimmed
  double x = 0;
  double y = 0;
  double height = 0;  // always > 0
};

// The text objects of one page or template content member, in the order they stand.
std::vector<OfdTextObject> ofd_text_objects(std::string_view content);

base::Result<std::string> ofd_text(const std::filesystem::path& path);

}  // namespace agent::office
