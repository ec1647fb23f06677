/*
 * Builds the memory part of a system prompt from the data root, the memory configuration and a
 * project's MEMORY.md. Control enters at workspace_memory_prompt, which gives an empty text unless
 * root, configuration and workspace all allow the memory, then writes the protocol section and
 * appends what memory_index_for_prompt leaves of the index. That function strips first and
 * measures afterwards, so its limits apply to what the model would read and not to the raw file.
 * The helpers keep no state and mostly work on views into the caller's text.
 */
#include "agent/app/memory/memory_index.hpp"

#include <vector>

#include "agent/app/memory/memory_config.hpp"
#include "agent/app/memory/memory_store.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace memory_index_detail {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The views point into `text`, which must outlive them. There is always at least one line: ""
// gives one empty line, and "a\r\nb\n" gives "a", "b" and "". drop_front_matter relies on this
// when it takes the first line unchecked.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (true) {
    const auto end = text.find('\n', from);
    std::string_view line =
        text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// The text after a leading front-matter block, or the text itself without a closed block.
std::string drop_front_matter(std::string_view text) {
  const auto lines = split_lines(text);
  // Only the very first line can open a block; after a blank line the same fence is ordinary text.
  if (base::trim_unicode_space(lines.front()) != "---") return std::string(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Rejoining the split lines also turns CR LF into LF, which the other two returns do not. A
    // closing fence on the last line leaves an empty text.
    if (base::trim_unicode_space(lines[i]) == "---") return join_lines(lines, i + 1, lines.size());
  }
  return std::string(text);
}

