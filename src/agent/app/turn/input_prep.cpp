#include "agent/app/turn/input_prep.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/personas/persona_turn.hpp"
#include "agent/app/sessions/session_lock.hpp"
#include "agent/app/skills/command_expand.hpp"
#include "agent/app/turn/turn_plan_flags.hpp"
#include "agent/app/workbench/slash_kinds.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace input_prep_detail {

inline constexpr base::Logger kLog{"agent::input_prep"};

struct SlashLine {
  std::string name;
  std::string arguments;
};

std::size_t char_length(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return at + n > text.size() ? 1 : n;
}

// The slash line after the leading white space; none when the text is not one or its name is empty.
std::optional<SlashLine> parse_slash_line(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  // From the slash to the end of the text (trailing white space belongs to the arguments).
  const std::string_view rest = text.substr(static_cast<std::size_t>(trimmed.data() - text.data()) + 1);
  std::size_t at = 0;
  while (at < rest.size()) {
    const std::size_t n = char_length(rest, at);
    if (base::trim_unicode_space(rest.substr(at, n)).empty()) break;
    at += n;
  }
  SlashLine line;
  line.name = std::string(rest.substr(0, at));
  if (line.name.empty()) return std::nullopt;
  if (at < rest.size()) line.arguments = std::string(base::trim_unicode_space(rest.substr(at)));
  return line;
}

base::SystemTime now(const InputSources& sources) {
  return sources.clock
             ? sources.clock()
             : std::chrono::time_point_cast<base::SystemTime::duration>(std::chrono::system_clock::now());
}

// The outcome of a command that needs no turn: the number the next turn would get, no steps.
SendOutcome finished(std::string session_id, const Conversation& session, std::vector<SessionEvent> events,
                     std::string reply) {
  SendOutcome outcome;
  outcome.session_id = std::move(session_id);
  outcome.turn = next_turn_number(session);
  outcome.reason = TurnEndReason::Completed;
  outcome.steps = 0;
  outcome.final_text = std::move(reply);
  outcome.new_events = std::move(events);
  return outcome;
}

