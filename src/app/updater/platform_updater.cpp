#include "app/updater/platform_updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/updater/minisign.hpp"
#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "net/http_client.hpp"

namespace app::updater {
namespace platform_updater_detail {

namespace asio = boost::asio;

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  const auto dash = text.find('-');
  const auto core = split(text.substr(0, dash), '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  SemVer out{*major, *minor, *patch, {}};
  if (dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      out.pre.emplace_back(id);
    }
  }
  return out;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const auto na = number(a), nb = number(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;
  if (nb) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  return a.pre.size() == b.pre.size() ? 0 : a.pre.size() < b.pre.size() ? -1 : 1;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string insecure_text(std::string_view url) {
  return "the update endpoint `" + std::string(url) +
         "` does not use https (plain http is allowed for loopback only)";
}

}  // namespace platform_updater_detail

base::Status replace_executable(const std::filesystem::path& executable, std::string_view package);

namespace platform_updater_detail {

boost::asio::awaitable<base::Status> verify_and_install_on_pool(const UpdaterApp& app, std::string signature,
                                                                std::shared_ptr<std::string> package) {
  return base::run_blocking(
      app.blocking,
      [pubkey = app.settings.pubkey, signature, package, executable = app.executable]() -> base::Status {
        if (auto verified = minisign_verify(pubkey, signature, *package); !verified) return verified;
        return replace_executable(executable, *package);
      });
}

}  // namespace platform_updater_detail

namespace pud = platform_updater_detail;

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = pud::parse_semver(a), vb = pud::parse_semver(b);
  if (!va || !vb) return std::nullopt;
  return pud::compare(*va, *vb);
}

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string out(endpoint);
  pud::replace_all(out, "{{target}}", kTargetText);
  pud::replace_all(out, "{{current_version}}", current_version);
  return out;
}

base::Result<std::optional<UpdateRecord>> read_manifest(std::string_view body,
                                                        std::string_view current_version) {
  const auto json = nlohmann::ordered_json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return base::fail("the update manifest is not a JSON object");
  auto version = json.find("version");
  if (version == json.end() || !version->is_string()) return base::fail("the update manifest has no version");
  const std::string offered = version->get<std::string>();
  auto newer = compare_versions(offered, current_version);
  if (!newer) return base::fail("the update manifest's version is not a semantic version: " + offered);
  if (*newer <= 0) return std::optional<UpdateRecord>();
  auto platforms = json.find("platforms");
  const std::string missing = std::string("None of the fallback platforms `[\"") + kTargetText +
                              "\"]` were found in the response `platforms` object";
  if (platforms == json.end() || !platforms->is_object()) return base::fail(missing);
  auto entry = platforms->find(kTargetText);
  if (entry == platforms->end() || !entry->is_object()) return base::fail(missing);
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return base::fail(std::string("the update manifest's entry for ") + kTargetText +
                      " lacks its url or signature");
  if (!transport_allowed(url->get<std::string>()))
    return base::fail(pud::insecure_text(url->get<std::string>()));
  UpdateRecord record;
  record.version = offered.starts_with('v') ? offered.substr(1) : offered;
  if (auto notes = json.find("notes"); notes != json.end() && notes->is_string())
    record.notes = notes->get<std::string>();
  if (auto date = json.find("pub_date"); date != json.end() && date->is_string())
    record.date = date->get<std::string>();
  record.download_url = url->get<std::string>();
  record.signature = signature->get<std::string>();
  record.target = kTargetText;
  if (auto size = entry->find("size"); size != entry->end() && size->is_number_unsigned())
    record.size = size->get<std::uint64_t>();
  record.manifest = json.dump();
  return std::optional<UpdateRecord>(std::move(record));
}

boost::asio::awaitable<base::Result<std::optional<UpdateRecord>>> platform_check(
    const UpdaterApp& app, std::string endpoint, std::chrono::milliseconds timeout) {
  const std::string url = fill_endpoint(endpoint, app_version_string(app));
  if (!transport_allowed(url)) co_return base::fail(pud::insecure_text(url));
  net::HttpClient client(app.executor);
  net::HttpClientRequest request;
  request.url = url;
  request.timeout = timeout;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return base::fail("the update manifest request failed: " + response.error().message);
  if (response->status == 204) co_return std::optional<UpdateRecord>();
  if (response->status < 200 || response->status > 299)
    co_return base::fail("the update manifest request answered HTTP " + std::to_string(response->status) +
                         " " + status_reason(response->status));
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
      std::filesystem::copy_file(executable, previous, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return base::fail("keeping the previous executable failed: " + ec.message());
    }
  }
  auto written = base::write_atomic(executable, base::as_bytes(package), mode);
  if (!written) return base::fail("replacing the executable failed: " + written.error().message);
  return {};
}

boost::asio::awaitable<base::Status> platform_download_and_install(const UpdaterApp& app, UpdateRecord record,
                                                                   PieceCallback on_piece) {
  if (!transport_allowed(record.download_url)) co_return base::fail(pud::insecure_text(record.download_url));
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
  co_return co_await pud::verify_and_install_on_pool(app, record.signature, package);
}

}  // namespace app::updater
