// The update run behind "download_and_install": up to four attempts of check, resumable download
// and installation, 2, 5 and 15 seconds apart; one run at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/updater/update_basics.hpp"
#include "base/result.hpp"

namespace app::updater {

inline constexpr const char* kUpdateBusyText = "更新已在进行中";
inline constexpr int kUpdateAttempts = 4;

// The size of the manifest's first platform entry whose url is the download URL, when it is a
// non-negative integer.
std::optional<std::uint64_t> manifest_package_size(std::string_view manifest, std::string_view download_url);

// The report's result code of a failed installation, by the words of its text.
std::string install_failure_code(std::string_view text);

// How a run that did not fail ended.
enum class UpdateRunEnd : std::uint8_t {
  Withdrawn,   // the server no longer offers the update
  Restarting,  // installed: the application has been asked to restart into the new version
};

// How the run ended, or its error (busy, disk space, or the last attempt's).
boost::asio::awaitable<base::Result<UpdateRunEnd>> run_update_flow(const UpdaterApp& app);

}  // namespace app::updater
