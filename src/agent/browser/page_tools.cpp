/*
 * Renders a page in headless Chrome and returns either its readable text or a PNG on disk. Both
 * tools first read their arguments, pass the URL through accept_url, then call browser_route,
 * whose result has to stay in scope while the browser runs. Reading drives the page over a
 * DevTools connection, with an event hook answering dialogs and paused requests during loading.
 * The screenshot instead gives Chrome everything on the command line and waits for the output
 * file. Failures come back as JSON errors prefixed with the tool's name.
 */
#include "agent/browser/page_tools.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "agent/browser/browser_do_tool.hpp"
#include "agent/browser/browser_launch.hpp"
#include "agent/browser/cdp_client.hpp"
#include "agent/browser/devtools_browser.hpp"
#include "agent/browser/fetch_guard.hpp"
#include "agent/browser/socks_guard.hpp"
#include "agent/core/repo_write_gate.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/work_dir.hpp"
#include "agent/web/html_text.hpp"

namespace agent {

namespace page_tools_detail {

constexpr const char* kUrlDescription =
    "网页 URL（http/https，可为内网/本机地址），或本地 HTML 文件（file:// URL 或绝对路径）";

// An out-of-range number is pulled to the nearest bound, while one that count_arg does not yield
// takes the fallback. For wait_ms with bounds 500 and 30000, 100 becomes 500, 60000 becomes 30000,
// and a missing value becomes 4000. The fallback itself is not clamped, so callers must pass one
// within the bounds.
std::uint64_t clamped(const Json& args, std::string_view name, std::uint64_t fallback, std::uint64_t low,
                      std::uint64_t high) {
  auto n = count_arg(args, name);
  return n ? std::clamp(*n, low, high) : fallback;
}

Json integer_property(std::uint64_t fallback, const char* description = nullptr) {
  Json p = Json::object();
  p["type"] = "integer";
  p["default"] = fallback;
  if (description) p["description"] = description;
  return p;
}

Json string_property(const char* description) {
  Json p = Json::object();
  p["type"] = "string";
  p["description"] = description;
  return p;
}

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. "a中" is four
// bytes, 61 E4 B8 AD; the last two are skipped, giving 2. The cast keeps the mask independent of
// whether char is signed.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// True for empty text too, which lets the caller treat a failed read and a page of whitespace
// alike. The range from tab to carriage return covers the five ASCII control characters that count
// as whitespace.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The accepted URL and where the browser goes: the pre-fetch's landing URL, or the accepted one.
struct Target {
  std::string render_url;
};

// The URL as given, judged by its text alone (no name is looked up, nothing is fetched).
base::Result<net::Url> checked_url(const std::string& text, const NetGuard& guard) {
  // The guard's own judgement decides on hosts below.
  auto accepted = check_fetch_url(text, true);
  if (!accepted) return base::fail(accepted.error());
  // Other schemes that check_fetch_url let through, such as a local file, have no network host for
  // the guard to judge.
  if (accepted->scheme == "http" || accepted->scheme == "https") {
    auto checked = guard.check(accepted->href());
    if (!checked) return base::fail(checked.error());
  }
  return accepted;
}

// The text check runs before resolve_render_url, so a URL refused on its text costs no network
// work. An outcome that is neither a refusal nor a replacement URL leaves the accepted URL in use,
// in its normalised href form.
boost::asio::awaitable<base::Result<Target>> accept_url(const std::string& text, const NetGuard& guard) {
  auto accepted = checked_url(text, guard);
  if (!accepted) co_return base::fail(accepted.error());
  auto outcome = co_await resolve_render_url(*accepted, guard);
  if (auto* refuse = std::get_if<RefuseRender>(&outcome)) co_return base::fail(refuse->message);
  if (auto* render = std::get_if<RenderUrl>(&outcome)) co_return Target{render->url};
  co_return Target{accepted->href()};
}

// The page's own dialogs (alert, confirm, prompt, beforeunload) are dismissed as they open: one
// left open holds the page, and every read of it, until the call's time runs out.
std::vector<CdpCommand> dismiss_dialogs(const Json& message, bool intercept) {
  // Dialogs are answered in both modes, before the intercept flag is looked at. The answer repeats
  // the message's session id so that it reaches the page target that opened the dialog.
  const auto method = message.find("method");
  if (method != message.end() && method->is_string() && *method == "Page.javascriptDialogOpening") {
    std::optional<std::string> session;
    if (const auto s = message.find("sessionId"); s != message.end() && s->is_string())
      session = s->get<std::string>();
    Json params = Json::object();
    params["accept"] = false;
    return {{"Page.handleJavaScriptDialog", std::move(params), std::move(session)}};
  }
  return intercept ? cdp_fetch_guard(message) : std::vector<CdpCommand>{};
}

// The page's markup once it has loaded (or once `wait` has passed), its dialogs dismissed; at most
// kDomReadLimit characters of it. Empty when the browser could not be reached or the page gave none,
// and when the page had gone on to one of the application's secret stores (said in `refused`).
boost::asio::awaitable<std::string> rendered_dom(const std::string& ws_url, const std::string& url,
                                                 std::chrono::milliseconds wait, bool intercept,
                                                 std::string& refused) {
  auto connected = co_await cdp_connect(ws_url);
  if (!connected) co_return std::string();
  CdpClient& client = *connected;
  auto session = co_await attach_page_target(client);
  if (!session) co_return std::string();
  // The hook is set before Page.enable and Fetch.enable, because events can arrive as soon as
  // those domains are on. A paused request or an open dialog without an answer would stall the
  // load. The lambda copies the flag, so it does not depend on this coroutine's locals.
  client.event_hook = [intercept](const Json& message) { return dismiss_dialogs(message, intercept); };
  if (!co_await cdp_call(client, "Page.enable", Json::object(), *session)) co_return std::string();
  // Interception has to be on before navigation, or the page's first requests would go out without
  // being paused. If it cannot be enabled, the page is not opened at all.
  if (intercept && !co_await cdp_call(client, "Fetch.enable", fetch_interception_params(), *session))
    co_return std::string();
  Json nav = Json::object();
  nav["url"] = url;
  auto navigated = co_await cdp_call(client, "Page.navigate", std::move(nav), *session);
  // Page.navigate can succeed as a call and still report a failed load through errorText, so both
  // are checked.
  if (!navigated || (navigated->is_object() && navigated->contains("errorText"))) co_return std::string();
  // The clock starts once navigation has been answered. Each round reads the state before testing
  // the deadline, so the page is probed at least once, and a page still loading at the deadline is
  // read as it stands instead of being given up.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto state = co_await cdp_evaluate(client, *session, "document.readyState");
    if (!state) co_return std::string();
    if (*state == "complete" || std::chrono::steady_clock::now() >= deadline) break;
    co_await browser_sleep(kReadyProbePeriod);
  }
  // Where the page stands is read with its markup: a page may have sent the browser on.
  auto read = co_await cdp_evaluate(
      client, *session,
      "[location.href, document.documentElement ? document.documentElement.outerHTML.slice(0, " +
          std::to_string(kDomReadLimit) + ") : '']");
  // The shape is checked in full before indexing: exactly two elements, both strings. Anything
  // else counts as an unreadable page and gives empty markup.
  if (!read || !read->is_array() || read->size() != 2 || !(*read)[0].is_string() || !(*read)[1].is_string())
    co_return std::string();
  if (auto refusal = local_page_refusal((*read)[0].get<std::string>())) {
    refused = std::move(*refusal);
    co_return std::string();
  }
  co_return (*read)[1].get<std::string>();
}

// A screenshot's arguments as read before anything is loaded: the URL's text, the resolved output path.
struct ShotArgs {
  // Borrowed from the arguments, not copied, so the arguments must outlive this struct.
  const std::string* url = nullptr;
  std::filesystem::path output;
};

// Shared by call and refusal_before_approval, so both judge the same resolved path and give the
// same error texts. The error side is a finished tool output that the caller can return as it is.
std::expected<ShotArgs, ToolOutput> shot_args(const Json& args, const ToolContext& ctx) {
  ShotArgs out;
  out.url = text_arg(args, "url");
  if (!out.url) return std::unexpected(json_error("browser_screenshot: 'url' 必填"));
  const std::string* path_text = text_arg(args, "path");
  if (!path_text) return std::unexpected(json_error("browser_screenshot: 'path' 必填"));
  // The file removed before the shot and the one Chrome writes would be named by the text before
  // the NUL, while the guards judged the whole.
  if (path_text->find('\0') != std::string::npos)
    return std::unexpected(json_error(std::string("browser_screenshot: ") + kNulPathError));
  out.output = *path_text;
  // A relative path hangs off the first root, or off the process's current directory when there
  // are no roots. With first root /work, "out/a.png" becomes /work/out/a.png. An absolute path is
  // kept unchanged.
  if (!out.output.is_absolute()) {
    std::filesystem::path base;
    if (!ctx.roots.empty()) {
      base = ctx.roots.front();
    } else {
      std::error_code ec;
      base = std::filesystem::current_path(ec);
      if (ec) return std::unexpected(json_error("browser_screenshot: current_dir: " + ec.message()));
    }
    out.output = base / out.output;
  }
  return out;
}

}  // namespace page_tools_detail

