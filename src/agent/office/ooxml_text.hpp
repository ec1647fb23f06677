// Plain text of Word documents and presentations, by scanning the package's XML for fixed tag
// texts: no XML parser, no namespaces, no relationship parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace agent::office {

inline constexpr std::size_t kMaxSlides = 512;
inline constexpr std::uint64_t kSlideXmlBudget = 268'435'456;

// The contents of every element `tag` (e.g. "w:t") in order, with the five predefined entities
// decoded, joined with one space. Self-closed elements add nothing; nested elements of the same
// tag are not recognised. Never fails.
std::string xml_element_texts(std::string_view xml, std::string_view tag);

// The body text of a Word document: one line per non-blank paragraph.
base::Result<std::string> docx_text(const std::filesystem::path& path);

struct SlideText {
  std::uint64_t slide = 0;  // N of ppt/slides/slideN.xml
  std::string text;         // the slide's text, or its first characters when it was capped
  std::size_t chars = 0;    // the characters of the slide's whole text
};

struct SlideTexts {
  std::vector<SlideText> slides;  // in slide-number order
  bool truncated = false;         // the slide XML budget stopped the reading
};

// The text of every slide of a presentation, one line per slide. Slides are read while fewer than
// `xml_budget` bytes of slide XML have been read. Each slide keeps the first `slide_chars`
// characters of its text.
base::Result<SlideTexts> pptx_slide_text(const std::filesystem::path& path,
                                         std::uint64_t xml_budget = kSlideXmlBudget,
                                         std::size_t slide_chars = SIZE_MAX);

}  // namespace agent::office
