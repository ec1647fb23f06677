/*
 * Drives one page over a single DevTools session, each command awaited before the next is sent.
 * computer_use_loop prepares the page and then repeats a cycle: it gathers a screenshot, an
 * element table and a page line, gives them to the vision step and hands the chosen action to
 * perform, whose StepEnd variant decides how the cycle goes on. The action texts, the last
 * fingerprint, the unchanged count and the hint carry over between steps. Page reads go through
 * eval_string, which turns failures into empty text, while failed input commands come back as
 * StepFailed.
 */
#include "agent/browser/computer_use_loop.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>
#include <variant>

#include "agent/browser/browser_launch.hpp"
#include "agent/browser/fetch_guard.hpp"

namespace agent {

namespace computer_use_loop_detail {

// Used by both the element table and the click snap, so what the model is shown and what a click
// snaps to follow one definition. Both scripts paste it between single quotes, so it must not
// contain one.
constexpr const char* kInteractiveSelector = "a,button,input,select,textarea,[role=button],[onclick],summary";
constexpr const char* kPageLineExpression = "location.href+' | '+document.title";
// Text counts by its length alone: a counter going from 3 to 4 leaves the fingerprint as it was.
// The body test gives 0 while the document has no body.
constexpr const char* kFingerprintExpression =
    "location.href+'|'+document.title+'|'+(document.body?document.body.innerText.length:0)";
// Stands in for an empty table, which a failed evaluation yields just as a page without listed
// elements does.
constexpr const char* kNoElements = "（未探测到）";

// What one action came to.
struct StepSucceeded {
  std::string text;
};
struct StepFailed {
  std::string message;
};
struct StepFinished {
  std::string answer;
};
using StepEnd = std::variant<StepSucceeded, StepFailed, StepFinished>;

// The shortest decimal form that reads back as the same number ("640" for 640.0).
std::string shortest(double value) {
  char buffer[64];
  // Without a format or precision to_chars writes the shortest round-trip form and ignores the
  // locale, so the decimal separator is the dot that a script needs.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

// Fixed point without decimals, as the step texts show coordinates and distances.
std::string whole_text(double value) {
  char buffer[400];  // room for the largest double written out in full
  // Rounds for display only: 640.6 is shown as 641 while the input event still carries 640.6.
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return buffer;
}

// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. For "é1a" and a count
    // of 2, é and 1 are counted at bytes 0 and 2, and the cut falls at byte 3, before the a.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == count) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// returnByValue makes the browser send the value itself rather than a handle to a remote object;
// the snapped point, an array, could not be read from the reply without it.
Json evaluate_params(const std::string& expression) {
  Json params = Json::object();
  params["expression"] = expression;
  params["returnByValue"] = true;
  return params;
}

// The pointer reaches into the reply, which must outlive it. Null means a level is absent, as when
// a script yields undefined; a script's own null arrives as a JSON null, so callers still test the
// type.
const Json* result_value(const Json& reply) {
  if (!reply.is_object()) return nullptr;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return nullptr;
  auto value = result->find("value");
  return value == result->end() ? nullptr : &*value;
}

// Ignores the outcome of a set-up call that may fail without harm.
boost::asio::awaitable<void> call_ignoring(CdpClient& client, std::string method, Json params,
                                           const std::string& session) {
  auto ignored = co_await cdp_call(client, std::move(method), std::move(params), session);
  (void)ignored;
}

Json mouse_params(const char* type, double x, double y) {
  Json params = Json::object();
  params["type"] = type;
  params["x"] = x;
  params["y"] = y;
  params["button"] = "left";
  params["buttons"] = 1;
  params["clickCount"] = 1;
  return params;
}

struct KeyCodes {
  int code;
  const char* text;
};

// The numbers are Windows virtual key codes, and the text is what the key press enters. A name
// outside these three gets code 0 and empty text, so its events are told apart by the name alone.
KeyCodes key_codes(const std::string& key) {
  if (key == "Enter") return {13, "\r"};
  if (key == "Tab") return {9, "\t"};
  if (key == "Backspace") return {8, ""};
  return {0, ""};
}

// Snaps the point first, then sends press and release at the same place, which the browser joins
// into a click. With a button spanning 600 to 680 across and 400 to 430 down, a click at (605,412)
// lands on (640,415).
boost::asio::awaitable<StepEnd> click(CdpClient& client, const std::string& session, double x, double y) {
  auto snapped =
      co_await cdp_call(client, "Runtime.evaluate", evaluate_params(click_snap_script(x, y)), session);
  // Snapping is optional: if the call fails, or the script answers null because nothing is at the
  // point, the coordinates given by the model are used unchanged.
  if (snapped) {
    if (const Json* point = result_value(*snapped); point && point->is_array()) {
      if (point->size() > 0 && (*point)[0].is_number()) x = (*point)[0].get<double>();
      if (point->size() > 1 && (*point)[1].is_number()) y = (*point)[1].get<double>();
    }
  }
  auto pressed =
      co_await cdp_call(client, "Input.dispatchMouseEvent", mouse_params("mousePressed", x, y), session);
  if (!pressed) co_return StepFailed{pressed.error().message};
  auto released =
      co_await cdp_call(client, "Input.dispatchMouseEvent", mouse_params("mouseReleased", x, y), session);
  if (!released) co_return StepFailed{released.error().message};
  // Reports the point really clicked, so the history shown to the model may differ from the
  // coordinates it asked for.
  co_return StepSucceeded{"click(" + whole_text(x) + "," + whole_text(y) + ")"};
}

// Insertion goes to whatever holds the focus and names no element, so an earlier step, usually a
// click on the field, has to have set it.
boost::asio::awaitable<StepEnd> type_text(CdpClient& client, const std::string& session,
                                          const std::string& text) {
  Json params = Json::object();
  params["text"] = text;
  auto inserted = co_await cdp_call(client, "Input.insertText", std::move(params), session);
  if (!inserted) co_return StepFailed{inserted.error().message};
  // Shortens the history entry only; the browser received the whole text.
  co_return StepSucceeded{"type(" + first_chars(text, kTypedTextShown) + ")"};
}

boost::asio::awaitable<StepEnd> press_key(CdpClient& client, const std::string& session,
                                          const std::string& key) {
  const KeyCodes codes = key_codes(key);
  Json down = Json::object();
  down["type"] = "keyDown";
  down["key"] = key;
  down["code"] = key;
  down["windowsVirtualKeyCode"] = codes.code;
  down["nativeVirtualKeyCode"] = codes.code;
  // Only the key-down event carries text: it is what makes the browser enter a character, such as
  // the carriage return of Enter, and a second one on release is not needed.
  down["text"] = codes.text;
  auto pressed = co_await cdp_call(client, "Input.dispatchKeyEvent", std::move(down), session);
  if (!pressed) co_return StepFailed{pressed.error().message};
  Json up = Json::object();
  up["type"] = "keyUp";
  up["key"] = key;
  up["code"] = key;
  up["windowsVirtualKeyCode"] = codes.code;
  up["nativeVirtualKeyCode"] = codes.code;
  auto released = co_await cdp_call(client, "Input.dispatchKeyEvent", std::move(up), session);
  if (!released) co_return StepFailed{released.error().message};
  co_return StepSucceeded{"key(" + key + ")"};
}

// The wheel event needs a position, and the viewport's middle, (640,450), is used, so a scrollable
// area under that point takes the scroll. A positive dy moves down the page.
boost::asio::awaitable<StepEnd> scroll(CdpClient& client, const std::string& session, double dy) {
  Json params = Json::object();
  params["type"] = "mouseWheel";
  params["x"] = static_cast<double>(kComputerViewportWidth) / 2;
  params["y"] = static_cast<double>(kComputerViewportHeight) / 2;
  params["deltaX"] = 0;
  params["deltaY"] = dy;
  auto wheeled = co_await cdp_call(client, "Input.dispatchMouseEvent", std::move(params), session);
  if (!wheeled) co_return StepFailed{wheeled.error().message};
  co_return StepSucceeded{"scroll(" + whole_text(dy) + ")"};
}

// Tries the alternatives in turn and takes what is left as VisionDone. A new kind of action needs
// its own branch before that, since std::get throws on any other alternative.
boost::asio::awaitable<StepEnd> perform(CdpClient& client, const std::string& session,
                                        const VisionAction& action, const ComputerUseTiming& timing) {
  if (const auto* a = std::get_if<VisionClick>(&action))
    co_return co_await click(client, session, a->x, a->y);
  if (const auto* a = std::get_if<VisionType>(&action))
    co_return co_await type_text(client, session, a->text);
  if (const auto* a = std::get_if<VisionKey>(&action)) co_return co_await press_key(client, session, a->key);
  if (const auto* a = std::get_if<VisionScroll>(&action)) co_return co_await scroll(client, session, a->dy);
  if (const auto* a = std::get_if<VisionWait>(&action)) {
    const auto cap = static_cast<std::uint64_t>(timing.wait_cap.count());
    // The cap bounds the sleep, not the text: with the default cap a request for 45000 ms sleeps
    // 30000 ms and is recorded as wait(45000).
    co_await browser_sleep(std::chrono::milliseconds(std::min(a->ms, cap)));
    co_return StepSucceeded{"wait(" + std::to_string(a->ms) + ")"};
  }
  co_return StepFinished{std::get<VisionDone>(action).answer};
}

}  // namespace computer_use_loop_detail

namespace cld = computer_use_loop_detail;

// Labels come from aria-label, the value (never a password field's), the placeholder, the inner
// text, the title, the name and the tag name, in that order; a cut never splits a surrogate pair.
const std::string kElementTableScript =
    std::string(
        "(()=>{const out=[];const vw=window.innerWidth,vh=window.innerHeight;"
        "for(const e of document.querySelectorAll('") +
    cld::kInteractiveSelector +
    "')){if(out.length>=25)break;const r=e.getBoundingClientRect();"
    "if(r.width<2||r.height<2||r.bottom<0||r.right<0||r.top>vh||r.left>vw)continue;"
    "const s=getComputedStyle(e);"
    "if(s.visibility==='hidden'||s.display==='none'||s.opacity==='0')continue;"
    "const secret=e.tagName==='INPUT'&&String(e.type).toLowerCase()==='password';"
    "const text=v=>typeof v==='string'?v:'';"
    "let l=text(e.getAttribute('aria-label'))||(secret?'':text(e.value))||text(e.placeholder)||"
    "text(e.innerText)||text(e.getAttribute('title'))||text(e.name)||text(e.tagName);"
    "l=l.trim().replace(/\\s+/g,' ');if(l.length>40){l=l.slice(0,40);"
    "const c=l.charCodeAt(39);if(c>=0xD800&&c<=0xDBFF)l=l.slice(0,39);}"
    "out.push('#'+out.length+' '+e.tagName.toLowerCase()+\" '\"+l+\"' @(\"+"
    "Math.round(r.left+r.width/2)+','+Math.round(r.top+r.height/2)+')');}"
    "return out.join('\\n');})()";

// Tests the hit element and then its ancestors: for a span inside a button the span fails, the
// button matches and its centre is returned. The onclick test also finds handlers assigned from
// script, which the [onclick] selector misses. Coordinates are relative to the viewport, as mouse
// events expect.
std::string click_snap_script(double x, double y) {
  return "(()=>{const h=document.elementFromPoint(" + cld::shortest(x) + "," + cld::shortest(y) +
         ");if(!h)return null;const centre=e=>{const r=e.getBoundingClientRect();"
         "return [r.left+r.width/2,r.top+r.height/2];};let e=h;"
         "for(let i=0;i<4&&e;i++,e=e.parentElement){if((e.matches&&e.matches('" +
         std::string(cld::kInteractiveSelector) + "'))||e.onclick)return centre(e);}return centre(h);})()";
}

boost::asio::awaitable<std::string> eval_string(CdpClient& client, const std::optional<std::string>& session,
                                                const std::string& expression) {
  auto reply = co_await cdp_call(client, "Runtime.evaluate", cld::evaluate_params(expression), session);
  // A failed call, a missing value and a value that is not a string all give the same empty text,
  // so callers cannot tell them apart.
  if (!reply) co_return std::string();
  const Json* value = cld::result_value(*reply);
  if (!value || !value->is_string()) co_return std::string();
  co_return value->get<std::string>();
}

// Running out of polls is not an error: the caller goes on with the page as it is. At the default
// 120 ms the pauses add up to 3 seconds, besides the time of the calls themselves. A failed
// evaluation reads as an empty state and simply costs one poll.
boost::asio::awaitable<void> wait_page_ready(CdpClient& client, const std::optional<std::string>& session,
                                             std::chrono::milliseconds poll) {
  for (int i = 0; i < kPageReadyPolls; ++i) {
    const std::string state = co_await eval_string(client, session, "document.readyState");
    if (state == "interactive" || state == "complete") co_return;
    co_await browser_sleep(poll);
  }
}

boost::asio::awaitable<std::string> page_fingerprint(CdpClient& client,
                                                     const std::optional<std::string>& session) {
  co_return co_await eval_string(client, session, cld::kFingerprintExpression);
}

// The vision client is held by reference and must outlive the awaited loop. A max_steps of 0 still
// opens the page, then returns an outcome with no actions and done false.
boost::asio::awaitable<base::Result<ComputerUseOutcome>> computer_use_loop(
    std::string ws_url, std::string page_url, std::string goal, std::uint64_t max_steps,
    const VisionClient& vision, bool allow_private, ComputerUseTiming timing) {
  auto connected = co_await cdp_connect(ws_url);
  if (!connected) co_return base::fail(std::move(connected.error()));
  // Refers into the local result, so whichever return is taken destroys the client and with it the
  // connection.
  CdpClient& client = *connected;
  auto attached = co_await attach_page_target(client);
  if (!attached) co_return base::fail(std::move(attached.error()));
  const std::string session = *attached;
  const std::optional<std::string> in_page = session;

  Json metrics = Json::object();
  metrics["width"] = kComputerViewportWidth;
  metrics["height"] = kComputerViewportHeight;
  // A scale of 1 makes one screenshot pixel one CSS pixel, so positions read off the picture can
  // be sent as mouse coordinates without conversion.
  metrics["deviceScaleFactor"] = 1;
  metrics["mobile"] = false;
  co_await cld::call_ignoring(client, "Emulation.setDeviceMetricsOverride", std::move(metrics), session);
  co_await cld::call_ignoring(client, "Page.enable", Json::object(), session);
  // Interception has to be on, and its hook set, before navigation, or the first request would
  // pass unchecked. A failure here therefore ends the run, unlike the two set-up calls above.
  if (!allow_private) {
    auto fetch = co_await cdp_call(client, "Fetch.enable", fetch_interception_params(), session);
    if (!fetch) co_return base::fail(std::move(fetch.error()));
    // Paused requests are answered only while a command is waiting for its reply, so those
    // arriving during a sleep wait for the next command. The readiness polls thus also keep a
    // guarded page loading.
    client.event_hook = cdp_fetch_guard;
  }
  Json nav = Json::object();
  nav["url"] = page_url;
  auto navigated = co_await cdp_call(client, "Page.navigate", std::move(nav), session);
  if (!navigated) co_return base::fail(std::move(navigated.error()));
  // The command itself succeeds even when the page cannot be loaded; the browser then names the
  // reason in errorText.
  if (navigated->is_object() && navigated->contains("errorText") && (*navigated)["errorText"].is_string())
    co_return base::fail("页面导航失败：" + (*navigated)["errorText"].get<std::string>());
  co_await wait_page_ready(client, in_page, timing.ready_poll);

  ComputerUseOutcome outcome;
  // The baseline is taken once the page has opened, so the first step is compared with the opened
  // page and not with the blank one.
  std::string last_fingerprint = co_await page_fingerprint(client, in_page);
  std::uint32_t unchanged = 0;
  std::string hint;
  // Failed actions use up the budget too, since each pass counts.
  for (std::uint64_t step = 0; step < max_steps; ++step) {
    Json format = Json::object();
    format["format"] = "png";
    auto shot = co_await cdp_call(client, "Page.captureScreenshot", std::move(format), session);
    if (!shot) co_return base::fail(std::move(shot.error()));
    if (!shot->is_object() || !shot->contains("data") || !(*shot)["data"].is_string())
      co_return base::fail("截图无 data");
    const std::string screenshot = (*shot)["data"].get<std::string>();
    std::string elements = co_await eval_string(client, in_page, kElementTableScript);
    if (elements.empty()) elements = cld::kNoElements;
    const std::string page_line = co_await eval_string(client, in_page, cld::kPageLineExpression);
    const std::string context =
        "当前页面：" + page_line + "\n可交互元素(编号 标签 @中心坐标)：\n" + elements + "\n" + hint;

    auto action = co_await vision_next_action(vision, screenshot, goal, outcome.actions, context,
                                              kComputerViewportWidth, kComputerViewportHeight);
    if (!action) co_return base::fail(std::move(action.error()));
    const cld::StepEnd end = co_await cld::perform(client, session, *action, timing);
    // Finishing skips the settling and the comparison; "done" is still recorded, so it counts
    // among the actions.
    if (const auto* finished = std::get_if<cld::StepFinished>(&end)) {
      outcome.actions.push_back("done");
      outcome.answer = finished->answer;
      outcome.done = true;
      co_return outcome;
    }
    // A failed step neither raises nor resets the unchanged count, and the fingerprint stays as it
    // was. Its message replaces the hint and reaches the model with the next screenshot.
    if (const auto* failed = std::get_if<cld::StepFailed>(&end)) {
      outcome.actions.push_back("失败:" + failed->message);
      hint = "上一步失败：" + failed->message;
      continue;
    }
    outcome.actions.push_back(std::get<cld::StepSucceeded>(end).text);
    // The pause comes before the readiness poll because right after a click the old document may
    // still report "complete", and the poll would return before a navigation has begun.
    co_await browser_sleep(timing.settle);
    co_await wait_page_ready(client, in_page, timing.ready_poll);
    std::string fingerprint = co_await page_fingerprint(client, in_page);
    if (fingerprint != last_fingerprint) {
      unchanged = 0;
      hint.clear();
      last_fingerprint = std::move(fingerprint);
      continue;
    }
    ++unchanged;
    // Three unchanged steps run like this: count 1 sets the mild hint, count 2 the one urging
    // another place or done, and count 3 ends the loop.
    hint = unchanged == 1 ? kUnchangedOnceHint : kUnchangedAgainHint;
    if (unchanged >= kUnchangedStepsLimit) break;
  }
  // Reached when the budget or the unchanged limit ends the run; this is a successful result with
  // done false and an empty answer.
  co_return outcome;
}

}  // namespace agent
