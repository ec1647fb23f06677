// The client error's texts and the conversions of start-up, request and transport failures.
#include <cerrno>

#include <gtest/gtest.h>

#include "agent/mcp/mcp_error.hpp"

namespace {

using namespace agent::mcp;

// Pins the display text of McpError values, then checks how transport chains, request failures and
// start-up failures turn into such values. The conversion tests mostly compare with errors built
// by the same factories, so the wording is settled in the first test and only the choice of error
// in the others. The bool passed to each conversion selects the HTTP form: a closed connection
// becomes disconnected() with false and an HTTP error with true.
TEST(McpErrorText, EveryKind) {
  const std::vector<std::pair<McpError, std::string>> cases = {
      {McpError::spawn("program not found"), "启动连接器进程失败: program not found"},
      {McpError::io("Permission denied"), "IO: Permission denied"},
      {McpError::server(-32601, "Method not found"), "连接器返回错误（code -32601）：Method not found"},
      {McpError::protocol("x"), "协议错误: x"},
      {McpError::timeout(), "响应超时"},
      {McpError::disconnected(), "连接器已断开"},
      {McpError::exited("a\nb"), "连接器进程已退出：a\nb"},
      {McpError::auth_required("服务端要求登录"), "需要登录：服务端要求登录"},
      {McpError::http(kHttpClosedText), "HTTP 错误（连接已断开：服务端已关闭，请重连）"},
      {McpError::redirect_refused(302), "远端重定向 302（已按治理策略拒绝跟随）"},
      {McpError::config("bad"), "配置错误: bad"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(mcp_error_display(error), text);
}

TransportError chain(std::vector<TransportLink> links) { return TransportError{std::move(links)}; }

TEST(McpErrorConversion, TransportChainsAndRequests) {
  const auto pipe = TransportLink::from_errno(EPIPE, "Broken pipe (os error 32)");
  const auto denied = TransportLink::from_errno(EACCES, "Permission denied (os error 13)");
  // The pipe link sits second, so the search has to go past the outermost link; stopping at
  // "outer" would give a protocol error.
  EXPECT_EQ(mcp_error_from_transport(chain({TransportLink::other("outer"), pipe}), false),
            McpError::disconnected());
  EXPECT_EQ(mcp_error_from_transport(chain({denied}), false),
            McpError::io("Permission denied (os error 13)"));
  // With the flag set, the same EPIPE link keeps its own text inside an HTTP error.
  EXPECT_EQ(mcp_error_from_transport(chain({pipe}), true), McpError::http("Broken pipe (os error 32)"));
  // With neither an I/O nor an HTTP link in the chain, the outermost text is the one shown, so
  // "inner" is dropped.
  EXPECT_EQ(
      mcp_error_from_transport(chain({TransportLink::other("outer"), TransportLink::other("inner")}), false),
      McpError::protocol("outer"));
  // An Http link carries a finished McpError, which comes back unchanged. It wins over the pipe
  // link behind it, which alone would give disconnected().
  TransportLink http{TransportLink::Kind::Http, "d", TransportLink::IoKind::Other,
                     McpError::redirect_refused(301)};
  EXPECT_EQ(mcp_error_from_transport(chain({TransportLink::other("o"), http, pipe}), false),
            McpError::redirect_refused(301));

  // One object is reused below, so fields keep their earlier values: "user" and has_reason are
  // still set when WrongKind and Timeout are checked, and must not show up there.
  RpcFailure f;
  f.kind = RpcFailure::Kind::Closed;
  EXPECT_EQ(mcp_error_from_service(f, false), McpError::disconnected());
  EXPECT_EQ(mcp_error_from_service(f, true), McpError::http(kHttpClosedText));
  f.kind = RpcFailure::Kind::Cancelled;
  EXPECT_EQ(mcp_error_display(mcp_error_from_service(f, false)), "协议错误: 请求已取消");
  f.message = "user";
  f.has_reason = true;
  EXPECT_EQ(mcp_error_display(mcp_error_from_service(f, false)), "协议错误: 请求已取消（user）");
  f.kind = RpcFailure::Kind::WrongKind;
  EXPECT_EQ(mcp_error_from_service(f, false), McpError::protocol(kWrongResultKindText));
  f.kind = RpcFailure::Kind::Timeout;
  EXPECT_EQ(mcp_error_from_service(f, true), McpError::timeout());
  f.kind = RpcFailure::Kind::Server;
  f.code = -32602;
  f.message = "bad";
  EXPECT_EQ(mcp_error_from_service(f, true), McpError::server(-32602, "bad"));
}

TEST(McpErrorConversion, StartUp) {
  InitFailure mismatch;
  mismatch.kind = InitFailure::Kind::VersionMismatch;
  mismatch.client_versions = {"2026-07-28", "2025-11-25"};
  mismatch.server_versions = {"2024-11-05"};
  EXPECT_EQ(mcp_error_display(mcp_error_from_init(mismatch, false)),
            "协议错误: 协议版本不兼容：客户端支持 2026-07-28、2025-11-25，服务端支持 2024-11-05");
  InitFailure closed;
  closed.kind = InitFailure::Kind::Closed;
  InitFailure server;
  server.kind = InitFailure::Kind::Server;
  server.code = -32601;
  server.message = "Method not found";
  EXPECT_EQ(mcp_error_from_init(server, false), McpError::server(-32601, "Method not found"));
  InitFailure cancelled;
  cancelled.kind = InitFailure::Kind::Cancelled;
  EXPECT_EQ(mcp_error_from_init(cancelled, false), McpError::protocol("连接已取消"));

  // Builds the failure of a start-up in which both attempts failed, with one nested failure for
  // each.
  auto both = [](InitFailure discover, InitFailure classic) {
    InitFailure b;
    b.kind = InitFailure::Kind::Both;
    b.discover = std::make_shared<InitFailure>(std::move(discover));
    b.classic = std::make_shared<InitFailure>(std::move(classic));
    return b;
  };
  InitFailure login;
  login.kind = InitFailure::Kind::Transport;
  TransportLink http{TransportLink::Kind::Http, "", TransportLink::IoKind::Other,
                     McpError::auth_required("x")};
  login.transport = chain({http});
  // A log-in demand is never hidden behind the other attempt's failure.
  EXPECT_EQ(mcp_error_from_init(both(login, closed), true), McpError::auth_required("x"));
  // Swapping the slots and clearing the flag leaves the result the same, so neither decides
  // whether the log-in demand surfaces.
  EXPECT_EQ(mcp_error_from_init(both(closed, login), false), McpError::auth_required("x"));
  // Otherwise the classic initialize's failure is shown.
  EXPECT_EQ(mcp_error_from_init(both(server, closed), false), McpError::disconnected());
  // The discover attempt's -32601 is dropped here too; the flag changes only how the classic
  // attempt's Closed is expressed.
  EXPECT_EQ(mcp_error_from_init(both(server, closed), true), McpError::http(kHttpClosedText));
}

}  // namespace
