// The pptx_write tool's work: an outline of slides (a title and bullet points each) becomes a
// minimal 16:9 presentation package with one master, one "标题和内容" layout and one theme,
// stored through a temporary file and a rename. Every part is fixed text apart from the slides,
// so the same outline always gives the same bytes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/tool_definition.hpp"
#include "base/json_fwd.hpp"

namespace agent::office {

inline constexpr std::size_t kPptxMaxSlides = 100;

inline constexpr const char* kPptxWriteName = "pptx_write";
inline constexpr const char* kPptxWriteDescription =
    "生成 PPT(.pptx)：给 slides=[{title, bullets:[要点,...]}]，每页标题+要点列表（标题+正文版式）。";
inline constexpr const char* kPptxWriteNote = "标题+要点版式；可用 Office/WPS 打开后进一步美化";

// One entry of "slides" as written: the title when it is a string, the string bullets in order.
struct Slide {
  std::string_view title;
  std::vector<std::string_view> bullets;
};

// The tool's definition: parameters, "path" as the written path, capability "fs:write".
ToolSpec pptx_write_schema();

// One call with the model's arguments; relative paths resolve against the first root.
ToolOutput pptx_write_run(const base::Json& args, const std::vector<std::filesystem::path>& workspace_roots);

// The call's arguments as read before anything is written (the path and the shape of "slides"), or
// the tool's refusal.
std::optional<ToolOutput> pptx_write_refusal(const base::Json& args,
                                             const std::vector<std::filesystem::path>& workspace_roots);

// Checks the "slides" value, builds the package and stores it at `path`; the failure is the text
// that follows "pptx_write: ".
std::expected<void, std::string> pptx_package_write(const std::filesystem::path& path,
                                                    const base::Json& slides);

// The XML part of one slide.
std::string pptx_slide_xml(const Slide& slide);

// Text escaped for XML character content: the five markup characters as entities, the control
// characters XML cannot carry dropped (tab, line feed and carriage return stay), and U+FFFE and
// U+FFFF dropped as well.
std::string xml_escape_text(std::string_view text);

}  // namespace agent::office
