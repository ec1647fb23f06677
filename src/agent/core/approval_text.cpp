#include "agent/core/approval_text.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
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

// The blanks narrower than a space: the three-, four- and six-per-em spaces, the punctuation, thin
// and hair spaces, the narrow no-break space and the medium mathematical space.
bool is_narrow_blank(char32_t c) {
  return (c >= 0x2004 && c <= 0x2006) || (c >= 0x2008 && c <= 0x200A) || c == 0x202F || c == 0x205F;
}

// A word of a command line as a shell reads it back: as it stands when it holds nothing a shell
// would split or expand (ASCII letters, digits and a few marks), else in double quotes with the quote, `\`,
// `$` and "`" escaped.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 &&
           (std::isalnum(u) != 0 || std::string_view("_@%+=:,./-^").find(c) != std::string_view::npos);
  });
  if (plain) return word;
  std::string out = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool only_members(const Json& input, std::initializer_list<std::string_view> names) {
  for (const auto& [name, value] : input.items())
    if (std::ranges::find(names, std::string_view(name)) == names.end()) return false;
  return true;
}

// The call as it runs, for the tools whose arguments make one: git's command line, fs_write's file
// and size. None when the arguments are not of the tool's shape.
std::optional<std::string> run_text(const ToolCall& call) {
  const Json& in = call.input;
  if (!in.is_object()) return std::nullopt;
  if (call.name == "git" && only_members(in, {"subcommand", "args", "timeout_ms"})) {
    const auto sub = in.find("subcommand");
    if (sub == in.end() || !sub->is_string()) return std::nullopt;
    std::string line = "git " + shell_word(sub->get<std::string>());
    if (const auto args = in.find("args"); args != in.end()) {
      if (!args->is_array()) return std::nullopt;
      for (const Json& arg : *args) {
        if (!arg.is_string()) return std::nullopt;
        line += " " + shell_word(arg.get<std::string>());
      }
    }
    return line;
  }
  if (call.name == "fs_write" && only_members(in, {"path", "content"})) {
    const auto path = in.find("path");
    const auto content = in.find("content");
    if (path == in.end() || content == in.end() || !path->is_string() || !content->is_string())
      return std::nullopt;
    return "写入 " + path->get<std::string>() + "（" +
           std::to_string(content->get_ref<const std::string&>().size()) + " 字节）";
  }
  return std::nullopt;
}

// The call's text as the summary's head reads it: a lone member as its value's text, else the
// arguments' compact JSON.
std::string call_text(const ToolCall& call) {
  if (auto line = run_text(call)) return *std::move(line);
  if (call.input.is_object() && call.input.size() <= 1)
    return call.input.empty() ? std::string() : output_text(call.input.begin().value());
  return compact(call.input);
}

