// One turn of a session, once the turn driver has prepared the input and holds the session's lock:
// the session's system prompt with what hooks and the plug-in market add, plan mode and the note for
// background results, the listener that carries the turn's events to the send's stream, the agent's
// run with the persona's tools, sub-agents and model, and the wrap-up. The turn publishes nothing on
// the event bus itself: whoever opened the session's log attached its one publishing listener.
//
// The turn suspends only while a hook runs and while the agent runs. It fails only when the
// session's workspace or metadata cannot be read before the agent runs, or when the metadata cannot
// be written at the end; a failing agent ends the turn with reason "error" instead.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/app/turn/send_outcome.hpp"
#include "agent/app/turn/turn_services.hpp"

namespace agent::app {

// Appended to the system prompt of a turn in plan mode (518 bytes).
inline constexpr std::string_view kPlanModeSection =
    "\n\n【计划模式】当前处于计划模式（只读档）：只做调研分析，不得修改任何文件或系统状态（写操作会被守卫拒绝"
    "，"
    "也不要用变通手段绕过）。先充分调研再收敛；最终产出结构化计划（目标 / 步骤 / 涉及文件 / 风险 / "
    "验证方式），完成后调用 exit_plan "
    "工具提交计划请求用户批准。不得宣称已修改任何文件；被拒绝的工具不要重试，"
    "改用白名单内的只读工具继续调研，或直接调用 exit_plan。";

// Appended for a turn whose input is a background sub-task's result (344 bytes).
inline constexpr std::string_view kTaskResultNote =
    "\n\n【后台子任务回执】刚收到的 <task_result> 回执已作为系统卡片向用户展示（含完成状态与完整输出）。"
    "请勿复述「子任务已完成」等状态语，也不要整段引用回执原文；直接给出基于结果实质内容的回答、整理或后续动作"
    "；"
    "若无实质内容可说，简短说明即可。";

inline constexpr std::string_view kTaskResultTag = "<task_result";

// `services` and `session` must outlive the turn. Background work it starts (the title job) runs
// on the calling coroutine's executor.
boost::asio::awaitable<AppResult<SendOutcome>> execute_turn(const TurnServices& services,
                                                            Conversation& session, TurnRequest request);

}  // namespace agent::app
