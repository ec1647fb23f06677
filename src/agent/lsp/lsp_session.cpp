// Sessions of the lsp tool: starting a server, the registry of running ones, keeping documents in
// step, and retiring a server with "shutdown" and "exit".
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/lsp/lsp_tool.hpp"
#include "agent/tools/proc_runner.hpp"
#include "base/background.hpp"
#include "base/process.hpp"

namespace agent::lsp {

namespace asio = boost::asio;
using base::Json;
using Clock = std::chrono::steady_clock;

namespace lsp_session_detail {

Json initialize_params(const std::string& root_uri) {
  Json hover = Json::object();
  hover["contentFormat"] = {"markdown", "plaintext"};
  Json text_document = Json::object();
  text_document["hover"] = std::move(hover);
  // An empty object announces the feature without options; leaving the key out would say that the
  // client does not support it.
  text_document["definition"] = Json::object();
  text_document["references"] = Json::object();
  text_document["documentSymbol"] = Json::object();
  text_document["publishDiagnostics"] = Json::object();
  Json capabilities = Json::object();
  capabilities["textDocument"] = std::move(text_document);
  Json client_info = Json::object();
  client_info["name"] = "zel-agent";
  client_info["version"] = "0.1.0";
  Json params = Json::object();
  params["processId"] = static_cast<std::int64_t>(::getpid());
  params["rootUri"] = root_uri;
  params["capabilities"] = std::move(capabilities);
  params["clientInfo"] = std::move(client_info);
  return params;
}

}  // namespace lsp_session_detail

using namespace lsp_session_detail;

// The order is fixed by the protocol: "initialize" must be answered before "initialized" goes out,
// and documents come after both. When either step fails, the local client is destroyed on return,
// and its destructor kills the process group, so a failed handshake leaves no server running.
asio::awaitable<LspResult<std::unique_ptr<LspClient>>> lsp_session_start(const LspServerConfig& config,
                                                                         const std::string& root_uri,
                                                                         LspLimits limits) {
  base::SpawnOptions options;
  options.argv.push_back(config.command);
  options.argv.insert(options.argv.end(), config.args.begin(), config.args.end());
  // Model keys of this application that a language server has no business seeing.
  options.env_remove = child_env_secrets();
  options.stdin_mode = base::StdioMode::Pipe;
  options.stdout_mode = base::StdioMode::Pipe;
  // Only the server's output is read by the client. A piped error stream that nobody drains could
  // fill up and block the server.
  options.stderr_mode = base::StdioMode::Null;
  auto child = base::ChildProcess::spawn(options);
  if (!child) co_return std::unexpected(LspError::spawn(child.error().text()));
  std::unique_ptr<LspClient> client = co_await LspClient::attach(std::move(*child), limits);
  // Only success matters here: the capabilities the server answers with are dropped, so later
  // requests are sent without checking them.
  if (auto init = co_await client->lsp_send_request("initialize", initialize_params(root_uri)); !init) {
    co_return std::unexpected(std::move(init.error()));
  }
  if (auto done = co_await client->lsp_send_notification("initialized", Json::object()); !done) {
    co_return std::unexpected(std::move(done.error()));
  }
  co_return client;
}

// Brings the server's copy of one document to `text`: didOpen the first time, didChange when the
// text differs, nothing when it is equal. Calls on one client must not overlap, because the map is
// read before the send and written after it; two overlapping first calls could both send didOpen.
asio::awaitable<LspResult<void>> lsp_document_sync(LspClient& client, const std::string& uri,
                                                   const std::string& language_id, const std::string& text) {
  const auto it = client.documents.find(uri);
  if (it == client.documents.end()) {
    Json document = Json::object();
    document["uri"] = uri;
    document["languageId"] = language_id;
    document["version"] = 1;
    document["text"] = text;
    Json params = Json::object();
    params["textDocument"] = std::move(document);
    if (auto sent = co_await client.lsp_send_notification("textDocument/didOpen", std::move(params)); !sent)
      co_return sent;
    // Recorded only after the send succeeded. After a failure the map still holds the old state,
    // so the next call tries again.
    client.documents[uri] = {text, 1};
    co_return LspResult<void>{};
  }
  // Sending nothing also keeps the stored diagnostics, which still belong to this text.
  if (it->second.first == text) co_return LspResult<void>{};
  // Versions go 1, 2, 3 and stay at the maximum, since adding 1 there would be signed overflow.
  const std::int64_t version = it->second.second == INT64_MAX ? INT64_MAX : it->second.second + 1;
  Json document = Json::object();
  document["uri"] = uri;
  document["version"] = version;
  Json change = Json::object();
  // A change without a range replaces the whole document, so no edit positions have to be worked
  // out.
  change["text"] = text;
  Json params = Json::object();
  params["textDocument"] = std::move(document);
  params["contentChanges"] = Json::array({std::move(change)});
  if (auto sent = co_await client.lsp_send_notification("textDocument/didChange", std::move(params)); !sent)
    co_return sent;
  client.documents[uri] = {text, version};
  // Without this, a list published for the previous text could satisfy the next
  // lsp_wait_diagnostics.
  client.forget_diagnostics(uri);
  co_return LspResult<void>{};
}

namespace lsp_session_detail {

// Tells a session's server goodbye once the calls that still hold it are done.
asio::awaitable<void> retire(LspSessionHandle session) {
  // The handle is taken by value, so the session outlives the suspensions here even when the
  // registry has dropped it. Resetting the client under the lock makes a second retire of the same
  // session do nothing.
  base::AsyncLock held = co_await session->mutex.lock();
  if (session->client) {
    co_await session->client->shutdown();
    session->client.reset();
  }
}

// A plain count, which last_used can store atomically; watch_idle turns it back into a time point
// of the same clock.
Clock::rep now_ticks() { return Clock::now().time_since_epoch().count(); }

// Retires a registered session once it has not been used for `idle`.
asio::awaitable<void> watch_idle(std::weak_ptr<LspRegistry> registry, std::string key,
                                 std::weak_ptr<LspSession> watched, Clock::duration idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    {
      // This strong handle lives only in the inner block. Held across the wait below, it would
      // keep the session and its server alive for the whole idle period.
      const LspSessionHandle session = watched.lock();
      if (!session) co_return;
      timer.expires_at(Clock::time_point(Clock::duration(session->last_used.load())) + idle);
    }
    co_await timer.async_wait(asio::use_awaitable);
    LspSessionHandle session = watched.lock();
    const auto owner = registry.lock();
    if (!session || !owner) co_return;
    // The session may have been used during the wait. With an idle limit of 60 s and a last use at
    // 100 s, the timer fires at 160 s; a use at 130 s leaves only 30 s of idleness, so the loop
    // waits again until 190 s.
    if (Clock::now() - Clock::time_point(Clock::duration(session->last_used.load())) < idle) continue;
    if (session->mutex.is_locked()) {
      session->last_used.store(now_ticks());  // in use: look again one idle period later
      continue;
    }
    {
      std::lock_guard lock(owner->lock);
      const auto it = owner->sessions.find(key);
      // The slot may be gone or hold a newer session under the same key. Whoever takes a session
      // out of the registry also retires it, so there is nothing left to do here in either case.
      if (it == owner->sessions.end() || it->second != session) co_return;
      owner->sessions.erase(it);
    }
    // Runs after the block above has released the registry lock, as shutting down suspends and may
    // wait for the server.
    co_await retire(std::move(session));
    co_return;
  }
}

}  // namespace lsp_session_detail

