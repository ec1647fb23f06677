// The resumable package download: the package goes into three cache files in the updates
// directory (key ".part", ".part.meta", ".bin"); an interrupted download resumes with a range
// request, a complete one is reused without a request while its descriptor stays the same.
// The answer's status is read first: the meta record and the ".part" file change only after a 200
// (the whole package again, from byte 0) or a 206 that continues at the offset asked for. The
// `update_progress` events count the bytes in ".part" against the answer's own total (its
// Content-Length, or the Content-Range total; null when it announces none).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/updater/update_basics.hpp"
#include "base/result.hpp"

namespace net {
class HttpClient;
}

namespace app::updater {

inline constexpr const char* kDiskSpaceText = "磁盘空间不足，无法下载更新（清理磁盘后重试）";
inline constexpr std::uint64_t kProgressStep = 262144;

// The run's client and its whole-request time-out.
struct DownloadClient {
  net::HttpClient& client;
  std::chrono::milliseconds timeout;
};

boost::asio::awaitable<base::Result<std::filesystem::path>> update_download_package(const UpdaterApp& app,
                                                                                    DownloadClient client,
                                                                                    PackageDescriptor package,
                                                                                    std::uint32_t attempt);

// {"url":…,"size":…|null,"version":…}, compact.
std::string package_cache_meta_json(const PackageDescriptor& package);
bool package_cache_meta_matches(std::string_view text, const PackageDescriptor& package);
// The total after the last "/" of a Content-Range value; absent for "*" or anything unreadable.
std::optional<std::uint64_t> content_range_total(std::string_view value);
// The first byte's offset of a Content-Range value ("bytes 400000-999999/1000000"); absent when
// the value is not a byte range.
std::optional<std::uint64_t> content_range_start(std::string_view value);
// The refusal of a 206 answer that does not continue at the offset the range asked for.
std::string range_start_mismatch_text(std::uint64_t requested, std::optional<std::uint64_t> answered);
// False when `free_bytes` is below the expected size plus a tenth (saturating).
bool enough_disk_space(std::uint64_t free_bytes, std::uint64_t expected_size);
// Bytes available to an unprivileged caller on the volume of `dir`.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& dir);
// Renames the ".part" file to the ".bin" name, three tries 100 ms apart.
base::Status finalize_cached_package(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace app::updater
