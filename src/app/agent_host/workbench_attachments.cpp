// The two attachment routes: a session's file out, an upload into the staging directory. Their file
// work (the read, and the hash, write and sync of an upload of up to 20 MB) runs on the blocking
// workers; the request's own task only waits for it. An upload is staged piece by piece as its body
// arrives, never held whole.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/app/attachments/attachment_names.hpp"
#include "app/agent_host/workbench_gate.hpp"
#include "app/agent_host/workbench_routes.hpp"
#include "base/async.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

namespace app::agent_host {

namespace workbench_attachments_detail {

// The request's query as name → value; a name given twice keeps its last value.
std::map<std::string, std::string, std::less<>> query_of(const net::HttpRequest& request) {
  std::map<std::string, std::string, std::less<>> out;
  const std::size_t question = request.target.find('?');
  if (question == std::string::npos) return out;
  for (auto& [name, value] : net::form_urldecode(std::string_view(request.target).substr(question + 1))) {
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

const std::string* find(const std::map<std::string, std::string, std::less<>>& query, std::string_view name) {
  auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

bool admitted(const WorkbenchServerState& state, const net::HttpRequest& request) {
  return is_local_host(request.headers) && check_workbench_token(state.token, request.headers, state.port);
}

// The file work of the two routes, for the blocking workers.
std::move_only_function<agent::app::AppResult<agent::app::AttachmentFile>()> read_job(StatePtr state,
                                                                                      std::string session_id,
                                                                                      std::string path) {
  return [state = std::move(state), session_id = std::move(session_id), path = std::move(path)] {
    return state->app->read_attachment(session_id, path);
  };
}

// The body's pieces go to the blocking workers in batches of this many bytes at least (the last
// one shorter): fewer hand-overs, and at most this much of each upload held at a time.
constexpr std::size_t kStagingBatch = std::size_t{256} << 10;

// One upload's staging, handed from one blocking job to the next (they run one after another).
using Staging = std::shared_ptr<std::optional<agent::app::UploadStaging>>;

// Stages the next piece of an upload, beginning its staging with the first.
std::move_only_function<void()> stage_piece_job(StatePtr state, Staging staging, std::string piece,
                                                std::string extension) {
  return [state = std::move(state), staging = std::move(staging), piece = std::move(piece),
          extension = std::move(extension)] {
    if (!*staging) staging->emplace(state->app->begin_upload(extension));
    (*staging)->add(base::as_bytes(std::string_view(piece)));
  };
}

std::move_only_function<agent::app::AppResult<agent::app::StagedUpload>()> finish_job(StatePtr state,
                                                                                      Staging staging,
                                                                                      std::string extension) {
  return [state = std::move(state), staging = std::move(staging), extension = std::move(extension)] {
    if (!*staging) staging->emplace(state->app->begin_upload(extension));
    return (*staging)->finish();
  };
}

}  // namespace workbench_attachments_detail

std::string disposition_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7F) {
      out.push_back('_');
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

boost::asio::awaitable<net::HttpResponse> handle_attachment_download(StatePtr state,
                                                                     net::HttpRequest request) {
  namespace d = workbench_attachments_detail;
  const auto query = d::query_of(request);
  if (!d::admitted(*state, request)) co_return net::HttpResponse::empty(403);
  const std::string* session_id = d::find(query, "session_id");
  const std::string* path = d::find(query, "path");
  if (session_id == nullptr || path == nullptr) co_return net::HttpResponse::empty(400);
  // Named before the wait (g++ 12 frees a temporary of a co_await expression twice).
  auto read = d::read_job(state, *session_id, *path);
  auto file = co_await base::run_blocking(state->blocking, std::move(read));
  if (!file) co_return net::HttpResponse::empty(404);
  net::HttpResponse response;
  response.status = 200;
  response.headers.add("content-type", file->mime);
  response.headers.add("cache-control", "private, max-age=86400");
  response.headers.add("x-content-type-options", "nosniff");
  if (!file->inline_image) {
    const std::size_t slash = path->rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(*path) : std::string_view(*path).substr(slash + 1);
    response.headers.add("content-disposition", "attachment; filename=" + disposition_file_name(name));
  }
  response.body.assign(file->bytes.begin(), file->bytes.end());
  co_return response;
}

boost::asio::awaitable<net::HttpResponse> handle_attachment_upload(StatePtr state, net::HttpRequest request) {
  namespace d = workbench_attachments_detail;
  const auto query = d::query_of(request);
  if (!d::admitted(*state, request)) co_return net::HttpResponse::empty(403);
  const std::string* name = d::find(query, "name");
  if (name == nullptr) co_return net::HttpResponse::empty(400);
  const std::string_view trimmed = base::trim_unicode_space(*name);
  if (trimmed.empty()) co_return net::HttpResponse::empty(400);
  const std::string extension = agent::app::attachment_category(trimmed);
  auto staging = std::make_shared<std::optional<agent::app::UploadStaging>>();
  std::string batch;
  for (bool end = false; !end;) {
    auto piece = co_await request.body_pieces();
    // The body did not arrive: the server answers or closes by itself, and the staging goes.
    if (!piece) co_return net::HttpResponse::empty(400);
    end = !*piece;
    if (!end) batch += **piece;
    if (batch.size() < d::kStagingBatch && !(end && !batch.empty())) continue;
    auto stage = d::stage_piece_job(state, staging, std::exchange(batch, {}), extension);
    co_await base::run_blocking(state->blocking, std::move(stage));
  }
  auto finish = d::finish_job(state, staging, extension);
  auto staged = co_await base::run_blocking(state->blocking, std::move(finish));
  if (!staged) {
    base::Json failure = base::Json::object();
    failure["ok"] = false;
    failure["error"] = agent::app::app_error_display(staged.error());
    co_return net::HttpResponse::text(400, base::write_json_value(failure));
  }
  base::Json data = base::Json::object();
  data["path"] = staged->path;
  data["bytes"] = staged->size;
  base::Json reply = base::Json::object();
  reply["ok"] = true;
  reply["data"] = std::move(data);
  co_return net::HttpResponse::json(200, base::write_json_value(reply));
}

}  // namespace app::agent_host
