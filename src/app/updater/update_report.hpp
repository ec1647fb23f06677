// Reports of how updates ended: a failed update run reports at once; a successful installation
// is reported by the next start ("success"), once, from the records of update_state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "app/updater/update_basics.hpp"

namespace app::updater {

inline constexpr std::chrono::seconds kReportTimeout{10};

// {"from_version","to_version","target","arch","machine_id","result"}, compact.
std::string update_report_json(const std::string& from_version, const std::string& to_version,
                               const std::string& machine_id, const std::string& result);

// True when the update server accepted the report (status 200 to 299).
boost::asio::awaitable<bool> post_update_report(const UpdaterApp& app, std::string from_version,
                                                std::string to_version, std::string result);

// The start-up task: tidies the updates directory and reports a version change not yet reported.
// After an accepted report the previous executable kept by the installation is removed.
boost::asio::awaitable<void> report_update_result(const UpdaterApp& app);

}  // namespace app::updater
