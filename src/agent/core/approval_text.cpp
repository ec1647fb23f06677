#include "agent/core/approval_text.hpp"

#include <filesystem>
#include <vector>

#include "agent/core/text_measure.hpp"
#include "base/text_filters.hpp"
#include "base/utf8.hpp"

namespace agent {

std::string walked_path(const std::string& raw) {
  namespace fs = std::filesystem;
  const fs::path path(raw);
  std::string normal = path.lexically_normal().string();
  if (!path.is_absolute()) return normal;
  fs::path parent = path.parent_path();
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    parent = path;
    name.clear();
  }
  std::error_code failed;
  const fs::path real = fs::weakly_canonical(parent, failed);
  if (failed) return normal;
  return (name.empty() ? real : real / name).string();
}

namespace approval_text_detail {

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The space separators: the space, the no-break space, the Ogham space mark, the en and em spaces
// and their kin, the narrow no-break space, the medium mathematical space and the ideographic
// space. Tabs and line breaks are drawn as their codes before the collapse.
bool is_blank(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Each run of blanks as its first blank: padding of any kind of space cannot push the rest of a
// command past the cut.
std::string collapse_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto [c, len] = base::utf8_detail::decode_at(text, pos);
    if (len == 0) len = 1;
    const bool blank = is_blank(c);
    if (!(blank && after_blank)) out.append(text.substr(pos, len));
    after_blank = blank;
    pos += len;
  }
  return out;
}

// Each run of one drawn code as the code and its count, "<U+200B>×30": a character drawn as its code
// takes eight of the head's characters, and a run of them cannot push the rest past the cut.
std::string count_repeated_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text[pos] == '<' ? text.find('>', pos) : std::string_view::npos;
    const bool is_code = end != std::string_view::npos && text.substr(pos, 3) == "<U+" && end - pos <= 9;
    if (!is_code) {
      out.push_back(text[pos++]);
      continue;
    }
    const std::string_view code = text.substr(pos, end + 1 - pos);
    std::size_t count = 0;
    while (text.substr(pos, code.size()) == code) {
      pos += code.size();
      ++count;
    }
    out += code;
    if (count > 1) out += "×" + std::to_string(count);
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
  static constexpr std::string_view kNames[] = {"path",   "file",   "file_path", "dir",    "cwd",
                                                "target", "dest",   "source",    "from",   "to",
                                                "output", "folder", "directory", "save_as"};
  for (const std::string_view known : kNames)
    if (name == known) return true;
  return false;
}

// walked_path without the slash it may end with that the text did not.
std::string walked_text(const std::string& raw) {
  std::string walked = walked_path(raw);
  if (walked.size() > 1 && walked.back() == '/' && !raw.empty() && raw.back() != '/') walked.pop_back();
  return walked;
}

// "（path 解析为：…）" for each path member whose spelling ("./", "../", doubled slashes, a link on
// the way) hides where it leads; "（path 为链接，指向：…）" when its last name is a link.
std::string resolved_paths(const ToolCall& call) {
  namespace fs = std::filesystem;
  if (!call.input.is_object()) return {};
  std::string out;
  for (const auto& [name, value] : call.input.items()) {
    if (!is_path_member(name) || !value.is_string()) continue;
    const std::string& raw = value.get_ref<const std::string&>();
    if (raw.empty() || raw.find('\0') != std::string::npos) continue;
    const std::string walked = walked_text(raw);
    if (walked != raw) out += "（" + name + " 解析为：" + approval_head(walked) + "）";
    std::error_code failed;
    if (fs::path(raw).is_absolute() && fs::is_symlink(fs::symlink_status(walked, failed))) {
      const fs::path target = fs::weakly_canonical(walked, failed);
      if (!failed) out += "（" + name + " 为链接，指向：" + approval_head(target.string()) + "）";
    }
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
      for (const auto& [mark, word] : kMarks) {
        if (!line.starts_with(mark)) continue;
        // The name as the patch reads it (blanks at either end trimmed), and where it leads when
        // its spelling says otherwise: padding cannot push the file past its cut.
        const std::string name(base::trim_unicode_space(line.substr(mark.size())));
        std::string file = std::string(word) + approval_head(line.substr(mark.size()));
        if (!name.empty() && name.find('\0') == std::string::npos) {
          const std::string walked = walked_text(name);
          if (walked != name) file += "（解析为：" + approval_head(walked) + "）";
        }
        files.push_back(std::move(file));
      }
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
  std::string head = count_repeated_codes(collapse_blanks(base::show_unseen_chars(whole)));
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
