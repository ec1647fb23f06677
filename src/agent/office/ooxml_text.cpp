/*
 * Pulls readable text out of DOCX and PPTX members by plain string search. xml_element_texts does
 * the shared work: it finds the elements of one tag and joins their decoded contents. docx_text
 * applies it to each paragraph of the single document part, while pptx_slide_text first picks and
 * orders the slide members by number and then applies it to one slide at a time, within a budget
 * of XML bytes.
 */
#include "agent/office/ooxml_text.hpp"

#include <algorithm>
#include <charconv>

#include "agent/office/office_text.hpp"
#include "agent/office/zip_package.hpp"
#include "base/utf8.hpp"

namespace agent::office::ooxml_text_detail {

// The five entities decoded in one pass, appended to `out`. This is what replacing each over the
// whole piece in turn ("&amp;" last) gives: no entity name holds a character that another
// replacement makes, and what "&amp;" makes is not decoded again, so "&amp;lt;" stays "&lt;".
// (Replacing in place moved the rest of the piece once per entity.)
void append_decoded(std::string_view piece, std::string& out) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t amp = piece.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(piece.substr(pos, amp - pos));
    pos = amp + 1;
    // The "&" is written first and overwritten if an entity matches. Anything else keeps it, and
    // the scan goes on right behind it, so "&#65;" comes out unchanged.
    out.push_back('&');
    for (const auto& [name, c] : kEntities) {
      if (piece.substr(amp).starts_with(name)) {
        out.back() = c;
        pos = amp + name.size();
        break;
      }
    }
  }
  if (pos < piece.size()) out.append(piece.substr(pos));
}

// The opening text "<w:t" also begins "<w:tab/>" and "<w:tbl>"; the character after it decides
// whether the name really ends there.
bool ends_tag_name(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>';
}

// N of "ppt/slides/slideN.xml": digits after an optional single "+", within 64 bits.
std::optional<std::uint64_t> slide_number(std::string_view name) {
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  constexpr std::string_view kSuffix = ".xml";
  // The length check keeps prefix and suffix from overlapping, which would make the length
  // subtraction below wrap round.
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // from_chars takes no "+", so one is removed here; a second one fails the digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With digits only, this refuses numbers above 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace agent::office::ooxml_text_detail

namespace agent::office {

std::string xml_element_texts(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::string joined;
  bool first = true;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = xml.find(open, pos);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + open.size();
    if (after < xml.size() && !ooxml_text_detail::ends_tag_name(xml[after])) {
      pos = at + 1;
      continue;
    }
    const std::size_t gt = xml.find('>', at);
    if (gt == std::string_view::npos) break;
    // A self-closed element has no closing tag; searching for one would swallow the text up to the
    // next element's end.
    if (xml[gt - 1] == '/') {
      pos = gt + 1;
      continue;
    }
    const std::size_t end = xml.find(close, gt + 1);
    // An element that is never closed ends the scan; the texts before it are kept.
    if (end == std::string_view::npos) break;
    // The flag counts elements, not characters: an empty element followed by "b" gives " b".
    if (!first) joined.push_back(' ');
    first = false;
    ooxml_text_detail::append_decoded(xml.substr(gt + 1, end - gt - 1), joined);
    pos = end + close.size();
  }
  return joined;
}

base::Result<std::string> docx_text(const std::filesystem::path& path) {
  auto xml = zip_member_text(path, "word/document.xml");
  if (!xml) return xml;
  constexpr std::string_view kParagraphEnd = "</w:p>";
  const std::string_view all = *xml;
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = all.find(kParagraphEnd, start);
    // The last piece is whatever follows the final paragraph end, or the whole text when there is
    // none.
    const std::string_view piece =
        all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string text = xml_element_texts(piece, "w:t");
    if (!base::trim_unicode_space(text).empty()) {
      // Only the end is trimmed, so leading spaces of a paragraph survive.
      out += base::trim_unicode_space_end(text);
      out.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    start = end + kParagraphEnd.size();
  }
  // Removes the newline after the last line; the trimmed view starts where `out` does, so its size
  // is the new length.
  out.resize(base::trim_unicode_space_end(out).size());
  return out;
}

base::Result<SlideTexts> pptx_slide_text(const std::filesystem::path& path, std::uint64_t xml_budget,
                                         std::size_t slide_chars) {
  auto names = zip_member_names(path);
  if (!names) return base::fail(std::move(names.error()));
  struct SlideMember {
    std::uint64_t number;
    std::string name;
  };
  std::vector<SlideMember> members;
  for (auto& name : *names) {
    if (const auto n = ooxml_text_detail::slide_number(name)) members.push_back({*n, std::move(name)});
  }
  // By number, slide 2 comes before slide 10, which name order would reverse. Equal numbers, such
  // as slide1 and slide01, keep their order in the name list.
  std::ranges::stable_sort(members, {}, &SlideMember::number);
  // Too many slides refuse the whole file before any slide is read.
  if (members.size() > kMaxSlides) {
    return base::fail(
        fill_text("幻灯片数量 {} 超过 {} 上限（疑似构造文件，已拒读）", members.size(), kMaxSlides),
        base::ErrorKind::InvalidInput);
  }
  SlideTexts result;
  std::uint64_t read_bytes = 0;
  for (const auto& member : members) {
    // Checked before each read, so the last slide read may pass the budget: with a budget of 100
    // and slides of 60 bytes, two are read (120) and the third sets `truncated`.
    if (read_bytes >= xml_budget) {
      result.truncated = true;
      break;
    }
    auto xml = zip_member_text(path, member.name);
    if (!xml) return base::fail(std::move(xml.error()));
    read_bytes += xml->size();
    std::string text = xml_element_texts(*xml, "a:t");
    // The XML is released before the slide's text is copied, to keep peak memory down.
    xml->clear();
    xml->shrink_to_fit();
    const std::string_view trimmed = base::trim_unicode_space(text);
    const std::size_t chars = char_count(trimmed);
    // `chars` counts the whole trimmed text, so a value above `slide_chars` shows that the text
    // was cut. A slide without text still gets an entry.
    result.slides.push_back({member.number, std::string(char_prefix(trimmed, slide_chars)), chars});
  }
  return result;
}

}  // namespace agent::office