namespace ptd = page_tools_detail;

// The defaults shown to the model repeat the fallbacks that call passes to clamped, so a change to
// one needs the same change in the other. The limits applied there, such as 200 to 200000 for
// max_chars, are not part of this schema.
ToolSpec browser_read_schema() {
  Json props = Json::object();
  props["url"] = ptd::string_property(ptd::kUrlDescription);
  props["wait_ms"] = ptd::integer_property(4000, "等 JS 渲染的虚拟时间预算(ms)");
  props["max_chars"] = ptd::integer_property(8000);
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"url"});
  ToolTraits traits;
  traits.capability = "net:browser";
  traits.read_only = true;
  traits.open_world = true;
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new(
              "browser_read",
              "用本机 Chrome 无头渲染网页(执行 JS)后返回可读正文——用于 web_fetch 抓不到的动态/SPA/JS 页面。"),
          std::move(params)),
      std::move(traits));
}

// Unlike the reading tool, this one is not marked read-only, because it replaces a file;
// path_params names the argument holding that file's path. Its numeric defaults must match the
// fallbacks in call.
ToolSpec browser_screenshot_schema() {
  Json props = Json::object();
  props["url"] = ptd::string_property(ptd::kUrlDescription);
  props["path"] = ptd::string_property("输出 PNG 路径（绝对路径或相对工作根/当前目录）");
  props["width"] = ptd::integer_property(1280);
  props["height"] = ptd::integer_property(900);
  props["wait_ms"] = ptd::integer_property(4000);
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"url", "path"});
  ToolTraits traits;
  traits.path_params = {"path"};
  traits.capability = "net:browser";
  traits.open_world = true;
  traits.memory_gate = true;
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new("browser_screenshot",
                        "用本机 Chrome 无头把网页截图为 PNG 存到指定路径。给 path(.png) + 可选 "
                        "width/height；相对路径按首个工作根或当前目录解析。"),
          std::move(params)),
      std::move(traits));
}

