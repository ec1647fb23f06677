/*
 * Downloads a package into a partial file and renames it once the body is complete, so that the
 * final name stands for a finished download. A run prepares the cache, sends a range request from
 * the length already held, lets the answer's status choose between appending, starting over and
 * giving up, then writes, syncs and renames. File work goes to the blocking pool and each step is
 * awaited before the next, which keeps the pieces in order. The cache files are the only state
 * carried between attempts: preparation drops those of another package, and an interrupted
 * transfer leaves its bytes for the next attempt.
 */
#include "app/updater/update_download.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/updater/update_state.hpp"
#include "app/updater/updater_http.hpp"
#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "net/http_client.hpp"

namespace app::updater {
namespace update_download_detail {

namespace asio = boost::asio;

constexpr base::Logger kLog{kUpdateLogTarget};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The ".part" file while a body arrives; used on the blocking pool only, one step at a time.
struct PartFile {
  base::UniqueFd fd;
};

// A write may take only part of the piece, so the loop drops what was accepted and offers the
// rest; a signal that interrupts the call before anything is written only repeats it.
base::Status write_all(int fd, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void emit_progress(const UpdaterApp& app, std::uint64_t received, std::optional<std::uint64_t> total,
                   std::uint32_t attempt) {
  if (!app.emit) return;
  base::Json payload = base::Json::object();
  payload["received"] = received;
  payload["total"] = total ? base::Json(*total) : base::Json(nullptr);
  payload["attempt"] = attempt;
  app.emit("update_progress", payload);
}

// Changes ASCII letters only, whatever the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The whole text must be one decimal number once surrounding blanks are gone: " 1000 " gives 1000,
// while "", "*", "-1", "12a" and a value beyond 64 bits give nothing.
std::optional<std::uint64_t> header_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

struct CachePaths {
  std::filesystem::path part, meta, bin;
};

// Step before the request, on the blocking pool: the directory, the stale-cache rule, a reusable
// ".bin", the length already received and the free space.
struct Prepared {
  // When set, the finished package; the request is then skipped.
  std::optional<std::filesystem::path> complete;
  std::uint64_t existing = 0;
};

base::Result<Prepared> prepare(const std::filesystem::path& dir, const CachePaths& paths,
                               const PackageDescriptor& package) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail("创建更新缓存目录失败：" + base::error_code_text(ec));
  auto meta = read_text_file(paths.meta);
  const bool matches = meta && package_cache_meta_matches(*meta, package);
  // Without a matching meta record nothing shows which package the bytes belong to, and resuming
  // could join two packages in one file. A missing or unreadable record therefore counts as a
  // mismatch. Removal errors are ignored, since the files are often simply not there.
  if (!matches) {
    std::filesystem::remove(paths.part, ec);
    std::filesystem::remove(paths.bin, ec);
    std::filesystem::remove(paths.meta, ec);
  } else if (std::filesystem::is_regular_file(paths.bin, ec)) {
    return Prepared{paths.bin, 0};
  }
  Prepared out;
  const auto size = std::filesystem::file_size(paths.part, ec);
  // On an error file_size returns the largest possible value, so a missing partial file has to be
  // turned into 0 here, which makes the request start at the first byte.
  out.existing = ec ? 0 : size;
  if (package.expected_size) {
    // An unknown package size or an unreadable free space skips this check instead of failing the
    // download.
    if (auto free = free_disk_bytes(dir); free && !enough_disk_space(*free, *package.expected_size))
      return base::fail(kDiskSpaceText, base::ErrorKind::DiskFull);
  }
  return out;
}

// Once a 200 or 206 answer has come: the meta record of the package, then the ".part" file,
// appended to when the answer continues it and cut to nothing otherwise.
base::Result<std::shared_ptr<PartFile>> open_part(const CachePaths& paths, const PackageDescriptor& package,
                                                  bool resume) {
  // The record is written before any byte of the body. After a stop between the two steps the next
  // attempt finds a record without new data, whereas data without a record would be discarded by
  // prepare.
  const std::string meta_text = package_cache_meta_json(package);
  if (auto written = base::write_atomic(paths.meta, base::as_bytes(meta_text)); !written)
    return base::fail("写缓存元数据失败：" + written.error().message);
  auto part = std::make_shared<PartFile>();
  // Resuming leaves out O_CREAT: if the partial file has vanished since its length was read,
  // opening fails instead of creating a file that begins in the middle of the package.
  const int flags = resume ? O_WRONLY | O_APPEND | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  part->fd = base::UniqueFd(::open(paths.part.c_str(), flags, 0644));
  if (!part->fd) return base::fail("打开缓存文件失败：" + errno_text(errno));
  return part;
}

}  // namespace update_download_detail

base::Status finalize_cached_package(const std::filesystem::path& from, const std::filesystem::path& to);

namespace update_download_detail {

// This and the following helpers are plain functions that return an awaitable, so their parameters
// are gone once they return. The jobs capture copies for that reason; capturing by reference would
// leave them with dangling references.
asio::awaitable<base::Result<Prepared>> prepare_on_pool(const UpdaterApp& app, std::filesystem::path dir,
                                                        CachePaths paths, PackageDescriptor package) {
  return base::run_blocking(app.blocking, [dir, paths, package] { return prepare(dir, paths, package); });
}

asio::awaitable<base::Status> finalize_on_pool(const UpdaterApp& app, CachePaths paths) {
  return base::run_blocking(app.blocking, [paths] { return finalize_cached_package(paths.part, paths.bin); });
}

asio::awaitable<base::Result<std::shared_ptr<PartFile>>> open_part_on_pool(const UpdaterApp& app,
                                                                           CachePaths paths,
                                                                           PackageDescriptor package,
                                                                           bool resume) {
  return base::run_blocking(app.blocking,
                            [paths, package, resume] { return open_part(paths, package, resume); });
}

asio::awaitable<base::Status> write_on_pool(const UpdaterApp& app, std::shared_ptr<PartFile> part,
                                            std::string piece) {
  // The job shares ownership of the partial file, so the descriptor stays open for as long as the
  // job exists.
  return base::run_blocking(app.blocking, [part, piece = std::move(piece)]() -> base::Status {
    if (auto written = write_all(part->fd.get(), piece); !written)
      return base::fail("写入缓存失败：" + written.error().message);
    return {};
  });
}

asio::awaitable<base::Status> sync_on_pool(const UpdaterApp& app, std::shared_ptr<PartFile> part) {
  return base::run_blocking(app.blocking, [part]() -> base::Status {
    // Synced before the rename, so that the final name does not come to stand for data that a
    // crash could still lose. The descriptor is closed here as well, ahead of the rename or
    // removal that follows.
    if (::fsync(part->fd.get()) != 0) return base::fail("刷盘失败：" + errno_text(errno));
    part->fd.reset();
    return {};
  });
}

asio::awaitable<void> remove_on_pool(const UpdaterApp& app, std::filesystem::path path) {
  return base::run_blocking(app.blocking, [path] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  });
}

}  // namespace update_download_detail

