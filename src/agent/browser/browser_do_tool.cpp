/*
 * Runs one browser session per tool call over the DevTools protocol: the arguments are checked
 * first, then a browser is launched, opens the start URL, plays the click, fill and wait actions
 * in order and hands back the page's text. A failed click or fill is noted in the shared
 * PageActionsOutcome and the run goes on, whereas a failed connection, navigation or final read
 * ends the call with an error. The refusal before approval uses the same argument check as the
 * call itself, so the two apply the same rules.
 */
#include "agent/browser/browser_do_tool.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "agent/browser/devtools_browser.hpp"
#include "agent/browser/fetch_guard.hpp"
#include "agent/browser/socks_guard.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/web/html_text.hpp"
#include "agent/web/net_guard.hpp"

namespace agent {

namespace browser_do_tool_detail {

namespace asio = boost::asio;

// The parentheses make this an object literal; a leading brace would be parsed as a block.
// Address, title and text come from one evaluation, so they describe the same document. A document
// without a body gives an empty text.
constexpr const char* kPageTextExpression =
    "({u:location.href, t:document.title, x:(document.body?document.body.innerText:'')})";

// Opens an arrow function and leaves it open: the caller appends its statements and the closing
// `})()`. A selector that matches nothing throws, which cdp_evaluate reports as an error. The
// selector is embedded as a string literal, so quotes in it cannot end the script's string.
std::string element_script(const std::string& selector) {
  return "(()=>{const e=document.querySelector(" + js_string_literal(selector) +
         "); if(!e) throw new Error('未找到元素: '+" + js_string_literal(selector) + ");";
}

std::string click_script(const std::string& selector) {
  return element_script(selector) + " e.scrollIntoView(); e.click(); return true;})()";
}

// Assigning `value` from a script fires no events, so `input` and `change` are dispatched by hand
// for pages that react to typing. They bubble, so listeners on an enclosing form see them too.
std::string fill_script(const std::string& selector, const std::string& text) {
  return element_script(selector) + " e.focus(); e.value=" + js_string_literal(text) +
         "; e.dispatchEvent(new Event('input',{bubbles:true})); e.dispatchEvent(new "
         "Event('change',{bubbles:true})); return true;})()";
}

std::string text_member(const Json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Steps back while the byte at the cut is a UTF-8 continuation byte, so a character is dropped
// whole rather than split. With two three-byte characters and a limit of 4, the cut moves from 4
// to 3 and one character stays.
void cut_to_boundary(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

// Counts the bytes that start a character, which gives code points for valid UTF-8: one ASCII
// letter and one three-byte character are 4 bytes but count as 2.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// One click or fill: a step, or a line for the failure list.
asio::awaitable<void> evaluate_action(CdpClient& client, const std::string& session, std::size_t index,
                                      const char* kind, const std::string& selector,
                                      const std::string& script, PageActionsOutcome& outcome) {
  auto done = co_await cdp_evaluate(client, session, script);
  if (done) {
    ++outcome.steps;
  } else {
    // The index is the action's zero-based place in the given list, so the first action is
    // reported as "#0".
    outcome.failed_actions.push_back("#" + std::to_string(index) + " " + kind + " " + selector + ": " +
                                     done.error().message);
  }
}

asio::awaitable<void> play_actions(CdpClient& client, const std::string& session, const Json& actions,
                                   PageActionsOutcome& outcome) {
  if (!actions.is_array()) co_return;
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // Checked between actions only: one already running when the budget runs out is finished
    // first. Waits use up the budget as well.
    if (std::chrono::steady_clock::now() - began > kActionBudget) {
      // The action at `i` has not run, so it counts as remaining: with 5 actions and a stop at
      // index 3, the message says 2.
      outcome.failed_actions.push_back("动作预算耗尽（" + std::to_string(kActionBudget.count()) +
                                       "s），剩余 " + std::to_string(actions.size() - i) + " 条未执行");
      break;
    }
    const Json& action = actions[i];
    // An entry that is no object, or holds no usable action, is passed over with neither a step
    // nor a failure, but keeps its index.
    if (!action.is_object()) continue;
    // One object yields one action at most, tried in the order click, fill, wait_ms; an object
    // with both click and fill only clicks.
    if (auto click = action.find("click"); click != action.end() && click->is_string()) {
      const std::string selector = click->get<std::string>();
      co_await evaluate_action(client, session, i, "click", selector, click_script(selector), outcome);
      continue;
    }
    if (auto fill = action.find("fill"); fill != action.end() && fill->is_object()) {
      const std::string selector = text_member(*fill, "selector");
      co_await evaluate_action(client, session, i, "fill", selector,
                               fill_script(selector, text_member(*fill, "text")), outcome);
      continue;
    }
    if (auto wait = action.find("wait_ms"); wait != action.end()) {
      if (auto ms = plain_unsigned(*wait)) {
        // A longer wait is shortened to kMaxActionWaitMs instead of being refused, and still
        // counts as a step.
        co_await browser_sleep(std::chrono::milliseconds(std::min(*ms, kMaxActionWaitMs)));
        ++outcome.steps;
      }
    }
  }
}

// A call's arguments as read before a browser starts.
struct DoArgs {
  std::string start_url;
  Json actions = Json::array();
  std::uint64_t max_chars = 8000;
};

// Reads and checks the arguments without starting anything, so it can run both before approval and
// again in the call. The error side is a finished tool output.
std::expected<DoArgs, ToolOutput> do_args(const Json& args, const NetGuard& guard) {
  const std::string* url_text = text_arg(args, "url");
  if (!url_text) return std::unexpected(json_error("browser_do: 'url' 必填"));
  DoArgs out;
  // A missing `actions`, or one that is no array, leaves the list empty; the call then just opens
  // the page and reads it.
  if (const Json* given = member_arg(args, "actions"); given && given->is_array()) out.actions = *given;
  if (out.actions.size() > kMaxPageActions)
    return std::unexpected(json_error("browser_do: actions 超过上限 " + std::to_string(kMaxPageActions) +
                                      " 条（收到 " + std::to_string(out.actions.size()) +
                                      " 条），请拆分多轮执行"));
  // Out-of-range values are pulled to the nearest bound: 50 becomes 200 and 500000 becomes 200000.
  if (auto n = count_arg(args, "max_chars")) out.max_chars = std::clamp<std::uint64_t>(*n, 200, 200000);
  auto accepted = check_fetch_url(*url_text, true);
  // The network guard judges http and https addresses only; other schemes that check_fetch_url
  // accepted, such as local files, go on without it. A refusal from either check ends in the same
  // error below.
  if (accepted && (accepted->scheme == "http" || accepted->scheme == "https"))
    accepted = guard.check(accepted->href());
  if (!accepted) return std::unexpected(json_error("browser_do: " + accepted.error().message));
  out.start_url = accepted->href();
  return out;
}

}  // namespace browser_do_tool_detail

namespace bdd = browser_do_tool_detail;

// A JSON string is also a valid JavaScript literal, quotes and escapes included. The JSON library
// throws on invalid UTF-8 when dumping; such text becomes an empty literal.
std::string js_string_literal(std::string_view text) {
  try {
    return Json(std::string(text)).dump();
  } catch (const nlohmann::json::exception&) {
    return "\"\"";
  }
}

// Evaluates an expression in the page and answers its value, an error for a failed call or a
// thrown exception, or null when the reply carries no value, as for `undefined`.
boost::asio::awaitable<base::Result<Json>> cdp_evaluate(CdpClient& client, const std::string& session_id,
                                                        const std::string& expression) {
  Json params = Json::object();
  params["expression"] = expression;
  // Without this an object comes back as a remote handle, with no `value` to read below.
  params["returnByValue"] = true;
  params["awaitPromise"] = true;
  auto result = co_await cdp_call(client, "Runtime.evaluate", std::move(params), session_id);
  if (!result) co_return base::fail(result.error());
  if (result->is_object() && result->contains("exceptionDetails")) {
    const Json& details = (*result)["exceptionDetails"];
    // The exception's own description is preferred because it carries the thrown message; the
    // `text` beside it is often just a generic "Uncaught".
    if (details.is_object() && details.contains("exception") && details["exception"].is_object()) {
      const Json& exception = details["exception"];
      if (exception.contains("description") && exception["description"].is_string())
        co_return base::fail(exception["description"].get<std::string>());
    }
    if (details.is_object() && details.contains("text") && details["text"].is_string())
      co_return base::fail(details["text"].get<std::string>());
    co_return base::fail("JS 异常");
  }
  if (result->is_object() && result->contains("result")) {
    const Json& inner = (*result)["result"];
    if (inner.is_object() && inner.contains("value")) co_return inner["value"];
  }
  co_return Json(nullptr);
}

boost::asio::awaitable<base::Result<PageActionsOutcome>> run_page_actions(std::string ws_url,
                                                                          std::string start_url, Json actions,
                                                                          bool intercept) {
  auto connected = co_await cdp_connect(ws_url);
  if (!connected) co_return base::fail(connected.error());
  CdpClient& client = *connected;
  auto session = co_await attach_page_target(client);
  if (!session) co_return base::fail(session.error());
  if (auto enabled = co_await cdp_call(client, "Runtime.enable", Json::object(), *session); !enabled)
    co_return base::fail(enabled.error());
  // Interception must be on, and its hook set, before Page.navigate, so that the very first
  // request is covered too.
  if (intercept) {
    auto fetch = co_await cdp_call(client, "Fetch.enable", fetch_interception_params(), *session);
    if (!fetch) co_return base::fail(fetch.error());
    client.event_hook = cdp_fetch_guard;
  }
  Json nav = Json::object();
  nav["url"] = start_url;
  auto navigated = co_await cdp_call(client, "Page.navigate", std::move(nav), *session);
  if (!navigated) co_return base::fail(navigated.error());
  // A failed load is not a protocol error: the call succeeds and names the reason in `errorText`.
  if (navigated->is_object() && navigated->contains("errorText") && (*navigated)["errorText"].is_string())
    co_return base::fail("页面导航失败：" + (*navigated)["errorText"].get<std::string>());
  // Polls until the document is parsed. A failed probe counts as not ready, and running out of
  // probes is no error: the actions then run on the page as it stands.
  for (int probe = 0; probe < kReadyProbes; ++probe) {
    auto state = co_await cdp_evaluate(client, *session, "document.readyState");
    if (state && (*state == "interactive" || *state == "complete")) break;
    co_await browser_sleep(kReadyProbePeriod);
  }
  PageActionsOutcome outcome;
  co_await bdd::play_actions(client, *session, actions, outcome);
  auto page = co_await cdp_evaluate(client, *session, bdd::kPageTextExpression);
  if (!page) co_return base::fail(page.error());
  // A page may have sent the browser on, to one of the application's secret stores too.
  if (auto refusal = local_page_refusal(bdd::text_member(*page, "u")))
    co_return base::fail(std::move(*refusal));
  outcome.title = bdd::text_member(*page, "t");
  outcome.text = bdd::text_member(*page, "x");
  bdd::cut_to_boundary(outcome.text, kPageTextLimit);
  co_return outcome;
}

ToolSpec browser_do_schema() {
  Json url = Json::object();
  url["type"] = "string";
  url["description"] =
      "起始 URL（http/https，可为内网/本机地址），或本地 HTML 文件（file:// URL 或绝对路径）";
  Json actions = Json::object();
  actions["type"] = "array";
  actions["description"] = "动作序列：{click:css选择器} / {fill:{selector,text}} / {wait_ms:毫秒}";
  actions["items"] = Json{{"type", "object"}};
  Json max_chars = Json::object();
  max_chars["type"] = "integer";
  // Keep equal to the initial value of DoArgs::max_chars, which applies when the argument is left
  // out.
  max_chars["default"] = 8000;
  Json props = Json::object();
  props["url"] = std::move(url);
  props["actions"] = std::move(actions);
  props["max_chars"] = std::move(max_chars);
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"url", "actions"});
  ToolTraits traits;
  traits.capability = "net:browser";
  traits.open_world = true;
  Json fill = Json::object();
  fill["selector"] = "#q";
  fill["text"] = "rust";
  Json example = Json::array({Json{{"fill", fill}}, Json{{"click", "#go"}}, Json{{"wait_ms", 800}}});
  return tool_spec_with_traits(
      tool_spec_with_params(tool_spec_new("browser_do",
                                          "打开网页并执行交互(点击/填表/等待)后返回页面文本——用于需搜索/点按/"
                                          "登录的动态站点。actions 例：" +
                                              example.dump()),
                            std::move(params)),
      std::move(traits));
}

