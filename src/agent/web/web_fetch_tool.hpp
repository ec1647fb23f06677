// The web_fetch tool: one page over HTTP as readable text. Redirects are followed here, at most
// five requests in all, each target through the network guard; the body is read under a 10 MiB
// cap and decoded by its charset; HTML becomes text with its title.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/core/tool.hpp"
#include "agent/web/net_guard.hpp"

namespace agent {

inline constexpr std::uint64_t kWebFetchTimeoutMs = 15000;
inline constexpr int kWebFetchMaxRequests = 5;

class WebFetchTool : public Tool {
 public:
  explicit WebFetchTool(bool allow_private) : guard_(allow_private) {}
  explicit WebFetchTool(NetGuard guard) : guard_(std::move(guard)) {}
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  NetGuard guard_;
};

ToolSpec web_fetch_schema();

}  // namespace agent