std::string drop_comments(std::string_view text) {
  if (text.find("<!--") == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t from = 0;
  while (true) {
    const auto open = text.find("<!--", from);
    if (open == std::string_view::npos) {
      out += text.substr(from);
      break;
    }
    out += text.substr(from, open - from);
    // The search starts at the opener itself, so "<!-->" already counts as a closed comment. In
    // "a<!--x-->b" the opener is at 1 and the closer at 6; copying resumes at 9 and gives "ab".
    const auto close = text.find("-->", open);
    if (close == std::string_view::npos) break;
    from = close + 3;
  }
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes of "é"
  // add one.
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The first `limit` characters.
std::string_view take_chars(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops in front of the first character past the limit, after all bytes of the last one
      // kept, so no sequence is split: "éa" with limit 1 gives the two bytes of "é".
      if (seen == limit) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace memory_index_detail

std::optional<std::string> memory_index_for_prompt(std::string_view text) {
  namespace d = memory_index_detail;
  if (text.starts_with(d::kBom)) text.remove_prefix(d::kBom.size());
  // The front matter goes first, so that an unclosed "<!--" inside it cannot swallow the body.
  const std::string without_comments = d::drop_comments(d::drop_front_matter(text));
  const std::string_view trimmed = base::trim_unicode_space(without_comments);
  if (trimmed.empty()) return std::nullopt;
  const auto lines = d::split_lines(trimmed);
  const std::size_t line_count = lines.size();
  const std::size_t char_count = d::count_chars(trimmed);
  if (line_count <= kMemoryIndexMaxLines && char_count <= kMemoryIndexMaxChars) return std::string(trimmed);
  // Lines are cut on the text as it stands (a CR before an LF stays).
  std::string kept(trimmed);
  if (line_count > kMemoryIndexMaxLines) {
    std::size_t at = 0;
    // More than the maximum of lines means at least that many LFs, so find cannot fail here. With
    // a maximum of 2, "a\nb\nc" moves `at` to 2, then 4, and the resize to 3 leaves "a\nb" without
    // its last LF.
    for (std::size_t i = 0; i < kMemoryIndexMaxLines; ++i) at = kept.find('\n', at) + 1;
    kept.resize(at - 1);
  }
  kept = std::string(d::take_chars(kept, kMemoryIndexMaxChars));
  std::string reason;
  // Both counts come from before the cut, so the warning gives the full size: 250 lines with 30000
  // characters names both, even if the line cut alone brought the text under the character limit.
  const bool too_many_lines = line_count > kMemoryIndexMaxLines;
  const bool too_many_chars = char_count > kMemoryIndexMaxChars;
  if (too_many_lines && too_many_chars) {
    reason = std::to_string(line_count) + " lines and " + std::to_string(char_count) + " chars";
  } else if (too_many_lines) {
    reason = std::to_string(line_count) + " lines (limit: " + std::to_string(kMemoryIndexMaxLines) + ")";
  } else {
    reason = std::to_string(char_count) + " chars (limit: " + std::to_string(kMemoryIndexMaxChars) +
             ") — index entries are too long";
  }
  // The warning comes on top of the limits; the result may be longer than the character maximum.
  return kept + "\n\n> WARNING: MEMORY.md is " + reason +
         ". Only part of it was loaded. Keep index entries to one line under ~200 chars; move detail into "
         "topic files.";
}

std::string memory_prompt_section(std::string_view dir) {
  std::string out;
  out += "\n\n# memory\n";
  out +=
      "以下是你的持久记忆（Project "
      "Memory）系统，跨会话保存关于当前工作区的长期事实。请在回答时遵循，并按下述协议读写。\n";
  out += "\n";
  out += "记忆根目录：`" + std::string(dir) + "`\n";
  out +=
      "- 每条耐久事实 = 该目录下一个小写语义名 `.md` 文件（3–4 个描述词，不带 type "
      "前缀，一个文件只存一个事实）。\n";
  // rebuild_memory_index writes pointer lines of this same shape; keep the two in step.
  out +=
      "- `MEMORY.md` 是短索引、不带 frontmatter；每写入一个事实文件后同步一行指针：`- [标题](文件名.md) — "
      "一句话钩子`。\n";
  out +=
      "- 事实文件 frontmatter "
      "**逐字照抄下方模板**（只填三个占位值，不增删字段、不改层级），其后空一行写正文：\n";
  out += "\n";
  out += "```\n";
  out += "---\n";
  out += "name: <小写短横线名>\n";
  out += "description: <一句话描述>\n";
  out += "metadata:\n";
  out += "  node_type: memory\n";
  out += "  type: <user|feedback|project|reference>\n";
  out += "---\n";
  out += "```\n";
  out += "\n";
  out += "- `origin_session_id` 由系统自动补齐，无需写入。\n";
  out += "\n";
  out += "`metadata.type` 四类：\n";
  out += "- `user`：用户角色、背景、职责、目标或稳定偏好。\n";
  out += "- `feedback`：用户确认或纠正的可复用协作方式；正文含 `Why:` 与 `How to apply:`。\n";
  out += "- `project`：无法仅从当前代码推导的项目原因、约束或决策；正文含 `Why:` 与 `How to apply:`。\n";
  out += "- `reference`：未来应去哪里查询的外部资源指针。\n";
  out += "\n";
  out += "hygiene：\n";
  out +=
      "- 写前先查 `MEMORY.md` 与现有条目——更新已有文件而非新建重复；错误 / 失效的事实直接删除（删条目文件用 "
      "`fs_remove`，索引同步去掉对应指针行），不为历史版本另建文件。\n";
  out += "- 只用真实对话内容记录事实，不臆测、不用工具去源码验证；一次性任务细节不记；相对日期转绝对日期。\n";
  out += "- 密钥、密码、token 等敏感信息一律不记。\n";
  out += "- 需要回忆细节时，按 `MEMORY.md` 指针用 Read 工具打开对应条目文件读取正文。\n";
  out += "- `MEMORY.md` 不存在或为空 = 该工作区暂无记忆，不必反复试探读取，按对话内容直接作答即可。\n";
  return out;
}

std::string workspace_memory_prompt(const std::optional<std::filesystem::path>& data_root,
                                    const std::optional<std::string>& workspace_id) {
  if (!data_root) return {};
  if (!load_memory_config(*data_root).in_use()) return {};
  if (!workspace_id) return {};
  // An id that fails the key check still names a directory for the text; nothing is read there.
  auto dir = project_memory_dir(*data_root, *workspace_id);
  const auto shown = dir ? *dir : memories_root(*data_root) / "projects" / *workspace_id / "memory";
  std::string out = memory_prompt_section(shown.string());
  // Without index text no heading is added; the protocol section already tells the model that a
  // missing or empty MEMORY.md means no memory yet.
  if (auto index = memory_index_for_prompt(read_memory_index_text(*data_root, *workspace_id))) {
    out += "\n当前记忆索引（MEMORY.md）：\n\n" + *index + "\n";
  }
  return out;
}

}  // namespace agent::app
