#include "app/updater/platform_updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/updater/minisign.hpp"
#include "app/updater/updater_http.hpp"
#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "net/http_client.hpp"

namespace app::updater {
namespace platform_updater_detail {

namespace asio = boost::asio;

// The start of an error answer's body, as text, for the error that reports it.
std::string body_excerpt(std::string_view body, std::size_t limit = 300) {
  return base::lossy_utf8(base::as_bytes(body.substr(0, limit)));
}

// The check proxy's answer when it could not reach the update server: 502 and this head before
// the HTTP client's reason. The updater then says the server was never reached, with that reason
// (its cause stands at the end, after the address, so more of it is kept).
constexpr std::string_view kUpstreamErrorHead = "upstream error: ";
constexpr std::size_t kUpstreamReasonLimit = 1000;

// The failure of a check whose proxy answered that it could not reach the update server; nothing
// for any other answer, the proxy's refusal of a manifest over the limit included (the server
// answered then).
std::optional<std::string> unreached_reason(const net::HttpClientResponse& response) {
  if (response.status != 502 || !response.body.starts_with(kUpstreamErrorHead)) return std::nullopt;
  const std::string_view reason = std::string_view(response.body).substr(kUpstreamErrorHead.size());
  if (reason.starts_with(manifest_too_large_text())) return std::nullopt;
  return std::string(kUpdateServerUnreachedText) + body_excerpt(reason, kUpstreamReasonLimit);
}

}  // namespace platform_updater_detail

base::Status replace_executable(const std::filesystem::path& executable, std::string_view package);

namespace platform_updater_detail {

boost::asio::awaitable<base::Status> verify_and_install_on_pool(const UpdaterApp& app, std::string signature,
                                                                std::string version,
                                                                std::shared_ptr<std::string> package) {
  return base::run_blocking(
      app.blocking,
      [pubkey = app.settings.pubkey, signature, version, running = app_version_string(app), package,
       executable = app.executable]() -> base::Status {
        auto comment = minisign_verify(pubkey, signature, *package);
        if (!comment) return base::fail(std::move(comment.error()));
        if (auto allowed = check_signed_version(*comment, version, running); !allowed) return allowed;
        return replace_executable(executable, *package);
      });
}

}  // namespace platform_updater_detail

namespace pud = platform_updater_detail;

boost::asio::awaitable<base::Result<std::optional<UpdateRecord>>> platform_check(
    const UpdaterApp& app, std::string endpoint, std::chrono::milliseconds timeout) {
  const std::string url = fill_endpoint(endpoint, app_version_string(app));
  if (!transport_allowed(url)) co_return base::fail(insecure_transport_text(url));
  net::HttpClient client(app.executor);
  net::HttpClientRequest request;
  request.url = url;
  request.timeout = timeout;
  auto response = co_await fetch_manifest(client, std::move(request));
  if (!response) {
    if (response.error().kind == base::ErrorKind::InvalidInput)
      co_return base::fail(response.error().message);
    co_return base::fail("the update manifest request failed: " + response.error().message);
  }
  if (response->status == 204) co_return std::optional<UpdateRecord>();
  if (auto unreached = pud::unreached_reason(*response)) co_return base::fail(std::move(*unreached));
  if (response->status < 200 || response->status > 299) {
    std::string text = "the update manifest request answered HTTP " + std::to_string(response->status) + " " +
                       status_reason(response->status);
    if (response->status == 502 && !response->body.empty()) text += ": " + pud::body_excerpt(response->body);
    co_return base::fail(std::move(text));
  }
  co_return read_manifest(response->body, app_version_string(app));
}

std::filesystem::path previous_executable_path(const std::filesystem::path& executable) {
  return executable.parent_path() / (executable.filename().string() + ".previous");
}

base::Status replace_executable(const std::filesystem::path& executable, std::string_view package) {
  std::error_code ec;
  auto mode = std::filesystem::perms(0755);
  if (auto status = std::filesystem::status(executable, ec); !ec && std::filesystem::exists(status)) {
    mode = status.permissions() | std::filesystem::perms::owner_exec;
    const auto previous = previous_executable_path(executable);
    std::filesystem::remove(previous, ec);
    if (::link(executable.c_str(), previous.c_str()) != 0) {
      // A copy replaces the kept one whole, so that a crash never leaves half an executable there.
      auto bytes = base::read_stored_file(executable, kUpdateFileLimit);
      if (!bytes || !*bytes)
        return base::fail("keeping the previous executable failed: " +
                          (bytes ? base::os_error_text(ENOENT) : bytes.error().message));
      if (auto kept = base::write_atomic(previous, base::as_bytes(**bytes), mode); !kept)
        return base::fail("keeping the previous executable failed: " + kept.error().message);
    }
  }
  auto written = base::write_atomic(executable, base::as_bytes(package), mode);
  if (!written) return base::fail("replacing the executable failed: " + written.error().message);
  return {};
}

boost::asio::awaitable<base::Status> platform_download_and_install(const UpdaterApp& app, UpdateRecord record,
                                                                   PieceCallback on_piece) {
  if (!transport_allowed(record.download_url))
    co_return base::fail(insecure_transport_text(record.download_url));
  auto package = std::make_shared<std::string>();
  net::HttpClient client(app.executor);
  net::HttpClientRequest request;
  request.url = record.download_url;
  request.timeout = record.download_timeout;
  request.on_body = [package, on_piece, total = record.size](std::string_view piece) {
    package->append(piece);
    if (on_piece) on_piece(piece.size(), total);
  };
  auto response = co_await client.send(std::move(request));
  if (!response) co_return base::fail("the package download failed: " + response.error().message);
  if (response->status < 200 || response->status > 299)
    co_return base::fail("the package download answered HTTP " + std::to_string(response->status) + " " +
                         status_reason(response->status));
  if (record.size && *record.size != package->size())
    co_return base::fail("the package size does not match the manifest (" + std::to_string(package->size()) +
                         "/" + std::to_string(*record.size) + " bytes)");
  co_return co_await pud::verify_and_install_on_pool(app, record.signature, record.version, package);
}

}  // namespace app::updater
