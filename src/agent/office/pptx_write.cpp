/*
 * Builds a .pptx from a JSON list of slides and serves it as a tool with a schema, a check and a
 * run step. pptx_write_run resolves the arguments, gets a pass for the target and calls
 * pptx_package_write, which checks the list, puts each XML part into an in-memory zip and stores
 * the finished archive. The parts refer to one another by name and by rId, so content_types,
 * presentation, presentation_rels and the loop over the slides must agree on the numbering.
 * pptx_write_refusal makes the argument and shape checks without writing.
 */
#include "agent/office/pptx_write.hpp"

#include "agent/core/repo_write_gate.hpp"

#include <nlohmann/json.hpp>

#include "agent/office/doc_read.hpp"
#include "agent/office/office_file.hpp"
#include "agent/office/office_text.hpp"
#include "agent/office/office_zip_writer.hpp"
#include "base/os_error.hpp"

namespace agent::office::pptx_write_detail {

using base::Json;

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kNsA = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kNsR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kNsP = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kCtPrefix = "application/vnd.openxmlformats-officedocument.";

// The opening of a PresentationML root with its three prefixes.
std::string pml_root(std::string_view tag, std::string_view attributes = {}) {
  // `attributes` is pasted straight after the namespaces, so it must begin with a space, as
  // slide_layout's does. The caller writes the closing tag.
  std::string out(kDeclaration);
  out += "<";
  out += tag;
  out += " xmlns:a=\"";
  out += kNsA;
  out += "\" xmlns:r=\"";
  out += kNsR;
  out += "\" xmlns:p=\"";
  out += kNsP;
  out += "\"";
  out += attributes;
  out += ">";
  return out;
}

std::string override_type(std::string_view part, std::string_view type) {
  return "<Override PartName=\"" + std::string(part) + "\" ContentType=\"" + std::string(kCtPrefix) +
         std::string(type) + "\"/>";
}

// The Default entries cover parts by extension. Each .xml part of the presentation also needs an
// Override, or it would count as plain application/xml and not be recognised as a slide or theme.
std::string content_types(std::size_t n) {
  std::string out(kDeclaration);
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  out += override_type("/ppt/presentation.xml", "presentationml.presentation.main+xml");
  out += override_type("/ppt/slideMasters/slideMaster1.xml", "presentationml.slideMaster+xml");
  out += override_type("/ppt/slideLayouts/slideLayout1.xml", "presentationml.slideLayout+xml");
  out += override_type("/ppt/theme/theme1.xml", "theme+xml");
  for (std::size_t i = 1; i <= n; ++i) {
    out += override_type("/ppt/slides/slide" + std::to_string(i) + ".xml", "presentationml.slide+xml");
  }
  out += "</Types>";
  return out;
}

// `type` is a view of the suffix after kRelType, so its characters must outlive the Rel; the
// callers here pass string literals.
struct Rel {
  std::string id;
  std::string_view type;
  std::string target;
};

// Values go into the attributes unescaped, so ids and targets must hold no XML special characters.
// The ones built here are fixed names and numbers.
std::string relationships(const std::vector<Rel>& rels) {
  std::string out(kDeclaration);
  out += "<Relationships xmlns=\"";
  out += kRelNs;
  out += "\">";
  for (const auto& rel : rels) {
    out += "<Relationship Id=\"" + rel.id + "\" Type=\"" + std::string(kRelType) + std::string(rel.type) +
           "\" Target=\"" + rel.target + "\"/>";
  }
  out += "</Relationships>";
  return out;
}

// Ids run master, slides, theme: with n = 3 the master is rId1, the slides rId2 to rId4 and the
// theme rId5. presentation uses the same i + 1 for its slides, so change both together.
std::string presentation_rels(std::size_t n) {
  std::vector<Rel> rels{{"rId1", "slideMaster", "slideMasters/slideMaster1.xml"}};
  for (std::size_t i = 1; i <= n; ++i) {
    rels.push_back({"rId" + std::to_string(i + 1), "slide", "slides/slide" + std::to_string(i) + ".xml"});
  }
  rels.push_back({"rId" + std::to_string(n + 2), "theme", "theme/theme1.xml"});
  return relationships(rels);
}

std::string presentation(std::size_t n) {
  std::string out = pml_root("p:presentation");
  // Master and layout ids share a range that starts at 2147483648, above the slide ids. The master
  // takes the first and slide_master gives its layout the next.
  out += "<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst><p:sldIdLst>";
  for (std::size_t i = 1; i <= n; ++i) {
    // Slide ids must be at least 256 in PresentationML, hence 255 + i: the first slide has id 256
    // and rId2.
    out += "<p:sldId id=\"" + std::to_string(255 + i) + "\" r:id=\"rId" + std::to_string(i + 1) + "\"/>";
  }
  // Sizes are in EMU, 914400 to the inch: the slide is 13.33 by 7.5 inches, a 16:9 page.
  out +=
      "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>"
      "</p:presentation>";
  return out;
}

// The root group of each shape tree takes id 1, so shapes on a slide start at 2.
constexpr std::string_view kGroupProperties =
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>";

// The shape tree is empty; the master carries the colour mapping and the link to the layout. That
// rId1 is resolved in the master's own rels part, not in the presentation's.
std::string slide_master() {
  std::string out = pml_root("p:sldMaster");
  out += "<p:cSld><p:spTree>";
  out += kGroupProperties;
  out +=
      "</p:spTree></p:cSld>"
      "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
      "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
      "folHlink=\"folHlink\"/>"
      "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst></p:sldMaster>";
  return out;
}

// Holds no placeholder shapes to inherit from, so pptx_slide_xml has to give its shapes explicit
// positions and sizes.
std::string slide_layout() {
  std::string out = pml_root("p:sldLayout", " type=\"obj\" preserve=\"1\"");
  out += "<p:cSld name=\"标题和内容\"><p:spTree>";
  out += kGroupProperties;
  out += "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>";
  return out;
}

std::string theme() {
  std::string out(kDeclaration);
  out += "<a:theme xmlns:a=\"";
  out += kNsA;
  out += "\" name=\"zel\"><a:themeElements><a:clrScheme name=\"zel\">";
  out +=
      "<a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:dk1>"
      "<a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1>";
  // The schema fixes the order of the colour scheme: dk1 and lt1 above, then these ten as listed.
  // Each name becomes the element's tag.
  static constexpr std::pair<const char*, const char*> kColours[] = {
      {"dk2", "44546A"},     {"lt2", "E7E6E6"},     {"accent1", "4472C4"}, {"accent2", "ED7D31"},
      {"accent3", "A5A5A5"}, {"accent4", "FFC000"}, {"accent5", "5B9BD5"}, {"accent6", "70AD47"},
      {"hlink", "0563C1"},   {"folHlink", "954F72"}};
  for (const auto& [name, value] : kColours) {
    out += std::string("<a:") + name + "><a:srgbClr val=\"" + value + "\"/></a:" + name + ">";
  }
  // The fill, line, effect and background lists need at least three entries each, so none of the
  // repeated ones can go.
  out +=
      "</a:clrScheme><a:fontScheme name=\"zel\">"
      "<a:majorFont><a:latin typeface=\"Calibri Light\"/><a:ea typeface=\"\"/><a:cs "
      "typeface=\"\"/></a:majorFont>"
      "<a:minorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont>"
      "</a:fontScheme><a:fmtScheme name=\"zel\"><a:fillStyleLst>"
      "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>"
      "<a:solidFill><a:schemeClr val=\"phClr\"><a:tint val=\"60000\"/></a:schemeClr></a:solidFill>"
      "<a:solidFill><a:schemeClr val=\"phClr\"><a:shade val=\"80000\"/></a:schemeClr></a:solidFill>"
      "</a:fillStyleLst><a:lnStyleLst>"
      "<a:ln w=\"6350\"><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:ln>"
      "<a:ln w=\"12700\"><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:ln>"
      "<a:ln w=\"19050\"><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:ln>"
      "</a:lnStyleLst><a:effectStyleLst>"
      "<a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>"
      "<a:effectStyle><a:effectLst/></a:effectStyle>"
      "</a:effectStyleLst><a:bgFillStyleLst>"
      "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>"
      "<a:solidFill><a:schemeClr val=\"phClr\"><a:tint val=\"95000\"/></a:schemeClr></a:solidFill>"
      "<a:solidFill><a:schemeClr val=\"phClr\"><a:shade val=\"90000\"/></a:schemeClr></a:solidFill>"
      "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";
  return out;
}

// Takes what fits and skips the rest: an entry that is no object gives a blank slide, and a bullet
// that is no string is left out. With the bullets "x" and 5, just "x" is kept.
Slide slide_of(const Json& entry) {
  Slide slide;
  if (!entry.is_object()) return slide;
  if (const auto it = entry.find("title"); it != entry.end() && it->is_string()) {
    slide.title = it->get_ref<const std::string&>();
  }
  if (const auto it = entry.find("bullets"); it != entry.end() && it->is_array()) {
    for (const Json& bullet : *it) {
      if (bullet.is_string()) slide.bullets.emplace_back(bullet.get_ref<const std::string&>());
    }
  }
  return slide;
}

// Adds one member; the failure names it.
std::expected<void, std::string> zip_put_member(OfficeZipWriter& zip, std::string_view name,
                                                std::string bytes) {
  if (auto put = zip.put(name, std::move(bytes)); !put) {
    return std::unexpected(fill_text("zip 写 {} 失败: {}", name, put.error()));
  }
  return {};
}

// The JSON Schema of one slide, wrapped by office_writer_parameters. It asks for a title, but
// slide_of accepts a slide without one.
Json pptx_parameters() {
  Json string_type = Json::object();
  string_type["type"] = "string";
  Json bullets = Json::object();
  bullets["type"] = "array";
  bullets["items"] = string_type;
  Json slide_props = Json::object();
  slide_props["title"] = string_type;
  slide_props["bullets"] = std::move(bullets);
  Json slide = Json::object();
  slide["type"] = "object";
  slide["properties"] = std::move(slide_props);
  slide["required"] = Json::array({"title"});
  return office_writer_parameters(".pptx", "slides", std::move(slide));
}

}  // namespace agent::office::pptx_write_detail

