// This platform's stand-in for a desktop shell's updater: it fetches a release manifest from one
// endpoint and decides whether it offers a newer version for this target; it downloads an offered
// package, checks its size and minisign signature against the configured public key, and installs
// it by replacing the application's executable.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {target: {"url", "signature", "size"}}};
// an endpoint that answers 204 offers nothing. The package is the new executable itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/updater/update_basics.hpp"
#include "base/result.hpp"

namespace app::updater {

// An offered release as the manifest describes it for this target.
struct UpdateRecord {
  std::string version;
  std::optional<std::string> notes;
  std::string date;
  std::string download_url;
  std::string signature;
  std::string target;
  std::optional<std::uint64_t> size;
  // The manifest as received, compact JSON.
  std::string manifest;
  std::chrono::milliseconds download_timeout{0};
};

// Semantic versions ("1.2.3", "v1.2.3-beta.1+build"): negative, zero or positive as a is older,
// the same or newer than b; absent when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The endpoint template with "{{target}}" and "{{current_version}}" filled in.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);

// Reads a manifest: an update when it offers a version newer than `current_version` for this
// target, nothing when it does not; an error text when it cannot be read.
base::Result<std::optional<UpdateRecord>> read_manifest(std::string_view body,
                                                        std::string_view current_version);

boost::asio::awaitable<base::Result<std::optional<UpdateRecord>>> platform_check(
    const UpdaterApp& app, std::string endpoint, std::chrono::milliseconds timeout);

// Per received piece: its length and the announced total, when known.
using PieceCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Downloads, checks and installs; success means the executable was replaced.
boost::asio::awaitable<base::Status> platform_download_and_install(const UpdaterApp& app, UpdateRecord record,
                                                                   PieceCallback on_piece);

// Writes the package beside the executable and renames it over it (a crash leaves the old or the
// whole new file), keeping the old one as "<name>.previous".
base::Status replace_executable(const std::filesystem::path& executable, std::string_view package);

std::filesystem::path previous_executable_path(const std::filesystem::path& executable);

}  // namespace app::updater
