/*
 * Answers one question about a source file per call: it checks the arguments, reads the file,
 * takes the session for the file's key and root, brings the server's copy of the document up to
 * date, sends the request and renders the reply as JSON. The session's lock is held from the sync
 * to the reply, so two calls on one server cannot mix their steps. When the sync or the request
 * fails, the lock is released and the session removed, and the next call acquires a new one.
 */
#include "agent/lsp/lsp_tool.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/core/app_places.hpp"
#include "agent/lsp/lsp_render.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"

namespace agent::lsp {

namespace asio = boost::asio;
using base::Json;

namespace lsp_tool_detail {

constexpr const char* kNoServers =
    "lsp: 未配置语言服务器。请在 <数据目录>/lsp.json 配置，如 "
    "{\".rs\":{\"command\":\"rust-analyzer\",\"language_id\":"
    "\"rust\"}}";
// Ends the messages of failures after which the session is gone, so that a retry reaches a new
// server.
constexpr const char* kReset = "（连接已重置，重试将重启语言服务器）";

// A non-negative JSON integer, else 0; the wire carries its low 32 bits.
std::uint32_t position_argument(const Json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end()) return 0;
  // The cast keeps the value modulo 2^32: 4294967297 becomes 1.
  return static_cast<std::uint32_t>(lsp_unsigned(*it).value_or(0));
}

// File names are plain bytes on POSIX, while the URIs and JSON built from them need valid UTF-8.
std::string path_text(const std::filesystem::path& path) {
  return base::lossy_utf8(base::as_bytes(path.native()));
}

// The file as given, relative paths against the first root, canonicalised when the file system can.
std::string resolve_path(const std::string& argument, const std::filesystem::path& root) {
  std::filesystem::path path(argument);
  if (!path.is_absolute()) path = root / path;
  // This overload reports failure through `ec` instead of throwing. For a missing file the joined
  // path goes on, and the later read produces the error message.
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  return path_text(ec ? path : canonical);
}

// Gives an array whatever shape the reply has: a single object becomes a list of one, null an
// empty list. Items the formatter returns nothing for are dropped.
Json location_list(const Json& result, const std::vector<std::string>& lines,
                   const std::string& display_path) {
  Json list = Json::array();
  if (result.is_array()) {
    for (const Json& item : result) {
      if (auto line = lsp_format_locations(item, lines, display_path)) list.push_back(std::move(*line));
    }
  } else if (result.is_object()) {
    if (auto line = lsp_format_locations(result, lines, display_path)) list.push_back(std::move(*line));
  }
  return list;
}

// The params shared by hover, definition and references. `character` must already be a UTF-16
// column.
Json position_params(const std::string& uri, std::uint32_t line, std::uint32_t character) {
  Json text_document = Json::object();
  text_document["uri"] = uri;
  Json position = Json::object();
  position["line"] = line;
  position["character"] = character;
  Json params = Json::object();
  params["textDocument"] = std::move(text_document);
  params["position"] = std::move(position);
  return params;
}

// Marks the session used when the call ends, for the idle limit.
struct TouchOnExit {
  // A reference, so the session handle must be declared before this guard and outlive it. The
  // destructor runs on each later return, the failure paths included.
  LspSession& session;
  ~TouchOnExit() { session.last_used.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
};

}  // namespace lsp_tool_detail

using namespace lsp_tool_detail;

LspTool::LspTool(const std::filesystem::path& config_path, LspToolLimits limits)
    : LspTool(lsp_config_load(config_path), limits) {}

LspTool::LspTool(LspServers servers, LspToolLimits limits)
    : servers_(std::move(servers)), limits_(limits), registry_(std::make_shared<LspRegistry>()) {}

LspTool::~LspTool() = default;

ToolSpec LspTool::spec() const { return lsp_schema(); }

asio::awaitable<ToolCallResult> LspTool::call(Json args, const ToolContext& ctx) {
  co_return co_await lsp_tool_call(std::move(args), ctx.roots);
}

asio::awaitable<ToolOutput> LspTool::lsp_tool_call(Json args, std::vector<std::filesystem::path> roots) {
  if (servers_.empty()) co_return lsp_tool_error(kNoServers);
  // Arguments that are no object count as empty and end in the "'path' is required" error below.
  if (!args.is_object()) args = Json::object();
  // A missing or non-string operation stays empty and ends in the unknown-operation error, which
  // is reached only after the document sync.
  std::string operation;
  if (const auto it = args.find("operation"); it != args.end() && it->is_string())
    operation = it->get<std::string>();
  const auto path_arg = args.find("path");
  if (path_arg == args.end() || !path_arg->is_string()) co_return lsp_tool_error("lsp: 'path' is required");
  const std::string argument = path_arg->get<std::string>();
  if (roots.empty()) co_return lsp_tool_error("lsp: no workspace_roots");

  const std::string path = resolve_path(argument, roots.front());
  // Asked about the resolved path and before the file is read, so a symbolic link that could be
  // resolved is judged by its target.
  if (auto refusal = app_secret_refusal(path)) co_return lsp_tool_error("lsp: " + *refusal);
  const std::string key = lsp_config_key(path);
  // Opened without blocking and refused unless regular: a FIFO or a device cannot hang the call.
  auto bytes = base::read_regular_file_text(path);
  if (!bytes) co_return lsp_tool_error("lsp: 读取 " + argument + " 失败：" + bytes.error());
  // The server receives this converted text, and the column conversion below uses the same string,
  // so both agree on the lines.
  const std::string text = base::lossy_utf8(base::as_bytes(*bytes));
  const std::string language_id = lsp_language_id(lsp_config_lookup(servers_, key), key);
  const std::string root_uri = lsp_path_to_uri(path_text(roots.front()));
  const std::string uri = lsp_path_to_uri(path);

  // A server retired (idle, or after another call's failure) while this call waited for its lock
  // is no longer registered: the next acquire starts a fresh one.
  LspSessionHandle session;
  // Declared after `session` so that it is destroyed first: the mutex it unlocks lives inside the
  // session.
  base::AsyncLock held;
  for (int attempt = 0; attempt < 2 && !(session && session->client); ++attempt) {
    // The lock still belongs to the retired session of the first attempt. Assigning `session`
    // below may free that session and its mutex, so it must be unlocked before.
    if (held.owns_lock()) held.unlock();
    auto acquired = co_await lsp_session_acquire(key, root_uri);
    if (!acquired) co_return lsp_tool_error("lsp: " + acquired.error());
    session = std::move(*acquired);
    held = co_await session->mutex.lock();
  }
  // Both attempts ended with a session whose client was gone by the time its lock was obtained.
  if (!session->client) co_return lsp_tool_error("lsp: didOpen 失败：" + LspError::eof().display() + kReset);
  const TouchOnExit touch{*session};
  LspClient& client = *session->client;

  if (auto synced = co_await lsp_document_sync(client, uri, language_id, text); !synced) {
    // From here on `client` must not be used, since the lock that guards it is given up. The
    // message comes from `synced`, which this call owns.
    held.unlock();
    co_await lsp_session_remove(key, root_uri, session);
    co_return lsp_tool_error("lsp: didOpen 失败：" + synced.error().display() + kReset);
  }

  std::uint32_t line = position_argument(args, "line");
  std::uint32_t character = position_argument(args, "character");
  const std::vector<std::string> lines = lsp_document_lines(text);
  // LSP columns count UTF-16 code units, so the column is converted against the text of its line.
  // A line past the end has no text, and the number is sent as given.
  if (line < lines.size()) character = lsp_utf16_column(lines[line], character);
  // Only the displayed path gets forward slashes; `uri` was built from the unchanged one.
  std::string display_path = path;
  for (char& c : display_path) {
    if (c == '\\') c = '/';
  }

  std::string method;
  Json params;
  if (operation == "hover" || operation == "definition") {
    method = operation == "hover" ? "textDocument/hover" : "textDocument/definition";
    params = position_params(uri, line, character);
  } else if (operation == "references") {
    method = "textDocument/references";
    params = position_params(uri, line, character);
    params["context"] = {{"includeDeclaration", true}};
  } else if (operation == "document_symbol") {
    method = "textDocument/documentSymbol";
    params = Json::object();
    params["textDocument"] = {{"uri", uri}};
  } else if (operation == "diagnostics") {
    // This operation returns from its own branch and sends no request here: it takes what the
    // client yields for the document within the configured wait, 8 seconds by default.
    Json list = Json::array();
    for (const Json& item : co_await client.lsp_wait_diagnostics(uri, limits_.diagnostics_wait)) {
      if (auto rendered = lsp_render_diagnostic(item)) list.push_back(std::move(*rendered));
    }
    co_return ToolOutput{Json{{"diagnostics", std::move(list)}}, true};
  } else {
    co_return lsp_tool_error("lsp: 未知 operation '" + operation + "'");
  }

  auto response = co_await client.lsp_send_request(method, std::move(params));
  // Any failed request retires the session, just as a failed sync does.
  if (!response) {
    held.unlock();
    co_await lsp_session_remove(key, root_uri, session);
    co_return lsp_tool_error("lsp " + operation + " 失败：" + response.error().display() + kReset);
  }
  Json result = Json::object();
  if (operation == "hover") {
    result["hover"] = lsp_hover_text(*response);
  } else if (operation == "document_symbol") {
    Json list = Json::array();
    // A reply that is no array, such as null, gives an empty symbol list, not an error.
    if (response->is_array()) {
      for (const Json& item : *response) {
        if (auto rendered = lsp_render_symbol(item)) list.push_back(std::move(*rendered));
      }
    }
    result["symbols"] = std::move(list);
  } else {
    // Only definition and references get here, as unknown operations have returned above.
    result["locations"] = location_list(*response, lines, display_path);
  }
  co_return ToolOutput{std::move(result), true};
}

}  // namespace agent::lsp