namespace agent::office {

namespace pptx_write_d = pptx_write_detail;

// Input is taken as UTF-8 and walked by byte; bytes of other multi-byte characters fall to the
// default case and are copied unchanged. An "a", a 0x01 byte and a "b" come out as "ab".
std::string xml_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char ch = text[at];
    const auto c = static_cast<unsigned char>(ch);
    // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are no XML characters: dropped as the controls are.
    if (c == 0xEF && text.size() - at >= 3 && static_cast<unsigned char>(text[at + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xBE) {
      // Skips two bytes here and the third by the loop's own step. The length test above keeps the
      // look-ahead inside the text, and the mask 0xFE lets BE and BF match alike.
      at += 2;
      continue;
    }
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        // Bytes below 0x20 are whole characters in UTF-8; all but tab, LF and CR are dropped.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out += ch;
    }
  }
  return out;
}

// Writes one slide with a title shape (id 2) and a content shape (id 3). Slide text enters only
// through xml_escape_text; the rest is fixed.
std::string pptx_slide_xml(const Slide& slide) {
  std::string out = pptx_write_d::pml_root("p:sld");
  out += "<p:cSld><p:spTree>";
  out += pptx_write_d::kGroupProperties;
  // Left offset 838200 plus width 10515600 is 11353800, which leaves the same 838200 free on the
  // right of the 12192000 slide. The title ends at 621615 + 1325563 = 1947178, above the content's
  // top at 2139885.
  out +=
      "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Title\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr>"
      "<p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr>"
      "<p:spPr><a:xfrm><a:off x=\"838200\" y=\"621615\"/><a:ext cx=\"10515600\" "
      "cy=\"1325563\"/></a:xfrm></p:spPr>"
      "<p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang=\"zh-CN\" sz=\"3200\" b=\"1\"/><a:t>";
  out += xml_escape_text(slide.title);
  out +=
      "</a:t></a:r></a:p></p:txBody></p:sp>"
      "<p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"Content\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr>"
      "<p:nvPr><p:ph type=\"body\" idx=\"1\"/></p:nvPr></p:nvSpPr>"
      "<p:spPr><a:xfrm><a:off x=\"838200\" y=\"2139885\"/><a:ext cx=\"10515600\" "
      "cy=\"4191000\"/></a:xfrm></p:spPr>"
      "<p:txBody><a:bodyPr/><a:lstStyle/>";
  // A text body needs at least one paragraph, so a slide without bullets gets an empty one.
  if (slide.bullets.empty()) {
    out += "<a:p><a:endParaRPr lang=\"zh-CN\"/></a:p>";
  }
  for (const auto bullet : slide.bullets) {
    // The negative indent cancels the left margin for the first line: the bullet sits at 0 and the
    // text, wrapped lines too, at 342900. sz counts hundredths of a point, so 1600 is 16 pt.
    out +=
        "<a:p><a:pPr marL=\"342900\" indent=\"-342900\"><a:buFont typeface=\"Arial\" "
        "panose=\"020B0604020202020204\" "
        "pitchFamily=\"34\" charset=\"0\"/><a:buChar char=\"\u2022\"/></a:pPr>"
        "<a:r><a:rPr lang=\"zh-CN\" sz=\"1600\"/><a:t>";
    out += xml_escape_text(bullet);
    out += "</a:t></a:r></a:p>";
  }
  out += "</p:txBody></p:sp></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
  return out;
}