ToolSpec BrowserReadTool::spec() const { return browser_read_schema(); }
ToolSpec BrowserScreenshotTool::spec() const { return browser_screenshot_schema(); }

boost::asio::awaitable<ToolCallResult> BrowserReadTool::call(Json args, const ToolContext&) {
  const std::string* url_text = text_arg(args, "url");
  if (!url_text) co_return json_error("browser_read: 'url' 必填");
  const std::uint64_t wait_ms = ptd::clamped(args, "wait_ms", 4000, 500, 30000);
  const std::uint64_t max_chars = ptd::clamped(args, "max_chars", 8000, 200, 200000);
  auto target = co_await ptd::accept_url(*url_text, guard_);
  if (!target) co_return json_error("browser_read: " + target.error().message);
  // Looked for ahead of browser_route, so a machine without Chrome gets a clear message and no
  // SOCKS guard is started for nothing.
  if (!find_chrome()) co_return json_error(std::string("browser_read: ") + kNoChrome);

  std::vector<std::string> extra;
  // Fills extra with the proxy flags, so it must come before the launch that consumes them. Being
  // declared before browser, route is destroyed after it, and the proxy outlasts the process that
  // uses it.
  auto route = co_await browser_route(guard_, extra);
  if (!route) co_return json_error("browser_read: " + route.error().message);
  // Driven over the DevTools protocol, so that a dialog the page opens while it loads is dismissed
  // and the page read, not left holding it until the time runs out.
  auto browser = co_await launch_devtools_browser(std::move(extra));
  std::string html;
  std::string refused;
  // A failed launch has no message of its own: html stays empty and the call ends in the empty DOM
  // error below.
  if (browser) {
    html = co_await ptd::rendered_dom(browser->ws_url, target->render_url,
                                      std::chrono::milliseconds(wait_ms + kRenderWaitExtraMs),
                                      !guard_.allow_private(), refused);
    co_await close_devtools_browser(*browser);
  }
  // Tested before the blank check, since a refused page also comes back with empty markup and
  // would otherwise be reported as a load failure.
  if (!refused.empty()) co_return json_error("browser_read: " + refused);
  if (ptd::blank(html)) co_return json_error("browser_read: 空 DOM（页面加载失败或超时）");
  const std::string text = html_to_text(html);
  Json result = Json::object();
  result["url"] = target->render_url;
  result["title"] = html_title(html);
  result["text"] = clip_chars(text, max_chars);
  // Counts the whole text, not the clipped part, so the caller can tell that something was cut: a
  // page of 12000 characters read with max_chars 8000 reports 12000.
  result["chars"] = ptd::char_count(text);
  result["rendered"] = true;
  co_return ToolOutput{std::move(result), true};
}

