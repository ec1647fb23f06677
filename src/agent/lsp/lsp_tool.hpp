// The lsp tool: hover, definition, references, document symbols and diagnostics of one source file,
// asked of the language server that lsp.json names for the file's extension. One server runs per
// extension and workspace root; it is started on first use, told "shutdown" and "exit" when it
// fails, idles too long or the tool shuts down, and started afresh by the next call.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/tool.hpp"
#include "agent/lsp/lsp_client.hpp"
#include "agent/lsp/lsp_config.hpp"
#include "base/async_mutex.hpp"

namespace agent::lsp {

struct LspToolLimits {
  LspLimits connection;
  std::chrono::steady_clock::duration diagnostics_wait = std::chrono::seconds(8);
  std::chrono::steady_clock::duration idle = std::chrono::minutes(30);
};

// One running server: its connection behind the lock that one call holds for its whole operation.
struct LspSession {
  base::AsyncMutex mutex;
  std::unique_ptr<LspClient> client;  // guarded by mutex
  std::atomic<std::chrono::steady_clock::rep> last_used{0};
};
using LspSessionHandle = std::shared_ptr<LspSession>;

// The running servers by extension key "@" root URI; the lock is held only for a map operation.
struct LspRegistry {
  std::mutex lock;  // guards sessions
  std::map<std::string, LspSessionHandle> sessions;
};

class LspTool final : public Tool {
 public:
  // Reads lsp.json once; an unusable file gives the empty table.
  explicit LspTool(const std::filesystem::path& config_path, LspToolLimits limits = {});
  LspTool(LspServers servers, LspToolLimits limits);
  ~LspTool() override;

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

  // At application exit: every running server gets "shutdown" and "exit", then its group is killed.
  boost::asio::awaitable<void> shutdown_all();

  const LspServers& servers() const { return servers_; }
  std::size_t running() const;

 private:
  boost::asio::awaitable<ToolOutput> lsp_tool_call(Json args, std::vector<std::filesystem::path> roots);
  boost::asio::awaitable<std::expected<LspSessionHandle, std::string>> lsp_session_acquire(
      const std::string& key, const std::string& root_uri);
  // Drops the session when the registry still holds it; its server is told goodbye in the background.
  boost::asio::awaitable<void> lsp_session_remove(const std::string& key, const std::string& root_uri,
                                                  const LspSessionHandle& session);

  LspServers servers_;
  LspToolLimits limits_;
  std::shared_ptr<LspRegistry> registry_;
};

// Starts the server and takes it through "initialize" and "initialized".
boost::asio::awaitable<LspResult<std::unique_ptr<LspClient>>> lsp_session_start(const LspServerConfig& config,
                                                                                const std::string& root_uri,
                                                                                LspLimits limits);
// Brings the server's copy of the document level with `text` (didOpen version 1, or didChange with
// the next version; nothing when the text is unchanged). The caller holds the session's lock.
boost::asio::awaitable<LspResult<void>> lsp_document_sync(LspClient& client, const std::string& uri,
                                                          const std::string& language_id,
                                                          const std::string& text);

}  // namespace agent::lsp