// The whole of the call's arguments, a member a line ("name: value", a text member as its text).
std::string whole_text(const ToolCall& call) {
  if (!call.input.is_object() || (call.input.size() <= 1 && !run_text(call))) return call_text(call);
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

// Where a path leads when its spelling ("./", "../", doubled slashes, a link on the way) hides it;
// empty when it leads where it reads. A relative path is walked from the turn's root, as the tools
// join it, and named whole: absolute, or "工作区外：/…" when it leaves the root.
std::string resolved_place(const std::string& raw, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path given(raw);
  if (given.is_absolute() || root.empty()) {
    const std::string walked = walked_text(raw);
    return walked != raw ? walked : std::string();
  }
  std::error_code failed;
  fs::path base = fs::weakly_canonical(root, failed);
  if (failed) base = root.lexically_normal();
  const fs::path normal = given.lexically_normal();
  const std::string walked = walked_text((root / given).string());
  std::string plain = (base / normal).lexically_normal().string();
  if (plain.size() > 1 && plain.back() == '/' && raw.back() != '/') plain.pop_back();
  const fs::path relative = fs::path(walked).lexically_relative(base);
  const bool inside = !relative.empty() && *relative.begin() != "..";
  if (inside && normal.string() == raw && walked == plain) return {};
  return inside ? walked : "工作区外：" + walked;
}

// "（path 解析为：…）" for each path member whose spelling hides where it leads; "（path 为链接，指向：…）"
// when its last name is a link.
base::MarkedText resolved_paths(const ToolCall& call, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  base::MarkedText out;
  if (!call.input.is_object()) return out;
  for (const auto& [name, value] : call.input.items()) {
    if (!is_path_member(name) || !value.is_string()) continue;
    const std::string& raw = value.get_ref<const std::string&>();
    if (raw.empty() || raw.find('\0') != std::string::npos) continue;
    const std::string walked = walked_text(raw);
    if (const std::string place = resolved_place(raw, root); !place.empty()) {
      out.note("（" + name + " 解析为：");
      out.append(approval_head_marked(place));
      out.note("）");
    }
    // A relative path's last name is looked at where it lands from the root.
    const bool absolute = fs::path(raw).is_absolute();
    const std::string landed = absolute       ? walked
                               : root.empty() ? std::string()
                                              : walked_text((root / raw).string());
    std::error_code failed;
    if (!landed.empty() && fs::is_symlink(fs::symlink_status(landed, failed))) {
      const fs::path target = fs::weakly_canonical(landed, failed);
      if (!failed) {
        out.note("（" + name + " 为链接，指向：");
        out.append(approval_head_marked(target.string()));
        out.note("）");
      }
    }
  }
  return out;
}

// "（补丁涉及：新增 a；修改 b）" for a patch member: every file it adds, changes, deletes or moves,
// wherever the cut falls.
base::MarkedText patch_files(const ToolCall& call, const std::filesystem::path& root) {
  base::MarkedText out;
  if (!call.input.is_object()) return out;
  static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {{"*** Add File: ", "新增 "},
                                                                             {"*** Update File: ", "修改 "},
                                                                             {"*** Delete File: ", "删除 "},
                                                                             {"*** Move to: ", "移到 "}};
  std::size_t files = 0;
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
        const std::string file(base::trim_unicode_space(line.substr(mark.size())));
        out.note(std::string(files++ ? "；" : "（补丁涉及：") + std::string(word));
        out.append(approval_head_marked(line.substr(mark.size())));
        if (!file.empty() && file.find('\0') == std::string::npos) {
          if (const std::string place = resolved_place(file, root); !place.empty()) {
            out.note("（解析为：");
            out.append(approval_head_marked(place));
            out.note("）");
          }
        }
      }
    }
  }
  if (files) out.note("）");
  return out;
}

// Each run of blanks as its first blank (a space when one is among them and the first is narrower),
// each run of one code as the code
// and its count
// ("<U+200B>×30"), each run that mixes characters that show nothing (zero-width characters, the
// word joiner, the byte-order mark, the Hangul filler, the braille blank, tabs, blanks of any kind)
// as "<不可见字符×N>" ("<不可见字符×N，含空白>" when a blank or a tab is among them: `a<U+200B> /`
// is two words where `a<U+200B><U+2060>/` is one): neither padding nor a character drawn as its
// eight-character code, however they alternate, can push the rest of a command past the cut.
class HeadDrawer {
 public:
  explicit HeadDrawer(base::MarkedText& out) : out_(out) {}

  void take(std::string_view bytes, std::string_view code, char32_t c) {
    const bool blank = code.empty() && is_blank(c);
    const bool blank_like = blank || (!code.empty() && base::is_blank_like_code(c));
    if (code.empty() && !blank) {
      flush();
      out_.plain(bytes);
      return;
    }
    if (count_ > 0 && blank_like == blank_like_ &&
        (blank_like || code == code_)) {  // a run of one code, or of what shows nothing
      // A run of blanks is drawn as its first one, or as a space when one is among them and the
      // first is narrower: a hair space before it would hide that the words part.
      if (all_blank_ && blank && c == ' ' && is_narrow_blank(first_c_)) first_ = " ";
      ++count_;
      all_blank_ = all_blank_ && blank;
      holds_blank_ = holds_blank_ || blank || c == '\t';
      one_code_ = one_code_ && !blank && code == code_;
      return;
    }
    flush();
    count_ = 1;
    blank_like_ = blank_like;
    all_blank_ = blank;
    holds_blank_ = blank || c == '\t';
    one_code_ = !blank;
    code_ = code;
    first_ = blank ? std::string(bytes) : std::string(code);
    first_c_ = c;
  }

  void flush() {
    if (count_ == 0) return;
    if (count_ > 1) folded_ = true;
    if (all_blank_)
      out_.plain(first_);
    else if (one_code_)
      out_.code(count_ > 1 ? code_ + "×" + std::to_string(count_) : code_);
    else
      out_.code("<不可见字符×" + std::to_string(count_) + (holds_blank_ ? "，含空白>" : ">"));
    count_ = 0;
  }

