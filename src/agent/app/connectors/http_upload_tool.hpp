// The tool http_upload: one local file goes, as a multipart/form-data POST, to the server behind
// an HTTP connector of the user's configuration, and the server's answer comes back to the model.
// The model only chooses a path on the connector's own origin; the host and the cookie come from
// the connector, so neither the file's bytes nor the cookie pass through the model, and the file
// cannot be sent to a host of the model's choosing. The connection state of the connector plays no
// part, and nothing survives a call. Every failure is {"error": "http_upload: …"}.
//
// The part's field and file names come from the model: a CR, LF or NUL in either is refused (it
// would start a header or a part of the model's making), and a '"' is written as %22, as browsers do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/core/tool.hpp"
#include "agent/mcp/mcp_config.hpp"

namespace net {
class HttpClient;
}

namespace agent::app {

class AgentHttpClients;
class McpHub;

inline constexpr std::uint64_t kUploadFileLimit = std::uint64_t{64} << 20;
// Characters of the answer's text that are kept, and those quoted in a failure.
inline constexpr std::size_t kUploadAnswerChars = 32768;
inline constexpr std::size_t kUploadFailureBodyChars = 300;

ToolSpec http_upload_schema();

// Where an upload goes: scheme "://" host part of the connector's url (user information and port
// kept, its path and query dropped), and the value of its first header named "cookie" in any case.
struct UploadTarget {
  std::string origin;
  std::string cookie;
  bool operator==(const UploadTarget&) const = default;
};
// The target, or the reason without the tool and connector names: "不是 HTTP 连接器（…）",
// "连接器 url 非法（缺 scheme）：{url}", "连接器 url 非法（缺主机）：{url}".
std::expected<UploadTarget, std::string> upload_target(const mcp::McpServerEntry& entry);

// The part's content type from the extension of the upload name (ASCII case ignored).
std::string_view upload_content_type(std::string_view name);

// The whole multipart body of one file part; `field` and `name` are free of CR, LF and NUL.
std::string multipart_body(std::string_view boundary, std::string_view field, std::string_view name,
                           std::string_view bytes);

// What an upload call sends and where: its trimmed arguments and the connector's target.
struct UploadCall {
  std::string server;
  std::string url_path;
  std::string file;
  std::string name;
  std::string field;
  UploadTarget target;
};
// The call's arguments and its connector, read under the hub's configuration lock; or the tool's
// refusal (an argument missing or blank, a header-breaking name, a file path or url_path holding a
// NUL, a url_path that is no server path, a connector missing, disabled or without an HTTP origin).
// Touches neither the file nor the network.
std::expected<UploadCall, ToolOutput> http_upload_call_arguments(const McpHub& hub, const Json& args);

// A call's work on `client` (the upload client: its time-out, no redirects, no headers of its own):
// {"status", "bytes_sent", "response"} or {"error": …}.
// A call put to approval (`approved`, the arguments as its card showed them) sends the file the card
// judged, opened with no link followed on the way, or nothing.
boost::asio::awaitable<ToolOutput> execute_http_upload(const McpHub& hub, net::HttpClient& client, Json args,
                                                       std::optional<Json> approved = std::nullopt);

class HttpUploadTool final : public Tool {
 public:
  HttpUploadTool(std::shared_ptr<McpHub> hub, std::shared_ptr<AgentHttpClients> clients)
      : hub_(std::move(hub)), clients_(std::move(clients)) {}
  ToolSpec spec() const override { return http_upload_schema(); }
  bool fixed_spec() const override { return true; }
  // Sends through the application's upload client.
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
  // The arguments with where the file leads ("opens", when a link takes it elsewhere) and which
  // file it is ("file_id"), judged for the card.
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;

 private:
  const std::shared_ptr<McpHub> hub_;
  const std::shared_ptr<AgentHttpClients> clients_;
};

}  // namespace agent::app
