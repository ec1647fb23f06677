/*
 * Sends one local file to the server of a user's HTTP connector and hands back the answer.
 * http_upload_call_arguments is the common gate: refusal_before_approval, approval_arguments and
 * execute_http_upload each run it afresh, since the connector may change between the card and the
 * call. approval_arguments ties the call to a judged file through "file_id" and "opens";
 * execute_http_upload opens that file, reads it whole, builds the body and posts it. send_upload
 * then drives the exchange event by event and keeps only the head of the answer.
 */
#include "agent/app/connectors/http_upload_tool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/upload_file_open.hpp"
#include "agent/app/core/http_clients.hpp"
#include "agent/app/core/whole_file.hpp"
#include "agent/core/app_places.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/utf8_text.hpp"
#include "agent/tools/work_dir.hpp"
#include "base/json_reader.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "net/http_client.hpp"

namespace agent::app {

namespace http_upload_detail {

constexpr std::string_view kPrefix = "http_upload: ";
// How long one wait for the next piece of the answer lasts; the client's 120 s ends a stalled one.
constexpr std::chrono::milliseconds kPieceWait{1000};
// Enough bytes for the kept characters: none takes more than four.
constexpr std::size_t kAnswerBytesKept = 4 * kUploadAnswerChars;

ToolOutput failure(std::string text) { return json_error(std::string(kPrefix) + std::move(text)); }

// A required text argument, trimmed; nothing when it is missing, not a string or blank.
std::optional<std::string> required_text(const Json& args, std::string_view name) {
  const std::string* value = text_arg(args, name);
  if (value == nullptr) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool breaks_header(std::string_view text) {
  // The length 3 is given because the set itself holds a NUL: read as a plain C string it would
  // end after CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos;
}

// A header parameter value between double quotes: a '"' as %22.
std::string quoted_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // For example a"b.png becomes a%22b.png; a '%' already in the text stays as it is.
  for (const char c : text) {
    if (c == '"') {
      out += "%22";
    } else {
      out += c;
    }
  }
  return out;
}

// "----zelupload" + nanoseconds since the Unix epoch (0 before it) + the process id.
std::string upload_boundary() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return "----zelupload" + std::to_string(nanos > 0 ? nanos : 0) + std::to_string(::getpid());
}

std::string size_refusal(std::uint64_t size) {
  // Whole units of 1048576 bytes, rounded down: 70000000 bytes read as 66MB, against a limit of
  // 64MB.
  return "文件约 " + std::to_string(size / 1048576) + "MB，超过 " +
         std::to_string(kUploadFileLimit / 1048576) + "MB 上限";
}

// The answer's text as the model sees it: lossy UTF-8, at most kUploadAnswerChars characters.
std::string kept_answer_text(std::string_view bytes) {
  // The byte limit may have cut the last character in two, so the decoding has to accept broken
  // input; the character limit is applied to the decoded text.
  const std::string text = base::lossy_utf8(base::as_bytes(bytes));
  return std::string(tools::utf8_prefix_chars(text, kUploadAnswerChars));
}

struct UploadAnswer {
  unsigned status = 0;
  std::string head_bytes;  // the first kAnswerBytesKept bytes of the body; empty when reading it failed
};

// Sends the request and reads the status and the body's head; the error is the client's text when
// no response came.
boost::asio::awaitable<std::expected<UploadAnswer, std::string>> send_upload(net::HttpClient& client,
                                                                             net::HttpClientRequest request) {
  net::HttpExchange exchange = client.open(std::move(request));
  std::optional<UploadAnswer> answer;
  while (true) {
    auto event = co_await exchange.next(kPieceWait);
    if (!event) {
      if (!answer) co_return std::unexpected(event.error().message);
      answer->head_bytes.clear();  // a body that could not be read counts as empty
      break;
    }
    // The wait passed without an event. That is no failure, so the loop simply asks again.
    if (!event->has_value()) continue;
    net::HttpEvent& step = **event;
    if (step.kind == net::HttpEvent::Kind::Head) {
      answer = UploadAnswer{step.status, {}};
    } else if (step.kind == net::HttpEvent::Kind::Data) {
      // Data beyond the kept head is still taken from the exchange and dropped, so the exchange is
      // followed to its end. With 131000 of the 131072 bytes held, room is 72, and a piece of 500
      // bytes adds its first 72.
      if (answer && answer->head_bytes.size() < kAnswerBytesKept) {
        const std::size_t room = kAnswerBytesKept - answer->head_bytes.size();
        answer->head_bytes.append(step.data, 0, std::min(room, step.data.size()));
      }
    } else {
      break;
    }
  }
  // Reached when the exchange ends before any Head event: there is no status to report, so this
  // counts as a failed request.
  if (!answer) co_return std::unexpected(std::string("response without a head"));
  co_return std::move(*answer);
}

std::string swapped_refusal(const std::string& file) {
  return "文件 " + file +
         " 在审批卡片展示之后被换成了链接或另一个文件，为免上传未经确认的内容，本次未上传；请重新调用";
}

// At most `limit` bytes from the descriptor.
std::expected<std::string, int> read_head(int fd, std::uint64_t limit) {
  std::string out;
  std::array<char, 65536> piece{};
  while (out.size() < limit) {
    // The last read is cut so that out never passes the limit: for 67108865 bytes, 1024 full
    // pieces of 65536 leave a final read of one byte.
    const std::size_t want = std::min<std::uint64_t>(piece.size(), limit - out.size());
    const ssize_t got = ::read(fd, piece.data(), want);
    // A signal can interrupt read before any byte arrives; the same read is then tried again.
    // Other errors end the function, and what was read so far is dropped.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    // Zero means the end of the file, so a result shorter than the limit is the normal case.
    if (got == 0) break;
    out.append(piece.data(), static_cast<std::size_t>(got));
  }
  return out;
}

}  // namespace http_upload_detail

