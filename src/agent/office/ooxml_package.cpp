/*
 * Finds parts inside an Office package and reads cell references. Relationship XML is streamed
 * through handlers, and the targets it names are turned into part names counted from the package
 * root, the form in which the package looks parts up. read_relationships passes failures to its
 * caller, while office_document_part answers its fallback instead.
 */
#include "agent/office/ooxml_package.hpp"

#include <vector>

#include "agent/office/xml_stream.hpp"

namespace agent::office::ooxml_package_detail {

// Joins a relative target to a directory, resolving "." and ".."; "/x" is from the root.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  // `base_dir` needs its trailing "/", as part_dir gives it, because the two are simply
  // concatenated. "xl/worksheets/" with "../media/a.png" becomes "xl/media/a.png".
  std::string joined =
      target.starts_with('/') ? std::string(target.substr(1)) : std::string(base_dir) + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const std::size_t slash = joined.find('/', start);
    const std::string piece =
        joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece == "..") {
      // A ".." at the root has nothing to remove and is dropped, so the result does not climb
      // above the package.
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

}  // namespace agent::office::ooxml_package_detail

namespace agent::office {

std::string part_dir(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

base::Result<std::map<std::string, std::string>> read_relationships(const ZipPackage& package,
                                                                    std::string_view rels_name,
                                                                    std::string_view base_dir) {
  auto xml = package.read(rels_name);
  if (!xml) return base::fail(std::move(xml.error()));
  std::map<std::string, std::string> rels;
  XmlHandlers handlers;
  handlers.on_start = [&](std::string_view name, const XmlAttributes& attrs) {
    if (name != "Relationship") return;
    const char* id = attrs.get("Id");
    const char* target = attrs.get("Target");
    const char* mode = attrs.get("TargetMode");
    // External targets are addresses outside the package, so they have no part name.
    if (id == nullptr || target == nullptr || (mode != nullptr && std::string_view(mode) == "External"))
      return;
    // emplace keeps the first target when an Id occurs twice.
    rels.emplace(id, ooxml_package_detail::resolve_target(base_dir, target));
  };
  if (auto parsed = parse_xml(*xml, handlers); !parsed) return base::fail(std::move(parsed.error()));
  return rels;
}

std::string office_document_part(const ZipPackage& package, std::string_view fallback) {
  auto xml = package.read("_rels/.rels");
  if (!xml) return std::string(fallback);
  std::string found;
  XmlHandlers handlers;
  handlers.on_start = [&](std::string_view name, const XmlAttributes& attrs) {
    if (name != "Relationship" || !found.empty()) return;
    const char* type = attrs.get("Type");
    const char* target = attrs.get("Target");
    // Only the end of the type is compared, since the transitional and strict forms of the
    // standard use different URIs before it.
    if (type != nullptr && target != nullptr && std::string_view(type).ends_with("/officeDocument")) {
      found = ooxml_package_detail::resolve_target("", target);
    }
  };
  // Broken XML, no matching relationship or a target absent from the package all lead to the
  // fallback, which is not itself looked up.
  if (!parse_xml(*xml, handlers) || found.empty() || !package.find(found)) return std::string(fallback);
  return found;
}

std::optional<CellRef> parse_cell_ref(std::string_view ref) {
  std::size_t i = 0;
  std::uint64_t col = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Clearing bit 0x20 turns an ASCII lower-case letter into its capital.
    const char c = static_cast<char>(ref[i] & ~0x20);
    // Base 26 with digits 1 to 26 and no zero: "AA" is 1 * 26 + 1 = 27, which is returned as
    // column 26.
    col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
    // Checked after each letter, so a long run of letters cannot overflow `col`.
    if (col > 1'000'000) return std::nullopt;
    ++i;
  }
  // Letters alone, digits alone and "$A$1" are refused here.
  if (i == 0 || i == ref.size()) return std::nullopt;
  std::uint64_t row = 0;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (row > UINT32_MAX) return std::nullopt;
  }
  // Rows count from 1 in the text; row 0 would wrap round in the subtraction below.
  if (row == 0) return std::nullopt;
  return CellRef{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1)};
}

}  // namespace agent::office