namespace pptx_write_detail {

// The value's shape, judged before anything is built.
std::optional<std::string> slides_shape_refusal(const base::Json& slides) {
  // The array test comes first, so the later ones deal only with a list. Entries are not looked at
  // here; slide_of copes with odd ones.
  if (!slides.is_array()) return "slides 必须是数组 [{title, bullets}]";
  if (slides.empty()) return "slides 不能为空（至少一页）";
  if (slides.size() > kPptxMaxSlides) return "slides 最多 100 页";
  return std::nullopt;
}

}  // namespace pptx_write_detail

// A put that fails ends the work at once with the name of its part; only the last step touches
// `path`.
std::expected<void, std::string> pptx_package_write(const std::filesystem::path& path,
                                                    const base::Json& slides) {
  if (auto refused = pptx_write_d::slides_shape_refusal(slides)) return std::unexpected(std::move(*refused));
  const std::size_t n = slides.size();

  // The archive is built whole in memory, so nothing touches the disk before it is complete.
  OfficeZipWriter zip;
  auto put = [&zip](std::string_view name, std::string bytes) {
    return pptx_write_d::zip_put_member(zip, name, std::move(bytes));
  };
  using Rel = pptx_write_d::Rel;
  if (auto r = put("[Content_Types].xml", pptx_write_d::content_types(n)); !r) return r;
  if (auto r = put("_rels/.rels",
                   pptx_write_d::relationships({Rel{"rId1", "officeDocument", "ppt/presentation.xml"}}));
      !r)
    return r;
  if (auto r = put("ppt/presentation.xml", pptx_write_d::presentation(n)); !r) return r;
  if (auto r = put("ppt/_rels/presentation.xml.rels", pptx_write_d::presentation_rels(n)); !r) return r;
  if (auto r = put("ppt/slideMasters/slideMaster1.xml", pptx_write_d::slide_master()); !r) return r;
  if (auto r =
          put("ppt/slideMasters/_rels/slideMaster1.xml.rels",
              pptx_write_d::relationships({Rel{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                                           Rel{"rId2", "theme", "../theme/theme1.xml"}}));
      !r)
    return r;
  if (auto r = put("ppt/slideLayouts/slideLayout1.xml", pptx_write_d::slide_layout()); !r) return r;
  if (auto r =
          put("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
              pptx_write_d::relationships({Rel{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}}));
      !r)
    return r;
  if (auto r = put("ppt/theme/theme1.xml", pptx_write_d::theme()); !r) return r;
  // Built once: each slide needs its own rels part, but all point to the one layout, so the bytes
  // are the same.
  const std::string slide_rels =
      pptx_write_d::relationships({Rel{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"}});
  // Part names count from 1 and the JSON from 0: slide1.xml comes from slides[0]. content_types
  // and presentation_rels must list the same names.
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string number = std::to_string(i);
    if (auto r =
            put("ppt/slides/slide" + number + ".xml", pptx_slide_xml(pptx_write_d::slide_of(slides[i - 1])));
        !r)
      return r;
    if (auto r = put("ppt/slides/_rels/slide" + number + ".xml.rels", slide_rels); !r) return r;
  }
  auto bytes = zip.finish();
  if (!bytes) return std::unexpected("zip 收尾失败: " + bytes.error());

  if (auto stored = write_office_file_atomic(path, base::as_bytes(*bytes)); !stored) {
    const std::string text = base::os_error_text(stored.error().code);
    switch (stored.error().step) {
      case base::ReplaceStep::Create:
        return std::unexpected("创建文件失败: " + text);
      case base::ReplaceStep::Write:
        return std::unexpected("zip 收尾失败: " + text);  // the archive's bytes
      case base::ReplaceStep::Rename:
        return std::unexpected("保存失败: " + text);
    }
  }
  return {};
}

ToolSpec pptx_write_schema() {
  return office_writer_spec(kPptxWriteName, kPptxWriteDescription, pptx_write_d::pptx_parameters());
}

// Gives the answer a run would give for bad arguments or a bad list, and nullopt when these checks
// pass. It takes no write pass and stores nothing, so a run can still fail afterwards.
std::optional<ToolOutput> pptx_write_refusal(const base::Json& args,
                                             const std::vector<std::filesystem::path>& workspace_roots) {
  auto named = office_writer_args("pptx_write", "slides", args, workspace_roots);
  if (!named) return std::move(named.error());
  if (auto refused = pptx_write_d::slides_shape_refusal(*named->content))
    return office_error_result("pptx_write: " + *refused);
  return std::nullopt;
}

ToolOutput pptx_write_run(const base::Json& args, const std::vector<std::filesystem::path>& workspace_roots) {
  using base::Json;
  auto named = office_writer_args("pptx_write", "slides", args, workspace_roots);
  if (!named) return std::move(named.error());
  // Not into a git directory while a git call judges or reads it.
  auto pass = repo_write_pass({named->target});
  // `pass` stays in scope until the function returns, so it also covers the write.
  if (!pass) return office_error_result("pptx_write: " + pass.error());
  const std::filesystem::path* resolved = &named->target;
  const Json* slides = named->content;
  // Repeats the shape check of pptx_write_refusal, so a run does not depend on that having been
  // called.
  if (auto written = pptx_package_write(*resolved, *slides); !written) {
    return office_error_result("pptx_write: " + written.error());
  }
  ToolOutput out;
  out.value = Json::object();
  out.value["path"] = office_path_text(*resolved);
  out.value["slides"] = slides->size();
  out.value["ok"] = true;
  out.value["note"] = kPptxWriteNote;
  return out;
}

}  // namespace agent::office
