#include "agent/office/ofd_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "agent/office/office_text.hpp"
#include "agent/office/ooxml_text.hpp"
#include "agent/office/zip_package.hpp"
#include "base/utf8.hpp"

namespace agent::office::ofd_text_detail {

struct OfdPage {
  std::string doc_dir;
  std::uint32_t number = 0;
  std::string member;
};

struct Item {
  double x;
  std::string text;
};

struct Line {
  double y;
  double height;
  std::vector<Item> items;
};

// A plain decimal number: optional sign, digits with an optional fraction, optional exponent.
std::optional<double> read_number(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with('+')) {
    body.remove_prefix(1);  // from_chars takes "-" but not "+"
    if (body.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<double> boundary_numbers(std::string_view element) {
  std::vector<double> numbers;
  const std::size_t at = element.find("Boundary=");
  if (at == std::string_view::npos) return numbers;
  const std::size_t quote_at = at + 9;
  if (quote_at >= element.size() || (element[quote_at] != '"' && element[quote_at] != '\'')) return numbers;
  const std::size_t close = element.find(element[quote_at], quote_at + 1);
  if (close == std::string_view::npos) return numbers;
  const std::string_view value = element.substr(quote_at + 1, close - quote_at - 1);
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_ascii_space(value[i])) ++i;
    std::size_t j = i;
    while (j < value.size() && !is_ascii_space(value[j])) ++j;
    if (j > i) {
      if (const auto n = read_number(value.substr(i, j - i))) numbers.push_back(*n);
    }
    i = j;
  }
  return numbers;
}

// The text objects of every template page that the document's Document.xml lists.
std::vector<OfdTextObject> template_objects(const ZipPackage& package, const std::vector<std::string>& names,
                                            const std::string& doc_dir) {
  std::vector<OfdTextObject> objects;
  const auto document = package.read_text(doc_dir + "/Document.xml");
  if (!document) return objects;
  const std::string_view text = *document;
  constexpr std::string_view kOpen = "<ofd:TemplatePage";
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(kOpen, pos);
    if (at == std::string_view::npos) break;
    const std::size_t close = text.find("/>", at);
    const std::size_t end = close == std::string_view::npos ? text.size() : close + 2;
    const std::string_view element = text.substr(at, end - at);
    pos = end;
    const std::size_t attr = element.find("BaseLoc=");
    if (attr == std::string_view::npos || attr + 8 >= element.size()) continue;
    const char delimiter = element[attr + 8];
    const std::size_t loc_end = element.find(delimiter, attr + 9);
    if (loc_end == std::string_view::npos) continue;
    const std::string wanted = doc_dir + "/" + std::string(element.substr(attr + 9, loc_end - attr - 9));
    const auto match = std::ranges::find_if(names, [&](const std::string& name) {
      if (name.size() != wanted.size()) return false;
      for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        char w = wanted[i];
        if (w >= 'A' && w <= 'Z') w += 'a' - 'A';
        if (c != w) return false;
      }
      return true;
    });
    if (match == names.end()) continue;
    const auto content = package.read_text(*match);
    if (!content) continue;
    auto found = ofd_text_objects(*content);
    std::ranges::move(found, std::back_inserter(objects));
  }
  return objects;
}

std::string line_text(Line& line) {
  std::ranges::stable_sort(line.items, {}, &Item::x);
  std::string out = line.items.front().text;
  double end = line.items.front().x + static_cast<double>(char_count(line.items.front().text));
  for (std::size_t i = 1; i < line.items.size(); ++i) {
    const Item& item = line.items[i];
    if (item.x - end > 1.0) out.push_back(' ');
    out += item.text;
    end = item.x + static_cast<double>(char_count(item.text));
  }
  return std::string(base::trim_unicode_space(out));
}

