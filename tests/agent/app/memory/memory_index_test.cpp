// MEMORY.md prepared for the prompt, and the memory part of the system prompt.
#include <gtest/gtest.h>

#include "agent/app/memory/memory_config.hpp"
#include "agent/app/memory/memory_index.hpp"
#include "memory_rig.hpp"

namespace agent::app {
namespace {

namespace fs = std::filesystem;

// Joins the lines with line feeds and puts none at the end, so the length is count * width + count
// - 1. For 200 lines of 124 that is 24 999 characters, one short of the limit.
std::string lines(int count, int width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    out += std::string(static_cast<std::size_t>(width), 'x');
  }
  return out;
}

// The end of each warning, the same whichever limit was passed; the test puts the measured reason
// in front of it.
constexpr const char* kAdvice =
    ". Only part of it was loaded. Keep index entries to one line under ~200 chars; move detail into topic "
    "files.";

TEST(MemoryIndexPrompt, Cleaning) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> expected;
  };
  // An empty optional means that nothing is left for the prompt once front matter, comments and
  // outer blanks are gone. An opener without an end takes the rest of the text with it, while
  // front matter without an end is kept as plain text.
  const Case cases[] = {
      {"comment removed", "a<!-- c -->b", "ab"},
      {"unclosed opener drops the rest", "a\n<!-- never closed\nb", "a"},
      {"opener followed by > is whole", "a<!-->b", "ab"},
      {"front matter only", "---\nk: v\n---\n", std::nullopt},
      {"front matter and comments only", "---\nk: v\n---\n<!-- x -->\n  \n", std::nullopt},
      {"unclosed front matter stays", "---\n- [a](a.md) — d", "---\n- [a](a.md) — d"},
      {"byte-order mark before front matter", "\xEF\xBB\xBF---\r\nk: v\r\n---\r\n- x\r\n", "- x"},
      {"trimmed", "\n\n  - a\n\n", "- a"},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_index_for_prompt(c.text), c.expected) << c.what;
}

TEST(MemoryIndexPrompt, Cuts) {
  struct Case {
    const char* what;
    std::string text;
    std::string kept;
    std::string reason;  // empty: whole, no warning
  };
  // 200 lines holding 25 000 characters exactly (the line feeds count).
  std::string exact = lines(200, 124) + std::string(25000 - (200 * 124 + 199), 'y');
  // The warning gives the size of the whole text, not of what was kept. In the last case 300 * 100
  // + 299 makes 30 299 characters, so both limits are named; the cut to 200 lines leaves 20 199,
  // and the character limit then has nothing more to take.
  const Case cases[] = {
      {"200 lines, 25 000 characters", exact, exact, ""},
      {"201 lines", lines(201, 3), lines(200, 3), "201 lines (limit: 200)"},
      {"30 000 characters on 10 lines", lines(10, 2999) + "z", (lines(10, 2999) + "z").substr(0, 25000),
       "30000 chars (limit: 25000) — index entries are too long"},
      {"300 lines of 100", lines(300, 100), lines(200, 100), "300 lines and 30299 chars"},
  };
  for (const auto& c : cases) {
    const auto got = memory_index_for_prompt(c.text);
    // Asserted, because the result is dereferenced below.
    ASSERT_TRUE(got) << c.what;
    if (c.reason.empty()) {
      EXPECT_EQ(*got, c.kept) << c.what;
    } else {
      EXPECT_EQ(*got, c.kept + "\n\n> WARNING: MEMORY.md is " + c.reason + kAdvice) << c.what;
    }
  }
  // Characters, not bytes: 25 001 Chinese characters are cut to 25 000.
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so the 25 000 kept ones are 75 000 bytes.
  // A limit counted in bytes would stop after about 8 333 of them.
  for (int i = 0; i < 25001; ++i) wide += "记";
  EXPECT_TRUE(memory_index_for_prompt(wide)->starts_with(wide.substr(0, 75000) +
                                                         "\n\n> WARNING: MEMORY.md is 25001 chars"));
}

class MemoryPromptSection : public memory_rig::MemoryRig {};

