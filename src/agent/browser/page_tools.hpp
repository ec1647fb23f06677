// browser_read and browser_screenshot: one page rendered by a headless browser run of its own,
// which writes one file (the serialised DOM, or a PNG) and is stopped once that file is complete.
// In strict mode the start URL and every redirect pass the network guard ahead of the browser,
// and the browser reaches the network only through a SOCKS guard of the call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/core/tool.hpp"
#include "agent/web/net_guard.hpp"

namespace agent {

inline constexpr std::size_t kDomReadLimit = 2097152;
inline constexpr std::uint64_t kRenderWaitExtraMs = 15000;

class BrowserReadTool : public Tool {
 public:
  explicit BrowserReadTool(bool allow_private) : guard_(allow_private) {}
  explicit BrowserReadTool(NetGuard guard) : guard_(std::move(guard)) {}
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  NetGuard guard_;
};

class BrowserScreenshotTool : public Tool {
 public:
  explicit BrowserScreenshotTool(bool allow_private) : guard_(allow_private) {}
  explicit BrowserScreenshotTool(NetGuard guard) : guard_(std::move(guard)) {}
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // The url and path missing or of another type, an address the guard refuses, an output path that
  // cannot be resolved: judged without loading anything.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;

 private:
  NetGuard guard_;
};

ToolSpec browser_read_schema();
ToolSpec browser_screenshot_schema();

}  // namespace agent
