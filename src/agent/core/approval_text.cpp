#include "agent/core/approval_text.hpp"

#include <filesystem>
#include <vector>

#include "agent/core/text_measure.hpp"
#include "base/text_filters.hpp"

namespace agent {

namespace approval_text_detail {

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Runs of spaces as one space: padding cannot push the rest of a command past the cut.
std::string collapse_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

// The call's text as the summary's head reads it: a lone member as its value's text, else the
// arguments' compact JSON.
std::string call_text(const ToolCall& call) {
  if (call.input.is_object() && call.input.size() <= 1)
    return call.input.empty() ? std::string() : output_text(call.input.begin().value());
  return compact(call.input);
}

// The whole of the call's arguments, a member a line ("name: value", a text member as its text).
std::string whole_text(const ToolCall& call) {
  if (!call.input.is_object() || call.input.size() <= 1) return call_text(call);
  std::string out;
  for (const auto& [name, value] : call.input.items()) {
    if (!out.empty()) out += "\n";
    out += name + ": " + (value.is_string() ? value.get<std::string>() : compact(value));
  }
  return out;
}

bool is_path_member(std::string_view name) {
  static constexpr std::string_view kNames[] = {"path",   "file",   "file_path", "dir",  "cwd",
                                                "target", "dest",   "source",    "from", "to",
                                                "output", "folder", "directory"};
  for (const std::string_view known : kNames)
    if (name == known) return true;
  return false;
}

// "（路径解析为：…）" for each path member whose spelling ("./", "../", doubled slashes) hides where
// it leads.
std::string resolved_paths(const ToolCall& call) {
  if (!call.input.is_object()) return {};
  std::string out;
  for (const auto& [name, value] : call.input.items()) {
    if (!is_path_member(name) || !value.is_string()) continue;
    const std::string& raw = value.get_ref<const std::string&>();
    if (raw.empty()) continue;
    std::string normal = std::filesystem::path(raw).lexically_normal().string();
    if (normal.size() > 1 && normal.back() == '/' && raw.back() != '/') normal.pop_back();
    if (normal == raw) continue;
    out += "（" + name + " 解析为：" + approval_head(normal) + "）";
  }
  return out;
}

// "（补丁涉及：新增 a；修改 b）" for a patch member: every file it adds, changes, deletes or moves,
// wherever the cut falls.
std::string patch_files(const ToolCall& call) {
  if (!call.input.is_object()) return {};
  static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {{"*** Add File: ", "新增 "},
                                                                             {"*** Update File: ", "修改 "},
                                                                             {"*** Delete File: ", "删除 "},
                                                                             {"*** Move to: ", "移到 "}};
  std::vector<std::string> files;
  for (const auto& [name, value] : call.input.items()) {
    if (!value.is_string()) continue;
    std::string_view rest = value.get_ref<const std::string&>();
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      for (const auto& [mark, word] : kMarks)
        if (line.starts_with(mark))
          files.push_back(std::string(word) + approval_head(line.substr(mark.size())));
    }
  }
  if (files.empty()) return {};
  std::string out = "（补丁涉及：";
  for (std::size_t i = 0; i < files.size(); ++i) out += (i ? "；" : "") + files[i];
  return out + "）";
}

}  // namespace approval_text_detail

std::string approval_head(std::string_view whole) {
  using namespace approval_text_detail;
  std::string head = collapse_blanks(base::show_unseen_chars(whole));
  if (count_chars(head) <= kApprovalSummaryChars) return head;
  return std::string(first_chars(head, kApprovalSummaryChars)) + "…（已截断：全文共 " +
         std::to_string(count_chars(whole)) + " 字符，请展开“显示全部”查看）";
}

ApprovalTexts approval_texts(const ToolCall& call) {
  using namespace approval_text_detail;
  const std::string text = call_text(call);
  ApprovalTexts out;
  out.summary = approval_head(text) + resolved_paths(call) + patch_files(call);
  const std::string whole = whole_text(call);
  out.full = base::show_unseen_chars(whole, true);
  // Nothing beside a summary that shows the whole of a one-line text.
  if (approval_head(text) == base::show_unseen_chars(text) && text.find('\n') == std::string::npos)
    out.full.clear();
  return out;
}

}  // namespace agent
