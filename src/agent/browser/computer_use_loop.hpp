// The see–decide–act loop of computer_use on a browser that the caller launched: connect over
// DevTools, attach to the blank page, fix the viewport at 1280 × 900, switch the Fetch guard on in
// strict mode, open the page; then per step a screenshot and a table of the visible interactive
// elements go to the vision step, whose one action is played with DevTools input events, and the
// page's fingerprint tells whether anything changed.
//
// The loop ends on "done", when the step budget is spent, after three successful steps in a row
// that changed nothing, or at the first error it does not absorb (connect, attach, the guard, the
// navigation, the screenshot, the vision step). A failed input call is a step of its own
// ("失败:…") and is told to the model on the next step. The loop owns its DevTools connection and
// drops it when it ends; the browser itself is the caller's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/browser/cdp_client.hpp"
#include "agent/browser/vision_step.hpp"
#include "base/result.hpp"

namespace agent {

inline constexpr std::uint32_t kComputerViewportWidth = 1280;
inline constexpr std::uint32_t kComputerViewportHeight = 900;
inline constexpr std::uint32_t kUnchangedStepsLimit = 3;
inline constexpr std::size_t kTypedTextShown = 20;
inline constexpr int kPageReadyPolls = 25;

// The loop's waits; tests may shorten them.
struct ComputerUseTiming {
  std::chrono::milliseconds settle{500};      // after every successful action but done
  std::chrono::milliseconds wait_cap{30000};  // the longest sleep of a wait action
  std::chrono::milliseconds ready_poll{120};  // between two readiness polls
};

struct ComputerUseOutcome {
  std::vector<std::string> actions;
  std::string answer;
  bool done = false;
};

inline constexpr const char* kUnchangedOnceHint = "上一步后页面无明显变化。";
inline constexpr const char* kUnchangedAgainHint =
    "上一步后页面连续无明显变化——请换个位置/元素，或若目标已达成就 done。";

// The script that lists up to 25 visible interactive elements, one line each:
// "#<n> <tag> '<label>' @(<x>,<y>)". A password field is never labelled by its value.
extern const std::string kElementTableScript;

// The script that answers the centre of the interactive element at (x, y), or of the element hit
// there when none of it and its three nearest ancestors is interactive; null where nothing is.
std::string click_snap_script(double x, double y);

// "Runtime.evaluate" by value: the string at result.value, else empty (never fails).
boost::asio::awaitable<std::string> eval_string(CdpClient& client, const std::optional<std::string>& session,
                                                const std::string& expression);

// At most 25 polls of document.readyState until "interactive" or "complete", `poll` apart.
boost::asio::awaitable<void> wait_page_ready(CdpClient& client, const std::optional<std::string>& session,
                                             std::chrono::milliseconds poll);

// The page's address, title and visible text length joined by "|"; empty when evaluation failed.
boost::asio::awaitable<std::string> page_fingerprint(CdpClient& client,
                                                     const std::optional<std::string>& session);

boost::asio::awaitable<base::Result<ComputerUseOutcome>> computer_use_loop(
    std::string ws_url, std::string page_url, std::string goal, std::uint64_t max_steps,
    const VisionClient& vision, bool allow_private, ComputerUseTiming timing = {});

}  // namespace agent