std::string page_text(std::vector<OfdTextObject> objects) {
  std::ranges::stable_sort(objects, {}, &OfdTextObject::y);
  std::vector<Line> lines;
  for (auto& object : objects) {
    bool joined = false;
    for (auto& line : lines) {
      const double tolerance = std::max({object.height * 0.5, 0.5, line.height * 0.5});
      if (std::fabs(object.y - line.y) <= tolerance) {
        line.items.push_back({object.x, std::move(object.text)});
        joined = true;
        break;
      }
    }
    if (!joined) lines.push_back({object.y, object.height, {{object.x, std::move(object.text)}}});
  }
  std::ranges::stable_sort(lines, {}, &Line::y);
  std::string out;
  for (auto& line : lines) {
    const std::string text = line_text(line);
    if (text.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += text;
  }
  return out;
}

}  // namespace agent::office::ofd_text_detail

namespace agent::office {

std::vector<OfdTextObject> ofd_text_objects(std::string_view content) {
  std::vector<OfdTextObject> objects;
  constexpr std::string_view kOpen = "<ofd:TextObject";
  constexpr std::string_view kClose = "</ofd:TextObject>";
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = content.find(kOpen, pos);
    if (at == std::string_view::npos) break;
    const std::size_t close = content.find(kClose, at);
    const std::size_t end = close == std::string_view::npos ? content.size() : close + kClose.size();
    const std::string_view element = content.substr(at, end - at);
    pos = end;
    OfdTextObject object;
    const auto numbers = ofd_text_detail::boundary_numbers(element);
    if (numbers.size() >= 4) {
      object.x = numbers[0];
      object.y = numbers[1];
      object.height = numbers[3];
    }
    if (!(object.height > 0)) object.height = 3.0;
    object.text = xml_element_texts(element, "ofd:TextCode");
    if (has_visible_char(object.text)) objects.push_back(std::move(object));
  }
  return objects;
}

base::Result<std::string> ofd_text(const std::filesystem::path& path) {
  auto package = ZipPackage::open(path);
  if (!package) return base::fail(std::move(package.error()));
  const std::vector<std::string> names = package->member_names();

  std::vector<ofd_text_detail::OfdPage> pages;
  constexpr std::string_view kPages = "/pages/page_";
  for (const auto& name : names) {
    const std::string lower = unicode_lower(name);
    const std::size_t at = lower.find(kPages);
    if (at == std::string::npos || !lower.ends_with("/content.xml")) continue;
    std::string_view rest = std::string_view(lower).substr(at + kPages.size());
    rest = rest.substr(0, rest.find('_'));
    rest = rest.substr(0, rest.find('/'));
    pages.push_back({name.substr(0, name.find('/')), plain_u32(rest).value_or(0), name});
  }
  if (pages.empty()) return base::fail("OFD 缺少页面内容（Pages/*/Content.xml）", base::ErrorKind::Parse);
  std::ranges::stable_sort(pages, [](const ofd_text_detail::OfdPage& a, const ofd_text_detail::OfdPage& b) {
    if (a.doc_dir != b.doc_dir) return a.doc_dir < b.doc_dir;
    return a.number < b.number;
  });

  std::string out;
  std::string templates_of;
  std::vector<OfdTextObject> templates;
  bool have_templates = false;
  for (const auto& page : pages) {
    if (!have_templates || templates_of != page.doc_dir) {
      templates = ofd_text_detail::template_objects(*package, names, page.doc_dir);
      templates_of = page.doc_dir;
      have_templates = true;
    }
    auto content = package->read_text(page.member);
    if (!content) return base::fail(std::move(content.error()));
    std::vector<OfdTextObject> objects = templates;
    auto own = ofd_text_objects(*content);
    std::ranges::move(own, std::back_inserter(objects));
    const std::string text = ofd_text_detail::page_text(std::move(objects));
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  if (!has_visible_char(out)) return base::fail("OFD 页面无可提取文字（纯图版式）", base::ErrorKind::Parse);
  return out;
}

}  // namespace agent::office