ToolSpec http_upload_schema() {
  ToolSpec spec = tool_spec_new(
      "http_upload",
      "把本地文件以 multipart 直传到某个 HTTP 连接器同源的服务端并返回响应（文件字节与 Cookie "
      "都不经过模型）。用于上传影像/附件：file 给附件存储副本的绝对路径，name 给 上传显示名，server "
      "给连接器名（主机与 Cookie 从它的配置继承），url_path 给服务端 上传路径。");
  Json params = Json::object();
  params["type"] = "object";
  Json properties = Json::object();
  properties["server"] = schema_property("string", "HTTP 连接器名（主机与 Cookie 来源；stdio 连接器不可用）");
  properties["url_path"] = schema_property("string", "服务端上传路径，以 / 开头（拼在连接器主机后）");
  properties["file"] = schema_property("string", "本地文件绝对路径");
  properties["name"] = schema_property("string", "上传显示名（multipart filename）");
  properties["field"] = schema_property("string", "multipart 字段名，缺省 file");
  params["properties"] = std::move(properties);
  // "field" is left out because http_upload_call_arguments fills it in. These four names must stay
  // the same as kRequired there.
  params["required"] = Json::array({"server", "url_path", "file", "name"});
  ToolTraits traits;
  traits.capability = "net:upload";
  traits.approval = ApprovalMode::OnRequest;  // granted without asking under the auto policy
  return tool_spec_with_traits(tool_spec_with_params(std::move(spec), std::move(params)), std::move(traits));
}

std::expected<UploadTarget, std::string> upload_target(const mcp::McpServerEntry& entry) {
  const auto* http = std::get_if<mcp::HttpTransport>(&entry.transport);
  if (http == nullptr)
    return std::unexpected(std::string("不是 HTTP 连接器（stdio 连接器没有可上传的服务端）"));
  const std::string& url = http->url;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::unexpected("连接器 url 非法（缺 scheme）：" + url);
  const std::size_t host_start = scheme_end + 3;
  const std::size_t host_end = std::min(url.find_first_of("/?", host_start), url.size());
  if (host_end == host_start) return std::unexpected("连接器 url 非法（缺主机）：" + url);
  UploadTarget target;
  target.origin = url.substr(0, host_end);
  for (const auto& [name, value] : http->headers) {
    if (net::header_name_equals(name, "cookie")) {
      target.cookie = value;
      break;
    }
  }
  return target;
}

