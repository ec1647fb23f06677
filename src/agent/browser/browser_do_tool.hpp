// browser_do: one page opened in a browser of the call's own, driven over the DevTools protocol
// through a short list of clicks, fills and waits, then read back as title and visible text. In
// strict mode every request of the page is judged by the Fetch guard, and the browser reaches the
// network only through a SOCKS guard of the call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/browser/cdp_client.hpp"
#include "agent/core/tool.hpp"
#include "agent/web/net_guard.hpp"

namespace agent {

inline constexpr std::size_t kMaxPageActions = 64;
inline constexpr std::chrono::seconds kActionBudget{120};
inline constexpr std::uint64_t kMaxActionWaitMs = 30000;
inline constexpr int kReadyProbes = 60;
inline constexpr std::chrono::milliseconds kReadyProbePeriod{100};
inline constexpr std::size_t kPageTextLimit = 2097152;

struct PageActionsOutcome {
  std::string title;
  std::string text;
  std::uint64_t steps = 0;
  std::vector<std::string> failed_actions;
};

// The text as a JSON string literal (usable as a JavaScript one).
std::string js_string_literal(std::string_view text);

// Runtime.evaluate of the expression in the attached page: its value, or the exception's text.
boost::asio::awaitable<base::Result<Json>> cdp_evaluate(CdpClient& client, const std::string& session_id,
                                                        const std::string& expression);

// Connects, attaches, navigates to `start_url`, plays the actions and reads the page's text.
// `intercept` switches the Fetch guard on.
boost::asio::awaitable<base::Result<PageActionsOutcome>> run_page_actions(std::string ws_url,
                                                                          std::string start_url, Json actions,
                                                                          bool intercept);

class BrowserDoTool : public Tool {
 public:
  explicit BrowserDoTool(bool allow_private) : guard_(allow_private) {}
  explicit BrowserDoTool(NetGuard guard) : guard_(std::move(guard)) {}
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // The url missing or refused by its text, too many actions: judged without starting a browser.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;

 private:
  NetGuard guard_;
};

ToolSpec browser_do_schema();

}  // namespace agent