boost::asio::awaitable<AppResult<PreparedInput>> manual_compaction(const InputSources& sources,
                                                                   std::string session_id,
                                                                   Conversation& session, std::string focus) {
  EventLog& log = session.log;
  std::optional<std::string> instruction;
  if (!focus.empty()) instruction = std::move(focus);
  CompactionResult result =
      co_await run_compaction(sources.compaction, log, CompactReason::Manual, std::move(instruction));
  std::string reply;
  if (result.summary) {
    const auto chars = std::ranges::count_if(
        *result.summary, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    reply = "🗜 上下文已压缩 · 摘要 " + std::to_string(chars) + " 字";
  } else if (result.events.empty()) {
    result.events.push_back(push_event(log, EventKind::Note{std::string(kNothingToCompact)}));
    reply = std::string(kNothingToCompact);
  } else {
    reply = std::string(kCompactFailedReply);
  }
  // As a turn's: metadata the disk does not take now waits in memory with the events.
  AppResult<void> bumped = touch_session_meta(*sources.store, *sources.pending_deleted, session_id,
                                              result.events.size(), now(sources), MetaWrite::SaveOrHold);
  if (!bumped) co_return std::unexpected(std::move(bumped.error()));
  co_return PreparedInput{
      finished(std::move(session_id), session, std::move(result.events), std::move(reply))};
}

std::string command_text(const UserCommand& command, const SlashLine& line) {
  return "[用户调用命令 /" + line.name + "]\n" + command_skills_notice(command.skills) +
         std::string(base::trim_unicode_space(expand_command_arguments(command.body, line.arguments)));
}

// The texts of the prompt's messages joined by line feeds; empty when it has none.
std::string prompt_text(const Json& result) {
  std::string text;
  if (!result.is_object() || !result.contains("messages") || !result["messages"].is_array()) return text;
  for (const Json& message : result["messages"]) {
    if (!message.is_object() || !message.contains("content")) continue;
    const Json& content = message["content"];
    if (!content.is_object() || !content.contains("text") || !content["text"].is_string()) continue;
    if (!text.empty()) text += '\n';
    text += content["text"].get<std::string>();
  }
  return text;
}

std::string mcp_prompt_text(const SlashLine& line, std::string_view prompt) {
  return "[用户调用 MCP 提示词 " + line.name + "，请按其模板继续执行]\n<mcp-prompt name=\"" + line.name +
         "\">\n" + std::string(base::trim_unicode_space(prompt)) + "\n</mcp-prompt>\n\n用户指令：" +
         (line.arguments.empty() ? std::string("（无附加参数）") : line.arguments);
}

// A slash word that may name a further skill: "/" then [a-z0-9] then [a-z0-9_-]*.
bool is_skill_word(std::string_view word) {
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (word.size() < 2 || word[0] != '/' || !lower_or_digit(word[1])) return false;
  return std::ranges::all_of(word.substr(2),
                             [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

std::vector<std::string> white_space_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t n = char_length(text, at);
    const std::string_view piece = text.substr(at, n);
    if (base::trim_unicode_space(piece).empty()) {
      if (!current.empty()) words.push_back(std::exchange(current, {}));
    } else {
      current += piece;
    }
    at += n;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string skills_text(const std::vector<std::string>& names, const SlashLine& line) {
  std::string joined;
  std::string quoted;
  for (const std::string& name : names) {
    if (!joined.empty()) {
      joined += "、";
      quoted += "、";
    }
    joined += name;
    quoted += "name=\"" + name + "\"";
  }
  return "[用户调用技能 " + joined + "] 请先调用 load_skill 工具逐一加载技能正文（" + quoted +
         "），然后严格按各自指引执行；用户指令中的参数主要对应最前面那个技能，其余技能按各自正文自行取用。\n"
         "\n用户指令：" +
         (line.arguments.empty() ? std::string("（无附加参数，按技能正文执行）") : line.arguments);
}

std::string right_trimmed(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (trimmed.empty()) return {};
  return std::string(text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size()));
}

std::string plugin_text(const InputSources& sources, const PluginCommand& command, const SlashLine& line) {
  std::string body = sources.plugin_body ? sources.plugin_body(command) : command.body;
  static constexpr std::string_view kArguments = "$ARGUMENTS";
  if (body.find(kArguments) != std::string::npos) {
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at = body.find(kArguments); at != std::string::npos; at = body.find(kArguments, from)) {
      replaced += body.substr(from, at - from);
      replaced += line.arguments;
      from = at + kArguments.size();
    }
    replaced += body.substr(from);
    body = std::move(replaced);
  } else if (!line.arguments.empty()) {
    body = right_trimmed(body) + "\n\n用户指令：" + line.arguments;
  }
  return "[用户调用插件命令 /" + line.name + "]\n" + std::string(base::trim_unicode_space(body));
}

std::string skill_invocation(const InputSources& sources, const WorkspaceRoot& root,
                             const std::string& session_id, const SlashLine& line) {
  std::vector<std::string> names{line.name};
  for (const std::string& word : white_space_words(line.arguments)) {
    if (!is_skill_word(word)) continue;
    std::string candidate = word.substr(1);
    if (std::ranges::find(names, candidate) != names.end()) continue;
    if (sources.skill_exists(candidate, root, session_id)) names.push_back(std::move(candidate));
  }
  return skills_text(names, line);
}

// The connector prompt `line.name` ("{connector}:{prompt}") wrapped; none when the connector is not
// live, the request failed or the prompt holds no text.
boost::asio::awaitable<std::optional<std::string>> prompt_invocation(const InputSources& sources,
                                                                     const SlashLine& line) {
  const std::size_t colon = line.name.find(':');
  if (!sources.mcp_prompt || colon == std::string::npos) co_return std::nullopt;
  Json arguments = Json::object();
  if (!line.arguments.empty()) arguments["ARGUMENTS"] = line.arguments;
  std::optional<Json> answer = co_await sources.mcp_prompt(line.name.substr(0, colon),
                                                           line.name.substr(colon + 1), std::move(arguments));
  if (!answer) co_return std::nullopt;
  const std::string joined = prompt_text(*answer);
  if (joined.empty()) co_return std::nullopt;
  co_return mcp_prompt_text(line, joined);
}

// The sub-agent `line.name` delegated; none when it is not enabled or the session may not hand it work.
std::optional<std::string> agent_invocation(const InputSources& sources, const std::string& session_id,
                                            const SlashLine& line) {
  if (!sources.agent_specs) return std::nullopt;
  const std::optional<AgentSpec> agent = find_enabled_agent(sources.agent_specs(), line.name);
  if (!agent) return std::nullopt;
  const std::vector<std::string> delegable =
      sources.delegable ? sources.delegable(session_id) : std::vector<std::string>{};
  if (std::ranges::find(delegable, agent->name) == delegable.end()) return std::nullopt;
  return subagent_delegation_input(*agent, line.arguments);
}

std::optional<AppResult<std::string>> refused_pick(std::string why) {
  return std::optional<AppResult<std::string>>{
      std::unexpected(AppError{AppErrorKind::BadRequest, std::move(why)})};
}

// A name written with its kind ("agent:reviewer") reaches that kind only, whatever else bears the
// bare name; a pick from the menu that no longer stands is refused rather than run as another kind.
boost::asio::awaitable<std::optional<AppResult<std::string>>> expand_qualified(const InputSources& sources,
                                                                               const std::string& session_id,
                                                                               const SlashLine& line) {
  const std::optional<QualifiedSlashName> qualified = split_qualified_slash_name(line.name);
  if (!qualified) co_return std::nullopt;
  const SlashLine bare{qualified->name, line.arguments};
  switch (qualified->kind) {
    case SlashKind::Skill: {
      const WorkspaceRoot root = sources.workspace_root ? sources.workspace_root(session_id) : std::nullopt;
      if (sources.skill_exists && sources.skill_exists(bare.name, root, session_id))
        co_return skill_invocation(sources, root, session_id, bare);
      co_return refused_pick("技能「" + bare.name + "」不存在或本会话不可用");
    }
    case SlashKind::Prompt: {
      std::optional<std::string> text = co_await prompt_invocation(sources, bare);
      if (text) co_return std::move(*text);
      co_return refused_pick("连接器提示「" + bare.name + "」不可用：连接器未连接，或它没有给出提示词");
    }
    case SlashKind::Agent:
      if (std::optional<std::string> text = agent_invocation(sources, session_id, bare))
        co_return std::move(*text);
      co_return refused_pick("子智能体「" + bare.name + "」不存在、未启用，或本会话不可委派给它");
    default:
      break;
  }
  co_return std::nullopt;
}

// Kinds 3 to 7 for a name that is neither "compact" nor "plan"; none when the text stays as typed.
boost::asio::awaitable<std::optional<std::string>> expand_named(const InputSources& sources,
                                                                const std::string& session_id,
                                                                const SlashLine& line) {
  const WorkspaceRoot root = sources.workspace_root ? sources.workspace_root(session_id) : std::nullopt;
  if (sources.commands) {
    const std::vector<UserCommand> commands = sources.commands(root);
    const auto found = std::ranges::find(commands, line.name, &UserCommand::name);
    if (found != commands.end()) {
      // Not offered to a non-interactive session: the slash line goes on as typed.
      if (is_im_session(session_id) && found->disable_noninteractive) co_return std::nullopt;
      co_return command_text(*found, line);
    }
  }
  if (std::optional<std::string> prompt = co_await prompt_invocation(sources, line)) co_return prompt;
  if (sources.skill_exists && sources.skill_exists(line.name, root, session_id))
    co_return skill_invocation(sources, root, session_id, line);
  if (sources.plugin_commands) {
    const std::vector<PluginCommand> commands = sources.plugin_commands(root);
    const auto found = std::ranges::find(commands, line.name, &PluginCommand::slash_name);
    if (found != commands.end()) co_return plugin_text(sources, *found, line);
  }
  co_return agent_invocation(sources, session_id, line);
}

}  // namespace input_prep_detail

std::function<boost::asio::awaitable<std::optional<Json>>(std::string, std::string, Json)> mcp_prompt_source(
    std::shared_ptr<const McpHub> hub) {
  return [hub](std::string connector, std::string prompt,
               Json arguments) -> boost::asio::awaitable<std::optional<Json>> {
    const std::optional<ConnectorState> state = hub->connector_state(connector);
    if (!state || !state->client) co_return std::nullopt;
    const std::shared_ptr<mcp::McpSession> client = state->client;
    mcp::McpResult<Json> answer = co_await client->get_prompt(std::move(prompt), std::move(arguments));
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
  };
}

bool is_im_session(std::string_view session_id) {
  return session_id == "im-assistant" || session_id.starts_with("im-");
}

boost::asio::awaitable<AppResult<PreparedInput>> prepare_turn_input(const InputSources& sources,
                                                                    std::string session_id,
                                                                    Conversation& session, std::string text) {
  namespace d = input_prep_detail;
  const std::optional<d::SlashLine> line = d::parse_slash_line(text);
  if (!line) co_return PreparedInput{std::move(text)};
  if (line->name == "compact") {
    std::string focus = line->arguments;
    AppResult<PreparedInput> compacted =
        co_await d::manual_compaction(sources, std::move(session_id), session, std::move(focus));
    co_return compacted;
  }
  if (line->name == "plan") {
    AppResult<Json> toggled = toggle_plan_mode(sources, session_id, &session.log, true);
    if (!toggled) co_return std::unexpected(std::move(toggled.error()));
    if (!line->arguments.empty()) co_return PreparedInput{line->arguments};
    SendOutcome entered = d::finished(std::move(session_id), session, {}, std::string(kPlanEnteredReply));
    entered.plan_mode = true;
    co_return PreparedInput{std::move(entered)};
  }
  std::optional<AppResult<std::string>> qualified = co_await d::expand_qualified(sources, session_id, *line);
  if (qualified) {
    if (!*qualified) co_return std::unexpected(std::move(qualified->error()));
    co_return PreparedInput{std::move(**qualified)};
  }
  std::optional<std::string> expanded = co_await d::expand_named(sources, session_id, *line);
  if (expanded) co_return PreparedInput{std::move(*expanded)};
  co_return PreparedInput{std::move(text)};
}

AppResult<Json> toggle_plan_mode(const InputSources& sources, std::string_view session_id, EventLog* log,
                                 bool enabled) {
  namespace d = input_prep_detail;
  AppResult<std::vector<SessionMeta>> listed = sources.store->list_sessions();
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto meta = std::ranges::find(*listed, session_id, &SessionMeta::id);
  if (meta == listed->end())
    return std::unexpected(AppError{AppErrorKind::NotFound, "session '" + std::string(session_id) + "'"});
  const auto answer = [&](bool changed) {
    Json out = Json::object();
    out["session_id"] = std::string(session_id);
    out["plan_mode"] = enabled;
    out["changed"] = changed;
    return out;
  };
  if (meta->plan_mode == enabled) return answer(false);
  meta->plan_mode = enabled;
  if (auto saved = sources.store->save_meta(*meta); !saved) return std::unexpected(std::move(saved.error()));

  EventKind::Note note{std::string(enabled ? kPlanOnNote : kPlanOffNote), enabled};
  if (log != nullptr) {
    push_event(*log, std::move(note));
  } else {
    std::uint64_t seq = 1;
    if (AppResult<EventWindow> last = sources.store->read_event_window(session_id, 1, std::nullopt);
        last && !last->events.empty())
      seq = last->events.back().seq + 1;
    SessionEvent event{seq, d::now(sources), EventKind{std::move(note)}};
    if (auto appended = sources.store->append_events(session_id, {event}); !appended)
      return std::unexpected(std::move(appended.error()));
    if (sources.bus)
      sources.bus->bus_send_event(BusEvent{std::string(session_id), std::nullopt, std::nullopt, event});
  }
  if (PlanModeFlag flag = find_plan_flag(*sources.plan_flags, session_id)) flag->store(enabled);
  d::kLog.info("计划模式切换：session=" + std::string(session_id) +
               " enabled=" + (enabled ? "true" : "false"));
  return answer(true);
}

}  // namespace agent::app
