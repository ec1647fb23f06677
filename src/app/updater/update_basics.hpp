// The values every step of the updater shares: the built-in updater settings, the handle the
// steps reach the application through, the running version, the target text, the descriptor of a
// package to download, its cache key and the update server's origin.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::updater {

// The build's target: operating system and processor architecture.
inline constexpr const char* kTargetOs = "linux";
inline constexpr const char* kTargetArch = "x86_64";
inline constexpr const char* kTargetText = "linux-x86_64";

// The most of a package or of the running executable the updater holds in memory to install or
// keep it; a longer file is refused.
inline constexpr std::size_t kUpdateFileLimit = std::size_t{1} << 30;

// Log target of the updater's module.
inline constexpr const char* kUpdateLogTarget = "quorvel_app_lib::update_common";

// The "updater" section of the built-in configuration.
struct UpdaterSettings {
  // The minisign public key file (comment line and key line), base64-encoded on one line.
  std::string pubkey;
  // Manifest endpoint templates; "{{target}}" and "{{current_version}}" are filled per request.
  std::vector<std::string> endpoints;
  // Admits plain-http endpoints; even then only loopback hosts are accepted over http.
  bool dangerous_insecure_transport = true;
};

// The settings compiled into the application: the project's own public key and its update server.
// The environment variable TILVARON_UPDATE_URL, when set, names the update manifest's address in
// place of the built-in one; set empty, there is no update server (no check, no report).
UpdaterSettings builtin_updater_settings();

// Waits between the attempts of an update run (before attempts 2, 3 and 4).
struct UpdateTimings {
  std::vector<std::chrono::milliseconds> retry_delays{
      std::chrono::milliseconds(2000), std::chrono::milliseconds(5000), std::chrono::milliseconds(15000)};
};

// What the updater reaches of the application. Everything it refers to outlives the updater's work.
struct UpdaterApp {
  boost::asio::any_io_executor executor;
  // The pool for file work.
  boost::asio::any_io_executor blocking;
  // The application's version, "major.minor.patch[-pre][+build]".
  std::string version;
  UpdaterSettings settings;
  // The application data directory (created when missing), or its error.
  std::function<base::Result<std::filesystem::path>()> data_dir;
  // Sends an event to the page; callable from any thread.
  std::function<void(std::string_view name, const base::Json& payload)> emit;
  // The executable an installation replaces.
  std::filesystem::path executable;
  // Restarts the application after an installation; must not block.
  std::function<void()> restart;
  UpdateTimings timings;
};

// What an update run knows of the package of an offered update.
struct PackageDescriptor {
  std::optional<std::uint64_t> expected_size;
  std::string version;
  std::string url;
};

std::string app_version_string(const UpdaterApp& app);

// The descriptor's version and the target text, sanitised, joined by "-".
std::string package_cache_key(const PackageDescriptor& package);

// Scheme "://" host [":" port when not the scheme's default] of a URL; absent when the text is no
// URL with a host, or when it is plain http to a host other than a loopback one.
std::optional<std::string> url_origin(std::string_view url);

// The origin of the first configured manifest endpoint.
std::optional<std::string> update_server_origin(const UpdaterApp& app);

// True for https, and for http when the host is a loopback address ("127.0.0.1" and the rest of
// 127/8, "::1", "localhost"). Other schemes and unparseable URLs are refused.
bool transport_allowed(std::string_view url);

// The standard reason phrase of an HTTP status, "<unknown status code>" for others.
std::string status_reason(unsigned status);

}  // namespace app::updater
