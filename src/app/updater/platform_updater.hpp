// This platform's stand-in for a desktop shell's updater: it fetches a release manifest from one
// endpoint and decides whether it offers a newer version for this target; it downloads an offered
// package, checks its size and minisign signature against the configured public key (the signed
// trusted comment must name the offered version, newer than the running one), and installs it by
// replacing the application's executable.
//
// The manifest is that of update_manifest.hpp; an endpoint that answers 204 offers nothing. The
// package is the new executable itself.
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
#include "app/updater/update_manifest.hpp"
#include "base/result.hpp"

namespace app::updater {

// The failure of a check whose proxy could not reach the update server, before the reason.
inline constexpr std::string_view kUpdateServerUnreachedText = "the update server could not be reached: ";

// Fetches the manifest (a body over kManifestBodyLimit is refused) and reads it; an answer 204
// offers nothing. The check proxy's 502 "upstream error: <reason>" fails with
// kUpdateServerUnreachedText and the reason; any other 502 answer's error carries the start of
// its body.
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