  bool folded() const { return folded_; }

 private:
  base::MarkedText& out_;
  std::size_t count_ = 0;  // characters of the run being gathered
  bool blank_like_ = false;
  bool all_blank_ = false;
  bool holds_blank_ = false;  // a blank or a tab: the run may part two words
  bool one_code_ = false;
  bool folded_ = false;
  std::string code_;
  std::string first_;
  char32_t first_c_ = 0;
};

// The whole text kept to kApprovalFullChars characters, saying so: a call of megabytes of invisible
// characters draws each as its code and would otherwise grow the card, the event and the stored
// log many times over. A code the cut falls in goes whole.
// The byte of `text` at which its `unit`-th UTF-16 unit begins.
std::size_t byte_of_unit(std::string_view text, std::size_t unit) {
  std::size_t units = 0, bytes = 0;
  while (bytes < text.size() && units < unit) {
    const unsigned char lead = static_cast<unsigned char>(text[bytes]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    units += len == 4 ? 2 : 1;
    bytes += len;
  }
  return std::min(bytes, text.size());
}

void bound_full(base::MarkedText& drawn) {
  if (drawn.chars <= kApprovalFullChars) return;
  drawn.keep_first(kApprovalFullChars);
  if (!drawn.marks.empty() && drawn.marks.back().end == drawn.units && !drawn.marks.back().note) {
    const std::size_t at = byte_of_unit(drawn.text, drawn.marks.back().start);
    const std::string_view piece = std::string_view(drawn.text).substr(at);
    if (piece.empty() || (piece.back() != '>' && (piece.back() < '0' || piece.back() > '9'))) {
      // A code the cut fell in goes, those whole before it in the same run stay.
      const std::size_t whole = piece.rfind('>');
      base::MarkedText kept;
      kept.plain(std::string_view(drawn.text).substr(0, at));
      kept.marks.assign(drawn.marks.begin(), drawn.marks.end() - 1);
      if (whole != std::string_view::npos) kept.code(piece.substr(0, whole + 1));
      drawn = std::move(kept);
    }
  }
  drawn.note("\n…（全文过长，仅保留前 " + std::to_string(drawn.chars) + " 字符）");
}

}  // namespace approval_text_detail

void bound_card_text(base::MarkedText& drawn) { approval_text_detail::bound_full(drawn); }

base::MarkedText approval_head_marked(std::string_view whole, bool* exact) {
  using namespace approval_text_detail;
  base::MarkedText head;
  HeadDrawer drawer(head);
  // Drawn until the head has more characters than it shows: the rest of a long text is only
  // counted.
  base::walk_unseen_chars(whole, false, [&](std::string_view bytes, std::string_view code, char32_t c) {
    drawer.take(bytes, code, c);
    return head.chars <= kApprovalSummaryChars;
  });
  drawer.flush();
  const bool cut = head.chars > kApprovalSummaryChars;
  if (exact) *exact = !cut && !drawer.folded();
  if (!cut) return head;
  head.keep_first(kApprovalSummaryChars);
  head.note("…（已截断：全文共 " + std::to_string(count_chars(whole)) + " 字符，请展开“显示全部”查看）");
  return head;
}

std::string approval_head(std::string_view whole) { return approval_head_marked(whole).text; }

ApprovalTexts approval_texts(const ToolCall& call, const std::filesystem::path& root) {
  using namespace approval_text_detail;
  const std::string text = call_text(call);
  ApprovalTexts out;
  bool exact = false;
  base::MarkedText summary = approval_head_marked(text, &exact);
  if (base::mixes_scripts(text)) summary.note("（混用多种文字，可能是仿冒）");
  summary.append(resolved_paths(call, root));
  summary.append(patch_files(call, root));
  out.summary = std::move(summary.text);
  out.summary_marks = std::move(summary.marks);
  // Nothing beside a summary that shows the whole of a one-line text; a call drawn as it runs keeps
  // its arguments beside it (a file's content, how a word was quoted).
  if (exact && text.find('\n') == std::string::npos && !run_text(call)) return out;
  const bool one_member = (!call.input.is_object() || call.input.size() <= 1) && !run_text(call);
  base::MarkedText full = base::show_unseen_marked(one_member ? text : whole_text(call), true);
  bound_full(full);
  out.full = std::move(full.text);
  out.full_marks = std::move(full.marks);
  return out;
}

}  // namespace agent