namespace udd = update_download_detail;

std::string package_cache_meta_json(const PackageDescriptor& package) {
  base::Json meta = base::Json::object();
  meta["url"] = package.url;
  meta["size"] = package.expected_size ? base::Json(*package.expected_size) : base::Json(nullptr);
  meta["version"] = package.version;
  return meta.dump();
}

// URL, version and size must all agree with the descriptor. A size that is null, missing or not an
// unsigned number reads as unknown and matches only a descriptor whose size is unknown too;
// learning the size later thus makes the cache stale.
bool package_cache_meta_matches(std::string_view text, const PackageDescriptor& package) {
  const auto parsed = base::parse_json_text(text, base::decode_json_value);
  if (!parsed || !parsed->is_object()) return false;
  const base::Json& meta = *parsed;
  auto url = meta.find("url");
  auto version = meta.find("version");
  if (url == meta.end() || !url->is_string() || url->get<std::string>() != package.url) return false;
  if (version == meta.end() || !version->is_string() || version->get<std::string>() != package.version)
    return false;
  std::optional<std::uint64_t> size;
  if (auto it = meta.find("size"); it != meta.end() && it->is_number_unsigned())
    size = it->get<std::uint64_t>();
  return size == package.expected_size;
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  const auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return udd::header_number(value.substr(slash + 1));
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || udd::lower_ascii(value.substr(0, kUnit.size())) != kUnit)
    return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return udd::header_number(value.substr(0, dash));
}

std::string range_start_mismatch_text(std::uint64_t requested, std::optional<std::uint64_t> answered) {
  return "下载响应异常：206 应答从第 " + (answered ? std::to_string(*answered) : std::string("?")) +
         " 字节起，而请求的是第 " + std::to_string(requested) + " 字节起";
}

bool enough_disk_space(std::uint64_t free_bytes, std::uint64_t expected_size) {
  const std::uint64_t tenth = expected_size / 10;
  // Tests for overflow before adding. The tenth is rounded down: 1000000 bytes need 1100000 free,
  // while 5 bytes need just 5.
  const std::uint64_t needed = expected_size > std::numeric_limits<std::uint64_t>::max() - tenth
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : expected_size + tenth;
  return free_bytes >= needed;
}

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes, so the product is in bytes.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

