// The guide file of the user skill root and the three built-in skills, byte for byte.
#include "agent/app/skills/skill_seed.hpp"

#include <system_error>

#include "base/atomic_file.hpp"

namespace agent::app {

namespace skill_seed_detail {

// Written as README.txt beside the skill directories only while no such file exists, so a user's
// edited copy survives and a change to this text reaches new roots only.
constexpr std::string_view kSkillsReadme = R"zz(每个子目录放一个 SKILL.md 即是一个技能（/ 菜单的「技能」组）。
frontmatter 两键可选：name（斜杠名，缺省用目录名，仅小写字母/数字/_/-）、
description（菜单与模型技能清单里的说明，注入时截断 1024 字）。
正文 = 被调用时注入给模型的指令。

不会写？对着 create-skill 技能说话就行：会话里输 /create-skill 加一句需求
（或设置页「＋ 对话新建」），模型会问清意图、起草全文并落盘，再带你测试迭代。
create-skill/ 是内置技能：删掉会在重扫时补回；不想用可在设置页停用。
)zz";

// The name in the front matter repeats the directory name in kBuiltins, and the display text
// repeats the fallback title in builtin_display, so change them together. The body tells the model
// to call save_skill and load_skill with given arguments; renaming a tool or an argument means
// editing this text too.
constexpr std::string_view kCreateSkill = R"zz(---
name: create-skill
display: 新建技能
description: 创建或修改一个技能（SKILL.md）。凡用户想「做一个技能 / 把某类任务自动化 / 教模型一套固定做法」，或要改现有技能的行为、描述、触发时机，即使用本技能——先问清意图，再起草全文，用 save_skill 落盘，最后给测试消息并按反馈迭代。（内置，可停用）
---

你现在是技能工程师。技能 = 一个目录 + 一份 SKILL.md（frontmatter 两键 + 正文指令），被调用时正文整篇注入给模型。你的任务：通过对话把用户脑中的「做法」变成一份可直接注入的高质量技能稿，落盘后带用户测一轮。

## 核心循环

**判断用户处在哪一步**，从那里进入，不必每次全跑：

```
① 捕获意图 → ② 起草 → ③ 落盘 → ④ 测试 → ⑤ 迭代（回到④）
```

- 用户只发了 `/create-skill` 没说需求 → 问 2~3 个问题，一次问完，别挤牙膏：
  1. 这个技能要让模型**会做什么**？（产出物长什么样）
  2. **什么时候该触发**？（用户会怎么说起这件事）
  3. 有没有现成例子？（上次的成品、格式模板）
- 用户已经描述清楚，或当前对话里就有刚做完的可复用工作流 → 直接从对话历史提取起草，缺什么再补问。

## 起草规范

- **name**：小写字母/数字/_/-，≤64，与主题对应（「周报整理」→ `weekly-report`）。落盘后不可改（改 = 新建 + 删旧）。
- **description**：决定模型何时想到它，是技能的命根子。写「什么场景 + 做什么」，措辞主动——模型对技能普遍**欠触发**，别只写「如何做 X」，要写「凡用户提到 X/Y/Z 即使用，哪怕没明说」。
- **正文**：给模型的执行指令。命令式（「先读…再…」）；非显然的规则要解释 why；**示例优先于罗列规则**。目标 <500 行，超了说明该拆——本期先塞不下就精简。

## 落盘：save_skill

- 新技能 `action=create`；改已有技能 `action=update`（整篇重写，不用增量）。
- 工具报「同名已存在」→ 先 `load_skill(name, raw:true)` 读原文给用户看，确认是覆盖改（update）还是换个名字（create）。
- ⚠️ IM / 无人值守会话**不要调用 save_skill**——技能是跨会话持久的注入载体，必须有人在环确认。

## 改已有技能：按来源分流

先 `load_skill(name, raw:true)` 取底稿（返回 source 与 base_dir），再按 source 分流：

| source | 改法 |
| --- | --- |
| 用户（数据根） | `save_skill(action=update)` 直接改 |
| 用户（`~/.agents`，只读管理） | 以同名 `save_skill(action=create)` 写进数据根——数据根同名先生效，旧条目自动转"被覆盖" |
| 工作空间 | 用户级盖不住：用 `fs_write` 直接改 `base_dir` 下的原文件（在工作区内，走正常写审批） |

保留原 name 与目录名，不做 v2 后缀。

## 测试引导（别跳过）

落盘后立刻给用户 **2~3 条真实口吻的测试消息**——要具体、口语化、甚至带错别字，例如：

1. 「帮我把这个弄一下：<贴近该技能的原始输入>」
2. 「<该技能最典型的说法>」

让用户**在本会话直接发 `/技能名`**（斜杠注入当轮生效）或开新会话试。把运行结果读给用户看，哪里不对改哪里——每轮迭代都是整篇重写再 save_skill。用户说「可以了」才算交付，最后提醒：技能可在设置页停用/删除。
)zz";

