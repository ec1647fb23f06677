/*
 * Turns one tool call into one browser run and its outcome into JSON. Both the check before
 * approval and the call itself read their input through arguments, so they refuse on the same
 * grounds. After that the call builds its vision client, the network route and the browser in that
 * order, runs the loop, and closes the browser before looking at the loop's result. Failures on
 * the way become JSON errors with the tool's name in front.
 */
#include "agent/browser/computer_use_tool.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>

#include "agent/browser/devtools_browser.hpp"
#include "agent/browser/socks_guard.hpp"
#include "agent/tools/tool_args.hpp"
#include "base/utf8.hpp"

namespace agent {

std::optional<VisionConfig> vision_config_from_model(const std::optional<ModelProviderConfig>& model) {
  if (!model) return std::nullopt;
  VisionConfig vision{model->base_url, model->api_key, model->model};
  const char* chosen = std::getenv("ZEL_AGENT_VISION_MODEL");
  // A variable set to the empty string still wins here, as only a null pointer means unset. A
  // value that is not valid UTF-8 is passed over, and the base URL decides.
  if (chosen && base::is_valid_utf8(std::string_view(chosen))) {
    vision.model = chosen;
  } else if (model->base_url.find("deepseek") != std::string::npos) {
    vision.model = kVisionFallbackModel;
  }
  return vision;
}

std::uint64_t computer_use_step_budget(const Json& args) {
  const auto given = count_arg(args, "max_steps");
  if (!given) return kComputerUseDefaultSteps;
  return std::clamp<std::uint64_t>(*given, 1, kComputerUseMaxSteps);
}

ToolSpec computer_use_schema() {
  Json url = Json::object();
  url["type"] = "string";
  url["description"] =
      "起始网页 URL（http/https，可为内网/本机地址），或本地 HTML 文件（file:// URL 或绝对路径）";
  Json goal = Json::object();
  goal["type"] = "string";
  goal["description"] = "自然语言目标，如「搜索 rust 并打开第一条结果」";
  Json max_steps = Json::object();
  max_steps["type"] = "integer";
  // The advertised default is the constant the budget falls back on, so the schema and the
  // behaviour stay in step.
  max_steps["default"] = kComputerUseDefaultSteps;
  max_steps["description"] = "最多回环步数（防失控）";
  Json props = Json::object();
  props["url"] = std::move(url);
  props["goal"] = std::move(goal);
  props["max_steps"] = std::move(max_steps);
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"url", "goal"});
  ToolTraits traits;
  traits.capability = "net:browser";
  traits.open_world = true;
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new(
              "computer_use",
              "视觉 computer-use：给 url + 自然语言 goal，工具自跑「截图→视觉模型决策→坐标点击/输入」"
              "回环直到达成。适合无稳定选择器、必须看画面操作的网站。需已配视觉模型。"),
          std::move(params)),
      std::move(traits));
}

ToolSpec ComputerUseTool::spec() const { return computer_use_schema(); }

// The order of the checks decides which refusal is given when several apply: endpoint first, then
// url, goal and address.
std::expected<ComputerUseTool::Arguments, ToolOutput> ComputerUseTool::arguments(const Json& args) const {
  // The outer failure means the endpoint could not be had, the inner empty optional that none is
  // configured; each has its own text. The source is asked anew each time, so the check before
  // approval and the call may see different endpoints.
  const VisionEndpoint found = vision_();
  if (!found) return std::unexpected(json_error("computer_use: " + found.error()));
  if (!*found) return std::unexpected(json_error(kNoVisionModel));
  const std::string* url_text = text_arg(args, "url");
  if (!url_text) return std::unexpected(json_error("computer_use: 'url' 必填"));
  const std::string* goal = text_arg(args, "goal");
  if (!goal) return std::unexpected(json_error("computer_use: 'goal' 必填"));
  auto accepted = check_fetch_url(*url_text, true);
  // Only http and https addresses go on to the network guard; a file address has no host to judge.
  // The guard's answer replaces the first one, so a single test below handles a refusal by either.
  if (accepted && (accepted->scheme == "http" || accepted->scheme == "https"))
    accepted = guard_.check(accepted->href());
  if (!accepted) return std::unexpected(json_error("computer_use: " + accepted.error().message));
  return Arguments{**found, accepted->href(), *goal, computer_use_step_budget(args)};
}

boost::asio::awaitable<ToolCallResult> ComputerUseTool::call(Json args, const ToolContext&) {
  auto read = arguments(args);
  if (!read) co_return std::move(read.error());
  // These pointers and references reach into read, which lives in the coroutine frame until the
  // call ends.
  const VisionConfig* endpoint = &read->endpoint;
  const std::string& start_url = read->start_url;
  const std::string* goal = &read->goal;
  const std::uint64_t max_steps = read->max_steps;

  auto executor = co_await boost::asio::this_coro::executor;
  const VisionClient vision = vision_client_new(*endpoint, executor);
  std::vector<std::string> extra;
  // Every request of the browser, the page's own included, goes through the guard.
  auto route = co_await browser_route(guard_, extra);
  // The route is settled before the launch because its argument list is passed on to the browser.
  // It stays in this frame for as long as the browser runs.
  if (!route) co_return json_error("computer_use: " + route.error().message);
  auto browser = co_await launch_devtools_browser(std::move(extra));
  if (!browser) co_return json_error("computer_use: " + browser.error().message);
  auto run = co_await computer_use_loop(browser->ws_url, start_url, *goal, max_steps, vision,
                                        guard_.allow_private(), timing_);
  // Closing has to be awaited, which a destructor cannot do, so it is done here, ahead of the
  // error check, and a failed run stops its browser as well.
  co_await close_devtools_browser(*browser);
  if (!run) co_return json_error("computer_use: " + run.error().message);
  Json result = Json::object();
  result["url"] = start_url;
  result["goal"] = *goal;
  result["steps"] = run->actions.size();
  result["actions"] = run->actions;
  result["answer"] = run->answer;
  result["done"] = run->done;
  result["computer_use"] = true;
  // A run that stopped short of the goal is still a successful tool output; the done field tells
  // the difference. The step count includes failed actions and the final "done".
  co_return ToolOutput{std::move(result), true};
}

std::optional<Json> ComputerUseTool::approval_arguments(const Json& args, const ToolContext& ctx) const {
  (void)ctx;
  return without_passed_over(args, {{"max_steps", ArgType::Count}});
}

boost::asio::awaitable<std::optional<ToolOutput>> ComputerUseTool::refusal_before_approval(
    const Json& args, const ToolContext&) {
  // Keeps only the refusal and drops the values read; the call reads them again after approval.
  co_return refusal_of(arguments(args));
}

}  // namespace agent