base::Status finalize_cached_package(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (!ec) return {};
    if (attempt == 3) return base::fail("缓存定稿失败：" + base::error_code_text(ec));
    udd::kLog.warn("缓存定稿 rename 重试（" + std::to_string(attempt) + "/3）：" + ec.message());
    // Blocks its thread for up to 200 ms over the three tries, which is why the download reaches
    // it through the pool.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

boost::asio::awaitable<base::Result<std::filesystem::path>> update_download_package(const UpdaterApp& app,
                                                                                    DownloadClient client,
                                                                                    PackageDescriptor package,
                                                                                    std::uint32_t attempt) {
  const auto dir = updates_dir(app);
  const std::string key = package_cache_key(package);
  const udd::CachePaths paths{dir / (key + ".part"), dir / (key + ".part.meta"), dir / (key + ".bin")};
  auto prepared = co_await udd::prepare_on_pool(app, dir, paths, package);
  if (!prepared) co_return base::fail(prepared.error());
  if (prepared->complete) co_return *prepared->complete;
  const std::uint64_t existing = prepared->existing;

  net::HttpClientRequest request;
  request.url = package.url;
  request.timeout = client.timeout;
  // Sent even when nothing is cached: "bytes=0-" asks for the whole package, and a server may
  // answer it with 206 or 200.
  request.headers.add("Range", "bytes=" + std::to_string(existing) + "-");
  net::HttpExchange exchange = client.client.open(std::move(request));
  // The status decides everything else: until it has come nothing in the cache changes.
  auto head = co_await next_exchange_event(exchange);
  if (!head) co_return base::fail("连接失败：" + head.error().message);
  const unsigned status = head->status;
  if (status == 416) {
    // The range began past the last byte. With 1000000 bytes held of an expected 1000000, the
    // package is already complete and only needs its final name. Any other length, or an unknown
    // size, means the partial file cannot be continued; it is removed so that the next attempt
    // starts from byte 0.
    if (existing != 0 && package.expected_size == existing) {
      auto finalised = co_await udd::finalize_on_pool(app, paths);
      if (!finalised) co_return base::fail(finalised.error());
      co_return paths.bin;
    }
    co_await udd::remove_on_pool(app, paths.part);
    const std::string size_text =
        package.expected_size ? "Some(" + std::to_string(*package.expected_size) + ")" : std::string("None");
    co_return base::fail("缓存校验失败（416：part=" + std::to_string(existing) + "B size=" + size_text +
                         "）");
  }
  if (status != 200 && status != 206)
    co_return base::fail("下载响应异常：HTTP " + std::to_string(status) + " " + status_reason(status));

  std::optional<std::uint64_t> total;
  if (status == 206) {
    const auto range = head->headers.find("Content-Range");
    // Bytes from another offset than the one asked for would be stitched in at the wrong place.
    const auto start = range ? content_range_start(*range) : std::nullopt;
    // A missing or unreadable header leaves start empty, which differs from every offset, so that
    // case ends here too and the header can be dereferenced below.
    if (start != existing) co_return base::fail(range_start_mismatch_text(existing, start));
    total = content_range_total(*range);
  } else if (auto length = head->headers.find("Content-Length")) {
    total = udd::header_number(*length);
  }
  // A 200 answer is the whole package again, from byte 0.
  const bool resume = status == 206 && existing != 0;
  auto part = co_await udd::open_part_on_pool(app, paths, package, resume);
  if (!part) co_return base::fail(part.error());
  // Starts at the bytes already held, because the total of a Content-Range covers the whole
  // package: 400000 held plus 600000 received matches 1000000.
  std::uint64_t received = resume ? existing : 0;
  std::uint64_t since_event = 0;
  for (;;) {
    auto event = co_await next_exchange_event(exchange);
    // The partial file is kept here, so the next attempt can continue from its length.
    if (!event) co_return base::fail("下载中断：" + event.error().message);
    if (event->kind == net::HttpEvent::Kind::End) break;
    if (event->kind != net::HttpEvent::Kind::Data) continue;
    // Taken before the data is moved into the write job, after which its size can no longer be
    // relied on.
    const std::uint64_t length = event->data.size();
    if (auto written = co_await udd::write_on_pool(app, *part, std::move(event->data)); !written)
      co_return base::fail(written.error());
    received += length;
    since_event += length;
    if (since_event >= kProgressStep) {
      // The excess is not carried over: with pieces of 100000 bytes an event follows every third
      // piece, at 300000, 600000 and so on.
      since_event = 0;
      udd::emit_progress(app, received, total, attempt);
    }
  }
  if (auto synced = co_await udd::sync_on_pool(app, *part); !synced) co_return base::fail(synced.error());
  // Too many bytes fail as well as too few, and the file is removed because its length is no
  // longer a sound place to resume from. Without an announced total there is nothing to compare.
  if (total && received != *total) {
    co_await udd::remove_on_pool(app, paths.part);
    co_return base::fail("下载不完整（" + std::to_string(received) + "/" + std::to_string(*total) +
                         " 字节）");
  }
  auto finalised = co_await udd::finalize_on_pool(app, paths);
  if (!finalised) co_return base::fail(finalised.error());
  // The closing event reports the final count whatever the step counter holds, so a package
  // smaller than one step still gets an event.
  udd::emit_progress(app, received, total, attempt);
  co_return paths.bin;
}

}  // namespace app::updater