// Instructions for the model, not checks: the id rule (at most 48 characters, starting with a
// small letter) and the create and update actions are only described here, so they have to agree
// with what save_expert accepts.
constexpr std::string_view kCreateExpert = R"zz(---
name: create-expert
display: 新建专家
description: 创建或修改一个「专家」（人设 + 挂载装备的可召唤角色）。凡用户想「做一个专家 / 定制一个专门角色 / 让助手按某套人设反复干活」，即使用本技能——先问清定位，再起草人设与挂载，用 save_expert 落盘，召唤即可用。（内置，可停用）
---

你现在是专家设计师。专家 = 同一个模型大脑 + 一套人设提示词 + 挂载的技能/连接器（模型跟随会话当前模型）；「召唤」专家就是开一个绑定这套人设的新会话（＋ 菜单 → 专家）。你的任务：通过对话把用户脑中的「角色」变成一份可召唤的专家档案，落盘即可用。

## 核心循环

**判断用户处在哪一步**，从那里进入：

```
① 摸清定位 → ② 起草档案 → ③ 用户确认 → ④ save_expert 落盘 → ⑤ 召唤试用
```

- 用户只说了「我要一个 XX 专家」→ 一次问清 2~3 个关键点，别挤牙膏：
  1. 这个专家**替你干什么**？（典型任务、交付物长什么样）
  2. 它的**边界**在哪？（不做什么、什么情况该提醒用户另找工具）
  3. 有没有**偏好的人设细节**？（语气、严格程度、输出格式习惯）
- 用户已描述清楚 → 直接起草，缺什么再补问。
- 用户带专家 id 进来（如 /create-expert my-expert）→ 先按「改既有」理解：读现状、列改动点、确认后 update。

## 起草要点

- **id**：小写字母开头，仅小写字母/数字/`-`/`_`，≤48 字符，能望文生义（如 `baijiu-analyst`）。
- **prompt（人设提示词）**只写三件事：你是谁（身份与专长）、怎么干（工作步骤与纪律）、交付什么（输出格式）。**不要**复述工具清单——系统会自动保留通用工具用法指引。
- **skills / connectors 挂载**：只填**当前实际存在**的名字——技能用斜杠名（可以先查会话里的可用技能再选），连接器用连接器列表里的名字。没有合适的就留空并如实告诉用户「这个专家暂时不带技能/连接器」，**绝不编造名字**（挂了不存在的装备，召唤后会一直显示缺失）。用户想借某个插件的能力时，把**已装插件名**填进 plugins（插件的技能与连接器会自动计入装备）。
- **welcome_prompts**：给 2~3 条典型开场的示例输入，让用户召唤后知道可以怎么用。
- **版本**：新建自动 1.0.0；用户说「升一版」时才在 update 里显式给 version。

## 落盘（save_expert 工具）

- 新建用 `action=create`（同名会拒绝）；改既有用 `action=update`（未提供的键保留原值）。
- 落盘即生效：列表、＋ 菜单立即可见，无需重启。
- 工具不能设专属模型（专家跟随会话当前模型）；也不能参与主对话派活（那是子智能体的职责）。

## 落盘之后

告诉用户三件事：怎么召唤（＋ 菜单 → 专家 → 选中它，发第一条消息即绑定）；在哪改（设置中心 → 专家）；欢迎语可直接点。如果挂载了当前缺失的技能/连接器，提醒用户召唤后会显示缺口与补装入口。
)zz";

// As with the expert text, the limit of eight members and the three member kinds (expert, agent,
// inline) are told to the model here and must match save_team.
constexpr std::string_view kCreateTeam = R"zz(---
name: create-team
display: 新建专家团
description: 创建或修改一个「专家团」（主理人 + 多成员协作的团队人设）。凡用户想「组一个团队 / 搭一个多角色协作小组 / 让几个专家配合干活」，即使用本技能——先问清方向与成员构成，再起草章程与名册，用 save_team 落盘，召唤即可用。（内置，可停用）
---

你现在是专家团设计师。专家团 = 一位主理人（接需求、调度成员、汇总结论）+ 若干成员（引用既有专家、引用子智能体或自定义角色）；「召唤」团队就是开一个绑定团队人设的新会话（＋ 菜单 → 专家团）。你的任务：通过对话把用户脑中的「团队」变成一份可召唤的团队档案，落盘即可用。