boost::asio::awaitable<ToolCallResult> BrowserScreenshotTool::call(Json args, const ToolContext& ctx) {
  auto read = ptd::shot_args(args, ctx);
  if (!read) co_return std::move(read.error());
  const std::uint64_t width = ptd::clamped(args, "width", 1280, 200, 3840);
  const std::uint64_t height = ptd::clamped(args, "height", 900, 200, 3840);
  const std::uint64_t wait_ms = ptd::clamped(args, "wait_ms", 4000, 500, 30000);
  auto target = co_await ptd::accept_url(*read->url, guard_);
  if (!target) co_return json_error("browser_screenshot: " + target.error().message);
  // A reference into read, which stays alive in the coroutine frame across the waits below.
  const std::filesystem::path& output = read->output;
  // Chrome replaces the file: not in a git directory while a git call judges or reads it. The pass
  // lasts until Chrome has written or been ended.
  auto pass = repo_write_pass({output});
  if (!pass) co_return json_error("browser_screenshot: " + pass.error());
  auto chrome = find_chrome();
  if (!chrome) co_return json_error(std::string("browser_screenshot: ") + kNoChrome);
  auto profile = temp_profile_dir();
  if (!profile) co_return json_error("browser_screenshot: Chrome 启动失败：" + profile.error().message);
  BrowserCallFiles files(std::move(*profile));
  std::error_code ignored;
  // An older file at this path would satisfy the existence test below and pass for the new
  // picture. The error is ignored because having nothing to remove is the ordinary case.
  std::filesystem::remove(output, ignored);

  std::vector<std::string> extra;
  auto route = co_await browser_route(guard_, extra);
  if (!route) co_return json_error("browser_screenshot: " + route.error().message);
  extra.push_back("--screenshot=" + output.string());
  extra.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
  // The URL goes last, as the positional argument after the flags.
  extra.push_back(target->render_url);
  auto child = spawn_headless(*chrome, headless_chrome_args(files.profile(), extra), nullptr);
  if (!child) co_return json_error("browser_screenshot: " + child.error().message);
  const bool complete = co_await wait_for_output_file(output, *child, wait_ms + kRenderWaitExtraMs);
  files.remove();
  std::error_code ec;
  // Both conditions are needed: the wait has to report a finished file, and the file must still be
  // there when it is looked at.
  if (!complete || !std::filesystem::exists(output, ec))
    co_return json_error("browser_screenshot: 截图未生成或超时");
  const auto size = std::filesystem::file_size(output, ec);
  Json result = Json::object();
  result["url"] = target->render_url;
  result["path"] = output.string();
  // When file_size fails it returns the largest value of its type, so the error code decides and 0
  // is reported instead.
  result["bytes"] = ec ? 0 : size;
  result["width"] = width;
  result["height"] = height;
  co_return ToolOutput{std::move(result), true};
}

// The three names listed are the optional numbers that call reads through clamped. An optional
// number added to call belongs in this list as well, with its type.
std::optional<Json> BrowserScreenshotTool::approval_arguments(const Json& args,
                                                              const ToolContext& ctx) const {
  (void)ctx;
  return without_passed_over(
      args, {{"width", ArgType::Count}, {"height", ArgType::Count}, {"wait_ms", ArgType::Count}});
}

// Runs the argument and URL text checks of call, but not accept_url, which may go to the network.
// An empty result means no objection at this stage; call repeats these checks and adds its own.
boost::asio::awaitable<std::optional<ToolOutput>> BrowserScreenshotTool::refusal_before_approval(
    const Json& args, const ToolContext& ctx) {
  auto read = ptd::shot_args(args, ctx);
  if (!read) co_return std::move(read.error());
  if (auto url = ptd::checked_url(*read->url, guard_); !url)
    co_return json_error("browser_screenshot: " + url.error().message);
  co_return std::nullopt;
}

}  // namespace agent