ToolSpec BrowserDoTool::spec() const { return browser_do_schema(); }

boost::asio::awaitable<ToolCallResult> BrowserDoTool::call(Json args, const ToolContext&) {
  auto read = bdd::do_args(args, guard_);
  if (!read) co_return std::move(read.error());
  const std::string& start_url = read->start_url;
  const std::uint64_t max_chars = read->max_chars;
  Json actions = std::move(read->actions);

  // Filled through the reference by browser_route and then moved into the launch, so the route has
  // to be set up first.
  std::vector<std::string> extra;
  // Every request of the browser, the page's own included, goes through the guard.
  auto route = co_await browser_route(guard_, extra);
  if (!route) co_return json_error("browser_do: " + route.error().message);
  auto browser = co_await launch_devtools_browser(std::move(extra));
  if (!browser) co_return json_error("browser_do: " + browser.error().message);
  // Requests are intercepted only when the guard does not allow private addresses. The outcome is
  // examined after the browser is closed, so a run that answers an error goes through the close as
  // well.
  auto run =
      co_await run_page_actions(browser->ws_url, start_url, std::move(actions), !guard_.allow_private());
  co_await close_devtools_browser(*browser);
  if (!run) co_return json_error("browser_do: " + run.error().message);
  Json result = Json::object();
  result["url"] = start_url;
  result["title"] = run->title;
  result["text"] = clip_chars(run->text, max_chars);
  // Counted before clipping to `max_chars`, so a larger number than the returned text holds shows
  // that it was shortened: 12000 characters with a limit of 8000 still report 12000. The text was
  // already cut to kPageTextLimit by then.
  result["chars"] = bdd::char_count(run->text);
  result["steps"] = run->steps;
  result["interacted"] = true;
  // Present only when something failed; failed actions leave the call itself a success, so the
  // caller has to look here.
  if (!run->failed_actions.empty()) result["failed_actions"] = run->failed_actions;
  co_return ToolOutput{std::move(result), true};
}

std::optional<Json> BrowserDoTool::approval_arguments(const Json& args, const ToolContext& ctx) const {
  (void)ctx;
  // The types listed match how do_args reads these two arguments: a non-array `actions` and an
  // unusable `max_chars` have no effect on the call.
  return without_passed_over(args, {{"actions", ArgType::List}, {"max_chars", ArgType::Count}});
}

boost::asio::awaitable<std::optional<ToolOutput>> BrowserDoTool::refusal_before_approval(const Json& args,
                                                                                         const ToolContext&) {
  // Only the arguments are judged here; launch and navigation errors can still come up in the
  // call.
  co_return refusal_of(bdd::do_args(args, guard_));
}

}  // namespace agent