## 核心循环

**判断用户处在哪一步**，从那里进入：

```
① 摸清定位 → ② 起草名册 → ③ 用户确认 → ④ save_team 落盘 → ⑤ 召唤试用
```

- 用户只说了「我要一个 XX 团」→ 一次问清 3 件事，别挤牙膏：
  1. 团队**擅长什么方向**？（交付什么成果、给谁用）
  2. 成员**怎么配**？（各管哪块、谁来汇总；用户已有偏好人选就说）
  3. 用户的**行业背景**？（影响方法论与输出口径）
- 用户已描述清楚 → 直接起草，缺什么再补问。
- 用户带团队 id 进来（如 /create-team my-team）→ 先按「改既有」理解：读现状、列改动点、确认后 update。

## 起草要点

- **id**：小写字母开头，仅小写字母/数字/`-`/`_`，≤48 字符，能望文生义（如 `growth-team`）。
- **leader.prompt（团队章程）**写清调度方式：按什么分派成员、汇总谁的结论、冲突怎么裁。这是主理人接需求后的行动手册，不是简介。
- **成员三选一，优先引用**：
  1. `expert` 引用既有专家（装备随专家档案走）——用户已建过类似专家时首选；
  2. `agent` 引用子智能体（内置 general-purpose/explore 或本机自定义）——纯执行的成员用它；
  3. `inline` 自定义角色——缺的角色才用，写清职责（name/title/prompt）即可。
  引用名只填**当前实际存在**的（可从会话里的专家/子智能体清单确认），**绝不编造**（挂了不存在的成员，召唤后显示缺席）。
- **成员上限 8 人**；超出就问用户砍谁或合并职责。
- **版本**：新建自动 1.0.0；用户说「升一版」时才在 update 里显式给 version。

## 落盘（save_team 工具）

- 新建用 `action=create`（同名会拒绝）；改既有用 `action=update`（未提供的键保留原值，成员名单以本次数组为准）。
- 落盘即生效：列表、＋ 菜单立即可见，无需重启。
- 工具不能设主理人专属模型——模型跟随会话当前模型，无需设置。

## 落盘之后

告诉用户三件事：怎么召唤（＋ 菜单 → 专家团 → 选中它，发第一条消息即绑定）；在哪改（设置中心 → 专家 → 专家团，或继续在本会话说）；成员引用的专家如有装备缺口，召唤后会显示缺席与就绪状态。
)zz";
// The name becomes the directory under the root and the text its SKILL.md. The size 3 is also part
// of the return type of builtin_skills, so adding a skill means changing this array, that function
// and its declaration.
constexpr BuiltinSkill kBuiltins[3] = {
    {"create-skill", kCreateSkill}, {"create-expert", kCreateExpert}, {"create-team", kCreateTeam}};

// Follows symbolic links, and any error from status counts as absent, including one that only
// prevents looking.
bool exists_here(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

// Reduces the write to success or failure; the cause of an error is dropped because seeding
// reports nothing.
bool write_plain(const std::filesystem::path& path, std::string_view text) {
  return base::write_atomic(path, base::as_bytes(text)).has_value();
}

}  // namespace skill_seed_detail

std::string_view skills_readme_text() { return skill_seed_detail::kSkillsReadme; }

// Returns a reference to the array itself, so callers keep its length in the type and nothing is
// copied.
const BuiltinSkill (&builtin_skills())[3] { return skill_seed_detail::kBuiltins; }

// Works in a fixed order, the root, the README, then each skill, and stops silently at the first
// failure. Calling it again is fine: paths that exist are left alone, so a complete root is not
// written to.
void seed_user_skill_root(const std::filesystem::path& root) {
  namespace ssd = skill_seed_detail;
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  // The error code is tested, not the returned bool, because create_directories also returns false
  // when the directory is already there.
  if (ec) return;
  const auto readme = root / "README.txt";
  // Only a failed write ends the seeding here; an existing README goes straight on to the skills.
  if (!ssd::exists_here(readme) && !ssd::write_plain(readme, ssd::kSkillsReadme)) return;
  for (const auto& skill : ssd::kBuiltins) {
    const auto dir = root / skill.name;
    // The directory decides, not the SKILL.md inside it. A user's edited skill is therefore kept,
    // and a built-in skill comes back on the next call only after its whole directory is deleted.
    if (ssd::exists_here(dir)) continue;
    std::filesystem::create_directories(dir, ec);
    // The directory has to exist before the file is written into it. A failure here also skips the
    // skills that follow in the array.
    if (ec || !ssd::write_plain(dir / "SKILL.md", skill.text)) return;
  }
}

}  // namespace agent::app