// Answers the registered session for this extension and root, or starts and registers a new one.
// The registry lock is not held while the server starts, so two calls may both miss and start one
// each; the later to finish takes the slot and retires the other.
asio::awaitable<std::expected<LspSessionHandle, std::string>> LspTool::lsp_session_acquire(
    const std::string& key, const std::string& root_uri) {
  const std::string session_key = key + "@" + root_uri;
  {
    std::lock_guard lock(registry_->lock);
    if (const auto it = registry_->sessions.find(session_key); it != registry_->sessions.end()) {
      // Refreshed under the registry lock, before the handle is handed out, so that the idle
      // watcher sees the new use.
      it->second->last_used.store(now_ticks());
      co_return it->second;
    }
  }
  const LspServerConfig* config = lsp_config_lookup(servers_, key);
  if (config == nullptr)
    co_return std::unexpected("未为扩展名 '" + key + "' 配置语言服务器（在 lsp.json 配置）");
  auto client = co_await lsp_session_start(*config, root_uri, limits_.connection);
  if (!client) co_return std::unexpected("启动语言服务器失败：" + client.error().display());
  auto session = std::make_shared<LspSession>();
  session->client = std::move(*client);
  session->last_used.store(now_ticks());
  LspSessionHandle replaced;
  {
    std::lock_guard lock(registry_->lock);
    // A missing slot is created empty, so `replaced` is null unless another call registered a
    // session in the meantime.
    LspSessionHandle& slot = registry_->sessions[session_key];
    replaced = std::exchange(slot, session);
  }
  const auto executor = co_await asio::this_coro::executor;
  if (replaced) base::spawn_detached(executor, "lsp retire", retire(std::move(replaced)));
  // The watcher receives the registry and the session as weak pointers and so keeps neither alive.
  // Each registered session gets its own watcher.
  base::spawn_detached(executor, "lsp idle watch", watch_idle(registry_, session_key, session, limits_.idle));
  co_return session;
}

asio::awaitable<void> LspTool::lsp_session_remove(const std::string& key, const std::string& root_uri,
                                                  const LspSessionHandle& session) {
  LspSessionHandle removed;
  {
    std::lock_guard lock(registry_->lock);
    const auto it = registry_->sessions.find(key + "@" + root_uri);
    // Only the failed server goes: one that another call started meanwhile stays.
    if (it != registry_->sessions.end() && it->second == session) {
      removed = std::move(it->second);
      registry_->sessions.erase(it);
    }
  }
  // Retiring is detached because it waits for the session's mutex: awaited here, it would never
  // finish for a caller that still holds that mutex.
  if (removed)
    base::spawn_detached(co_await asio::this_coro::executor, "lsp retire", retire(std::move(removed)));
}

asio::awaitable<void> LspTool::shutdown_all() {
  std::map<std::string, LspSessionHandle> sessions;
  {
    std::lock_guard lock(registry_->lock);
    // Emptying the registry in one step keeps the lock out of the awaits below. Idle watchers that
    // wake later no longer find their entry and end. The sessions are then retired one after
    // another, so their waiting times add up.
    sessions.swap(registry_->sessions);
  }
  for (auto& [key, session] : sessions) co_await retire(std::move(session));
}

// Counts registered sessions only: a server still starting is not included, nor is one already
// taken out but still shutting down.
std::size_t LspTool::running() const {
  std::lock_guard lock(registry_->lock);
  return registry_->sessions.size();
}

}  // namespace agent::lsp