std::string_view upload_content_type(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Only the text after the last dot counts: "scan.PDF" gives "pdf", "a.tar.gz" gives "gz" and so
  // the general type. A name without a dot is taken whole, so "pdf" alone is also typed as PDF.
  std::string extension(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes = {{
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
      {"ofd", "application/ofd"},
      {"zip", "application/zip"},
      {"txt", "text/plain"},
      {"xml", "text/plain"},
      {"json", "text/plain"},
  }};
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

std::string multipart_body(std::string_view boundary, std::string_view field, std::string_view name,
                           std::string_view bytes) {
  namespace d = http_upload_detail;
  // The delimiter line is "--" plus the boundary, and the empty line ends the part's headers. The
  // type is looked up from the name as given, before its quotes are replaced.
  std::string head = "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" +
                     d::quoted_value(field) + "\"; filename=\"" + d::quoted_value(name) +
                     "\"\r\nContent-Type: " + std::string(upload_content_type(name)) + "\r\n\r\n";
  // The leading CRLF belongs to the closing delimiter and not to the file, so the bytes arrive
  // without an added line end; the "--" after the boundary marks the last part.
  const std::string tail = "\r\n--" + std::string(boundary) + "--\r\n";
  std::string body;
  // Reserved in one go, since the file may be up to 64 MiB and growing the string would copy it
  // repeatedly.
  body.reserve(head.size() + bytes.size() + tail.size());
  body += head;
  body += bytes;
  body += tail;
  return body;
}

std::expected<UploadCall, ToolOutput> http_upload_call_arguments(const McpHub& hub, const Json& args) {
  namespace d = http_upload_detail;
  std::array<std::string, 4> texts;
  constexpr std::array<std::string_view, 4> kRequired = {"server", "url_path", "file", "name"};
  // texts follows the order of kRequired and is read by index below, so the list and those moves
  // must change together. The first missing argument ends the check and is the one named.
  for (std::size_t i = 0; i < kRequired.size(); ++i) {
    auto text = d::required_text(args, kRequired[i]);
    if (!text) return std::unexpected(d::failure("'" + std::string(kRequired[i]) + "' is required"));
    texts[i] = std::move(*text);
  }
  UploadCall call;
  call.server = std::move(texts[0]);
  call.url_path = std::move(texts[1]);
  call.file = std::move(texts[2]);
  call.name = std::move(texts[3]);
  // A blank or non-text "field" is treated like a missing one and also becomes "file".
  call.field = d::required_text(args, "field").value_or("file");
  // Both texts go into a header line of the part, where quoted_value replaces quotes only; line
  // breaks must be stopped here.
  if (d::breaks_header(call.field) || d::breaks_header(call.name))
    return std::unexpected(d::failure("name 与 field 不可含换行或空字符"));
  // The system would read the file named by the text before the NUL, and the request would go to
  // the path before it: neither the one the call shows.
  if (call.file.find('\0') != std::string::npos || call.url_path.find('\0') != std::string::npos)
    return std::unexpected(d::failure(kNulPathError));

  // A relative name would be opened from the application's own working folder, which neither the
  // model nor the card can tell: the file is named whole, as the parameter says.
  if (!call.file.starts_with('/'))
    return std::unexpected(d::failure("file 须为本地文件的绝对路径，收到 " + call.file));
  if (auto refusal = app_secret_refusal(call.file)) return std::unexpected(d::failure(*refusal));
  if (!call.url_path.starts_with('/') || call.url_path.find("://") != std::string::npos)
    return std::unexpected(
        d::failure("url_path 须为以 / 开头的服务端路径（主机由连接器决定），收到 " + call.url_path));

  // Only the user's own layer is asked, so a connector known solely from a plug-in or a workspace
  // is reported as not existing. The entry is a copy, and the checks below run without the hub's
  // lock.
  const std::optional<mcp::McpServerEntry> entry = hub.user_connector_config(call.server);
  if (!entry) return std::unexpected(d::failure("连接器 " + call.server + " 不存在（先在设置页配置并连接）"));
  if (!entry->enabled) return std::unexpected(d::failure("连接器 " + call.server + " 已停用"));
  auto target = upload_target(*entry);
  if (!target) return std::unexpected(d::failure("连接器 " + call.server + "：" + target.error()));
  call.target = std::move(*target);
  return call;
}

boost::asio::awaitable<ToolOutput> execute_http_upload(const McpHub& hub, net::HttpClient& client, Json args,
                                                       std::optional<Json> approved) {
  namespace d = http_upload_detail;
  auto call = http_upload_call_arguments(hub, args);
  if (!call) co_return std::move(call.error());
  // These references and the target pointer lead into call, which lives in the coroutine's frame
  // and so outlasts the wait below; moving call away would break them.
  const std::string& file = call->file;
  const std::string& url_path = call->url_path;
  const std::string& name = call->name;
  const std::string& field = call->field;
  const UploadTarget* target = &call->target;

  struct stat info {};
  // stat follows links, so a link to a regular file passes here. This step gives early answers for
  // a missing, special or oversized file; which file is really sent is settled by the judged open
  // below.
  if (::stat(file.c_str(), &info) != 0)
    co_return d::failure("文件不存在 " + file + "（" + base::os_error_text(errno) + "）");
  if (!S_ISREG(info.st_mode)) co_return d::failure("不是文件 " + file);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kUploadFileLimit) co_return d::failure(d::size_refusal(size));
  // The file the card judged, opened with no link followed on the way; without a card, the file as
  // it stands now, opened the same way.
  std::optional<JudgedUploadFile> judged;
  // With a card, the identity comes from the approved arguments and is not judged again. "opens"
  // is present only when the file led elsewhere, hence the fallback to file; without a "file_id"
  // nothing was judged and the call is refused as swapped.
  if (approved) {
    const std::string* id = text_arg(*approved, "file_id");
    const std::string* opens = text_arg(*approved, "opens");
    if (id != nullptr) judged = JudgedUploadFile{opens != nullptr ? *opens : file, *id};
  } else {
    judged = judge_upload_file(file);
    if (!judged) co_return d::failure("读取失败 " + file + "（" + base::os_error_text(ENOENT) + "）");
  }
  if (!judged) co_return d::failure(d::swapped_refusal(file));
  auto opened = open_judged_upload_file(*judged);
  // A file that is no longer the judged one gets the text that asks for a new call; an ordinary
  // open error falls through to the system's message.
  if (!opened && opened.error().swapped) co_return d::failure(d::swapped_refusal(file));
  if (!opened)
    co_return d::failure("读取失败 " + file + "（" + base::os_error_text(opened.error().error) + "）");
  // One byte past the limit tells a file that grew since it was measured.
  auto content = d::read_head(opened->get(), kUploadFileLimit + 1);
  if (!content) co_return d::failure("读取失败 " + file + "（" + base::os_error_text(content.error()) + "）");
  // The size counted here is at most one byte over the limit, because read_head stopped there,
  // however large the file has become.
  if (content->size() > kUploadFileLimit) co_return d::failure(d::size_refusal(content->size()));

  const std::string boundary = d::upload_boundary();
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = target->origin + url_path;
  request.headers.add("Content-Type", "multipart/form-data; boundary=" + boundary);
  // A connector without a cookie sends no Cookie header at all, rather than an empty one.
  if (!target->cookie.empty()) request.headers.add("Cookie", target->cookie);
  request.body = multipart_body(boundary, field, name, *content);
  *content = std::string();  // the body holds its own copy
  // Copied now because the request is moved into send_upload, and both failure texts below still
  // name the URL.
  const std::string url = request.url;

  auto sending = d::send_upload(client, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return d::failure("请求失败 " + url + "（" + answer.error() + "）");
  const std::string kept = d::kept_answer_text(answer->head_bytes);
  // Every status outside 200 to 299 is a failure, redirects included, since the client does not
  // follow them. The model sees the status, the URL and a short quote of the answer.
  if (answer->status < 200 || answer->status > 299) {
    co_return d::failure("HTTP " + std::to_string(answer->status) + "（" + url + "）" +
                         std::string(tools::utf8_prefix_chars(kept, kUploadFailureBodyChars)));
  }
  // The parser gets the shortened text, so a JSON answer cut at the character limit usually no
  // longer parses and is returned as plain text, like any answer that is not JSON.
  auto parsed = base::parse_json_text(kept, base::decode_json_value);
  Json out = Json::object();
  out["status"] = answer->status;
  out["bytes_sent"] = size;
  out["response"] = parsed ? std::move(*parsed) : Json(kept);
  co_return ToolOutput{std::move(out), true};
}

boost::asio::awaitable<ToolCallResult> HttpUploadTool::call(Json args, const ToolContext& ctx) {
  // The frame takes its own shares of the hub and, below, of the client: execute_http_upload holds
  // only references to them, and they must last over the whole wait.
  const std::shared_ptr<McpHub> hub = hub_;
  auto client = clients_->upload_http_client();
  if (!client) co_return json_error("http_upload: " + client.error().message);
  const std::shared_ptr<net::HttpClient> shared = *client;
  auto run = execute_http_upload(*hub, *shared, std::move(args), ctx.approved_arguments);
  ToolOutput out = co_await std::move(run);
  co_return out;
}

std::optional<Json> HttpUploadTool::approval_arguments(const Json& args, const ToolContext& ctx) const {
  (void)ctx;
  // The card names where the file leads when a link takes it elsewhere, and binds the call to the
  // file it judged: the upload opens that one or none.
  auto call = http_upload_call_arguments(*hub_, args);
  if (!call) return std::nullopt;
  // The card starts from the model's own arguments, so "opens" and "file_id" are removed first:
  // values under these names may come only from the judgement below, because execute_http_upload
  // relies on them.
  Json shown = args;
  shown.erase("opens");
  shown.erase("file_id");
  // When the file cannot be judged, the card goes out without "file_id", and an upload approved
  // from it is refused instead of opening whatever lies there by then.
  if (const auto judged = judge_upload_file(call->file)) {
    if (judged->place != call->file) shown["opens"] = judged->place;
    shown["file_id"] = judged->id;
  }
  return shown;
}

boost::asio::awaitable<std::optional<ToolOutput>> HttpUploadTool::refusal_before_approval(
    const Json& args, const ToolContext&) {
  // Runs the full argument and connector check, so that a call which cannot succeed is answered
  // before the user is asked.
  co_return refusal_of(http_upload_call_arguments(*hub_, args));
}

}  // namespace agent::app