// The expected text word for word, with DIR in place of the directory. It begins with two line
// feeds, so a blank line sets it off from whatever prompt text comes before.
const std::string kSection =
    "\n\n# memory\n"
    "以下是你的持久记忆（Project "
    "Memory）系统，跨会话保存关于当前工作区的长期事实。请在回答时遵循，并按下述协议读写。\n"
    "\n"
    "记忆根目录：`DIR`\n"
    "- 每条耐久事实 = 该目录下一个小写语义名 `.md` 文件（3–4 个描述词，不带 type "
    "前缀，一个文件只存一个事实）。\n"
    "- `MEMORY.md` 是短索引、不带 frontmatter；每写入一个事实文件后同步一行指针：`- [标题](文件名.md) — "
    "一句话钩子`。\n"
    "- 事实文件 frontmatter "
    "**逐字照抄下方模板**（只填三个占位值，不增删字段、不改层级），其后空一行写正文：\n"
    "\n"
    "```\n"
    "---\n"
    "name: <小写短横线名>\n"
    "description: <一句话描述>\n"
    "metadata:\n"
    "  node_type: memory\n"
    "  type: <user|feedback|project|reference>\n"
    "---\n"
    "```\n"
    "\n"
    "- `origin_session_id` 由系统自动补齐，无需写入。\n"
    "\n"
    "`metadata.type` 四类：\n"
    "- `user`：用户角色、背景、职责、目标或稳定偏好。\n"
    "- `feedback`：用户确认或纠正的可复用协作方式；正文含 `Why:` 与 `How to apply:`。\n"
    "- `project`：无法仅从当前代码推导的项目原因、约束或决策；正文含 `Why:` 与 `How to apply:`。\n"
    "- `reference`：未来应去哪里查询的外部资源指针。\n"
    "\n"
    "hygiene：\n"
    "- 写前先查 `MEMORY.md` 与现有条目——更新已有文件而非新建重复；错误 / 失效的事实直接删除（删条目文件用 "
    "`fs_remove`，索引同步去掉对应指针行），不为历史版本另建文件。\n"
    "- 只用真实对话内容记录事实，不臆测、不用工具去源码验证；一次性任务细节不记；相对日期转绝对日期。\n"
    "- 密钥、密码、token 等敏感信息一律不记。\n"
    "- 需要回忆细节时，按 `MEMORY.md` 指针用 Read 工具打开对应条目文件读取正文。\n"
    "- `MEMORY.md` 不存在或为空 = 该工作区暂无记忆，不必反复试探读取，按对话内容直接作答即可。\n";

std::string section_for(const fs::path& dir) {
  std::string out = kSection;
  // Works on a copy and replaces the first DIR, the only one in the text.
  out.replace(out.find("DIR"), 3, dir.string());
  return out;
}

TEST_F(MemoryPromptSection, ThreeEntryIndex) {
  // Removing the comment leaves the line feed that followed it, so the expected text has an empty
  // line between the first and second entry.
  put("MEMORY.md", "- [a](a.md) — first\n<!-- kept out -->\n- [b](b.md) — second\n- [c](c.md) — third\n", 1);
  EXPECT_EQ(workspace_memory_prompt(root(), "ws"),
            section_for(memory_dir()) +
                "\n当前记忆索引（MEMORY.md）：\n\n- [a](a.md) — first\n\n- [b](b.md) — second\n- [c](c.md) — "
                "third\n");
}

TEST_F(MemoryPromptSection, WithoutIndexTheSectionStandsAlone) {
  // Nothing has been written yet, so the heading of the index must be missing too and not stand
  // above an empty list.
  EXPECT_EQ(workspace_memory_prompt(root(), "ws"), section_for(memory_dir()));
  // An id that fails the key check still names its directory; no index is read for it.
  put("MEMORY.md", "- [a](a.md) — x\n", 1, "con");
  EXPECT_EQ(workspace_memory_prompt(root(), "con"), section_for(memory_dir("con")));
}

TEST_F(MemoryPromptSection, NothingWhenMemoryDoesNotApply) {
  // An index is in place, so an empty result below can only come from the condition under test.
  put("MEMORY.md", "- [a](a.md) — x\n", 1);
  EXPECT_EQ(workspace_memory_prompt(std::nullopt, "ws"), "");
  EXPECT_EQ(workspace_memory_prompt(root(), std::nullopt), "");
  // Either of the first two flags is enough to silence the section: here the second is off, in the
  // next save the first.
  ASSERT_TRUE(save_memory_config(root(), {true, false, true}));
  EXPECT_EQ(workspace_memory_prompt(root(), "ws"), "");
  ASSERT_TRUE(save_memory_config(root(), {false, true, true}));
  EXPECT_EQ(workspace_memory_prompt(root(), "ws"), "");
  // The third flag does not touch the prompt. It is the one that stops extraction runs, so stored
  // facts are still shown when no new ones are gathered.
  ASSERT_TRUE(save_memory_config(root(), {true, true, false}));
  EXPECT_NE(workspace_memory_prompt(root(), "ws"), "");
}

}  // namespace
}  // namespace agent::app
